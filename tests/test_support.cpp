/*
 * Implements the shared test helpers: temporary directories removed with their contents,
 * whole-file reads, chunk construction, and running the built kelvane binary in a forked child
 * whose exit code and output are captured. When the tests run as root, file_mode_user probes once,
 * in a throwaway child, whether a process can drop to nobody for good. After such a drop,
 * run_kelvane executes a copy of the binary that every user can reach. EffectiveIdentity instead
 * switches only the effective ids of the test process itself and restores them at scope end.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kelvane::testing {

// Tries up to 100 random names. create_directory returns true only when it made the directory
// itself, so an existing directory is never taken over, and after 100 misses the constructor
// throws.
TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("kelvane-test-" + std::to_string(gen()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      m_path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Errors go into ec rather than being thrown, since a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have removed so cleanup can descend.
  for (auto it = std::filesystem::recursive_directory_iterator(
           m_path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and search to each entry, so remove_all can list and delete inside
    // directories a test locked.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // remove_all deletes the whole tree, and any error stays in ec.
  std::filesystem::remove_all(m_path, ec);
}

// Parent directories are created first, and create_directories throws if that fails. Binary mode
// stores the bytes unchanged.
std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = m_path / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::filesystem::path kelvane_binary() { return KELVANE_BINARY; }
std::filesystem::path source_dir() { return KELVANE_SOURCE_DIR; }

// The document id is derived before id is moved into the chunk, because after the move the
// argument may be empty.
chunker::Chunk make_chunk(std::string id, std::string text, std::uint64_t tokens) {
  chunker::Chunk c;
  c.doc_id = chunker::doc_id_of_chunk(id);
  c.id = std::move(id);
  c.text = std::move(text);
  c.token_count = tokens;
  return c;
}

namespace {

// Reads until read returns 0 at end of file or -1 on error; either way, what was read so far is
// returned.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// In a child process: says on standard error which step failed and why, and ends the child.
[[noreturn]] void child_failure(const char* step, int exit_code) {
  // snprintf returns the length the whole message would need, so the count written is clamped to
  // the buffer size.
  char message[256];
  int n = std::snprintf(message, sizeof message, "test child: %s failed: %s\n", step,
                        std::strerror(errno));
  if (n > 0) {
    ssize_t ignored = ::write(2, message, std::min(static_cast<std::size_t>(n), sizeof message));
    static_cast<void>(ignored);
  }
  // _exit ends the child without running atexit handlers or flushing stdio buffers copied from the
  // parent.
  _exit(exit_code);
}

// In a child process: gives up root for good and takes on `id` with no supplementary groups.
// Every step is checked, and so is that root cannot be taken back, so that a child never runs the
// binary as root by accident.
void drop_privileges(const Identity& id) {
  // Groups and gid must be changed while the process is still root, because after setuid to
  // another user they would be refused.
  if (::setgroups(0, nullptr) != 0) {
    child_failure("setgroups", RUN_AS_FAILED_EXIT);
  }
  if (::setgid(id.gid) != 0) {
    child_failure("setgid", RUN_AS_FAILED_EXIT);
  }
  if (::setuid(id.uid) != 0) {
    child_failure("setuid", RUN_AS_FAILED_EXIT);
  }
  // Checks both the real and the effective ids. The setuid(0) probe is skipped when the target is
  // root itself, since root may always return to root.
  if (::getuid() != id.uid || ::geteuid() != id.uid || ::getgid() != id.gid ||
      ::getegid() != id.gid || (id.uid != 0 && ::setuid(0) == 0)) {
    // The getters do not set errno, so EPERM gives the message a reason.
    errno = EPERM;
    child_failure("checking the dropped ids", RUN_AS_FAILED_EXIT);
  }
}

// Takes the uid and its primary gid from the user database, and keeps 65534 for both when there is
// no entry.
Identity nobody() {
  Identity id{65534, 65534};
  if (const passwd* pw = ::getpwnam("nobody")) {
    id.uid = pw->pw_uid;
    id.gid = pw->pw_gid;
  }
  return id;
}

// Empty when a child process can drop to `id` for good; otherwise why it cannot.
std::string switch_failure(const Identity& id) {
  // The pipe carries the child's standard error to the parent, which makes the failure reason
  // readable here.
  int fds[2];
  if (::pipe(fds) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  pid_t pid = fork();
  // The child points fd 2 at the pipe, so child_failure's message lands in it. On success,
  // drop_privileges returns and the child exits 0.
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    drop_privileges(id);
    _exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end first, so drain sees end of file once the child exits.
  std::string why = drain(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with status 0 counts as success; RUN_AS_FAILED_EXIT or a signal falls
  // through to the reason.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return "";
  }
  while (!why.empty() && why.back() == '\n') {
    why.pop_back();
  }
  // For example: 'cannot run as uid 65534: test child: setuid failed: ...'.
  return "cannot run as uid " + std::to_string(id.uid) + ": " +
         (why.empty() ? "the child ended with status " + std::to_string(status) : why);
}

// A process that is not root already has file modes applied to it, so both fields stay empty.
FileModeUser find_file_mode_user() {
  FileModeUser user;
  if (::geteuid() != 0) {
    return user;
  }
  user.identity = nobody();
  user.unavailable = switch_failure(*user.identity);
  return user;
}

// A copy of the binary, made once, in a folder of its own that every user can enter: the build
// tree may sit below a folder only root can enter.
const std::filesystem::path& shared_binary() {
  namespace fs = std::filesystem;
  // The static TempDir lives until the program exits, and its destructor then removes the copy.
  static const TempDir dir;
  // The lambda runs only on the first call, so the binary is copied once per process.
  static const fs::path bin = [] {
    fs::path p = dir / "kelvane";
    fs::copy_file(kelvane_binary(), p);
    for (const fs::path& q : {dir.path(), p}) {
      // Sets mode 0755 on the folder and the copy, so any user can enter the folder and execute
      // the binary.
      fs::permissions(q, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    return p;
  }();
  return bin;
}

}  // namespace

// Caches the result, so the probe child is forked once per process.
FileModeUser file_mode_user() {
  static const FileModeUser user = find_file_mode_user();
  return user;
}

void share_tree(const std::filesystem::path& root) {
  auto share = [](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      return;  // a link has no modes of its own, and chmod would follow it
    }
    // Copies the owner's rwx bits into the group and other bits, keeping the special and owner
    // bits (07700). For example, 0700 becomes 0777 and 0500 becomes 0555.
    mode_t owner = (st.st_mode & S_IRWXU) >> 6;
    ::chmod(p.c_str(), (st.st_mode & 07700) | (owner << 3) | owner);
  };
  share(root);
  // The iterator does not descend into directory links by default, and share skips the link
  // entries themselves.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    share(entry.path());
  }
}

EffectiveIdentity::EffectiveIdentity(const std::optional<Identity>& identity) {
  if (!identity) {
    return;
  }
  // getgroups(0, nullptr) returns the count, and a second call fills the list that the destructor
  // restores.
  int n = ::getgroups(0, nullptr);
  m_groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  if (n < 0 || ::getgroups(n, m_groups.data()) != n) {
    ADD_FAILURE() << "getgroups: " << std::strerror(errno);
    return;
  }
  m_uid = ::geteuid();
  m_gid = ::getegid();
  // Set before the switch is tried, so the destructor restores the saved ids even after a partial
  // failure.
  m_switched = true;
  // Groups go first, then gid, then uid: once the effective uid is no longer root, setegid and
  // setgroups would be refused.
  if (::setgroups(0, nullptr) != 0 || ::setegid(identity->gid) != 0 ||
      ::seteuid(identity->uid) != 0) {
    ADD_FAILURE() << "cannot take on uid " << identity->uid << " gid " << identity->gid << ": "
                  << std::strerror(errno);
  }
}

EffectiveIdentity::~EffectiveIdentity() {
  if (!m_switched) {
    return;
  }
  // The reverse order: the effective uid goes back to the saved one first, so that the gid and the
  // groups can be set again.
  if (::seteuid(m_uid) != 0 || ::setegid(m_gid) != 0 ||
      ::setgroups(m_groups.size(), m_groups.data()) != 0) {
    std::fprintf(stderr, "cannot switch back to uid %u: %s\n", m_uid, std::strerror(errno));
    std::abort();
  }
}

RunResult run_kelvane(const std::vector<std::string>& args, const RunOptions& opts) {
  // Holds the stdout and stderr capture files, which are removed when the function returns.
  TempDir capture;
  auto out_path = capture / "stdout";
  auto err_path = capture / "stderr";
  // Chosen before the fork, so the copy is made once, in this process.
  std::string bin = (opts.run_as ? shared_binary() : kelvane_binary()).string();
  pid_t pid = fork();
  if (pid == 0) {
    // The files are opened before privileges are dropped, so the child keeps writable descriptors
    // even though the files are 0600 and owned by the original user.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input comes from /dev/null, so the binary never waits for input.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (opts.run_as) {
      drop_privileges(*opts.run_as);
    }
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
      child_failure("chdir", 127);
    }
    // These variables are cleared before opts.env is applied, so an explicit setting in opts.env
    // still takes effect.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "OPENAI_API_KEY"}) {
      unsetenv(v);
    }
    for (const auto& v : opts.unset_env) {
      unsetenv(v.c_str());
    }
    for (const auto& [k, v] : opts.env) {
      setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::string> storage;
    // Argument 0 defaults to the build path even when the shared copy is executed.
    storage.push_back(opts.argv0.value_or(kelvane_binary().string()));
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size());
    for (auto& s : storage) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // execv does no PATH search. If it returns, the exec failed and the child exits 127.
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
  // 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fd = open(out_path.c_str(), O_RDONLY);
  r.out = drain(fd);
  close(fd);
  fd = open(err_path.c_str(), O_RDONLY);
  r.err = drain(fd);
  close(fd);
  return r;
}

// Built once on first use and returned by reference; each case's name states what its bytes test.
const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"U+0080, the first two-byte form", "\xC2\x80", true},
      {"U+07FF, the last two-byte form", "\xDF\xBF", true},
      {"U+0800, the first three-byte form", "\xE0\xA0\x80", true},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true},
      {"U+FFFF, the last three-byte form", "\xEF\xBF\xBF", true},
      {"U+10000, the first four-byte form", "\xF0\x90\x80\x80", true},
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong two-byte U+0000", "\xC0\x80", false},
      {"overlong two-byte U+007F", "\xC1\xBF", false},
      {"overlong three-byte U+0000", "\xE0\x80\x80", false},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", false},
      {"overlong three-byte U+0400", "\xE0\x90\x80", false},
      {"overlong four-byte U+0000", "\xF0\x80\x80\x80", false},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DBFF", "\xED\xAF\xBF", false},
      {"surrogate U+DC00", "\xED\xB0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as two three-byte forms", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+110000, above the last code point", "\xF4\x90\x80\x80", false},
      {"U+13FFFF", "\xF4\xBF\xBF\xBF", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte F7", "\xF7\xBF\xBF\xBF", false},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false},
      {"six-byte form", "\xFC\x84\x80\x80\x80\x80", false},
      {"byte FE", "\xFE", false},
      {"byte FF", "\xFF", false},
      {"lone continuation byte 80", "\x80", false},
      {"lone continuation byte BF", "\xBF", false},
      {"continuation byte after a whole character", "\xC3\xA9\x80", false},
      {"two-byte form cut short", "\xC3", false},
      {"three-byte form cut after one byte", "\xE2", false},
      {"three-byte form cut after two bytes", "\xE2\x82", false},
      {"four-byte form cut after three bytes", "\xF0\x9F\x98", false},
      {"cut short before ASCII", "\xE2\x82x", false},
      {"cut short before another character", "\xC3\xC3\xA9", false},
      {"second byte not a continuation", "\xE2\x28\xA1", false},
      {"third byte above the continuations", "\xE2\x82\xC0", false},
      {"fourth byte not a continuation", "\xF0\x9F\x98\x41", false},
  };
  return cases;
}

}  // namespace kelvane::testing
