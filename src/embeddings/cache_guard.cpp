#include "embeddings/cache_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

namespace kelvane::embeddings::cache_guard {

SaveHooks save_hooks;

namespace {

std::filesystem::path directory_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// kill(2) with no signal reaches any live process; a process of another user answers EPERM,
// which is alive all the same.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The signal handler's whole state, prepared before the temporary file exists: a handler can
// run on any thread, so the path is published through the atomic flag.
char g_temp_path[PATH_MAX];
std::atomic<bool> g_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");
struct sigaction g_previous[std::size(SIGNALS)];

// Only async-signal-safe calls. SA_RESETHAND gave the signal its default action on entry, and
// the signal is blocked while the handler runs, so the raised one ends the process as soon as
// the handler returns.
void remove_temp_and_reraise(int sig) {
  const int saved = errno;
  if (g_armed.load()) {
    ::unlink(g_temp_path);
  }
  ::raise(sig);
  errno = saved;
}

}  // namespace

std::optional<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& dir,
                                                    std::chrono::milliseconds notice_after,
                                                    const std::function<void()>& waiting) {
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  DirectoryLock lock(fd);
  const auto notice = std::chrono::steady_clock::now() + notice_after;
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(1);
  // Polled until the notice, since most saves are short; then a blocking wait.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= notice) {
      waiting();
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          return std::nullopt;
        }
      }
      return lock;
    }
    std::this_thread::sleep_for(std::min(pause, notice - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, std::chrono::milliseconds(50));
  }
  return lock;
}

DirectoryLock::~DirectoryLock() {
  if (m_fd >= 0) {
    ::close(m_fd);  // closing the last descriptor releases the lock
  }
}

std::filesystem::path temp_file_path(const std::filesystem::path& cache_file,
                                     std::uint64_t random) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(random));
  std::filesystem::path temp = cache_file;
  temp += suffix;
  return temp;
}

pid_t temp_file_owner(const std::string& name, const std::string& cache_file_name) {
  std::string_view rest = name;
  constexpr std::string_view TAIL = ".tmp";
  constexpr std::size_t HEX_DIGITS = 16;
  if (rest.size() < cache_file_name.size() + 1 + 1 + 1 + HEX_DIGITS + TAIL.size() ||
      rest.substr(0, cache_file_name.size()) != cache_file_name ||
      rest[cache_file_name.size()] != '.' || rest.substr(rest.size() - TAIL.size()) != TAIL) {
    return 0;
  }
  rest = rest.substr(cache_file_name.size() + 1,
                     rest.size() - cache_file_name.size() - 1 - TAIL.size());
  std::string_view hex = rest.substr(rest.size() - HEX_DIGITS);
  std::string_view pid = rest.substr(0, rest.size() - HEX_DIGITS - 1);
  if (rest[pid.size()] != '.' || !std::all_of(hex.begin(), hex.end(), is_lower_hex) ||
      pid.empty() || pid.front() == '0' ||
      !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc() || end != pid.data() + pid.size() ||
      value > std::numeric_limits<pid_t>::max()) {
    return 0;
  }
  return static_cast<pid_t>(value);
}

void remove_dead_temp_files(const std::filesystem::path& cache_file) {
  const std::string cache_name = cache_file.filename().string();
  try {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_of(cache_file), ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      pid_t owner = temp_file_owner(path.filename().string(), cache_name);
      struct stat st {};
      if (owner <= 0 || process_alive(owner) || ::lstat(path.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      ::unlink(path.c_str());
    }
  } catch (const std::exception&) {
    // Best effort: files left now are removed by a later save.
  }
}

InterruptCleanup::InterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = remove_temp_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : SIGNALS) {
    sigaddset(&action.sa_mask, sig);
  }
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
    struct sigaction& previous = g_previous[i];
    if (::sigaction(SIGNALS[i], nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
        previous.sa_handler != SIG_DFL) {
      continue;  // an ignored or handled signal keeps what it has
    }
    m_installed[i] = ::sigaction(SIGNALS[i], &action, nullptr) == 0;
  }
}

InterruptCleanup::~InterruptCleanup() {
  disarm();
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
    if (m_installed[i]) {
      ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
    }
  }
}

void InterruptCleanup::arm(const std::filesystem::path& temp) {
  g_armed.store(false);
  const std::string& text = temp.native();
  if (text.size() >= sizeof g_temp_path) {
    return;
  }
  std::memcpy(g_temp_path, text.c_str(), text.size() + 1);
  g_armed.store(true);
}

void InterruptCleanup::disarm() { g_armed.store(false); }

}  // namespace kelvane::embeddings::cache_guard
