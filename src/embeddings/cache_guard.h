#pragma once
// What keeps one cache directory whole when several runs share it and runs are interrupted: the
// exclusive lock a save holds on the directory, the names of the save's temporary files and the
// removal of those left by runs that died, and the removal of a save's own temporary file when
// a signal ends the run. Internal to the embeddings module.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvane::embeddings::cache_guard {

// An exclusive flock(2) on a directory, held for the object's lifetime. Locking the directory
// itself leaves no lock file behind.
class DirectoryLock {
 public:
  // Waits for the lock for as long as another holder keeps it: a flock ends with the process
  // that holds it, so the holder is a live run, and a save holds it only while it reads, merges
  // and writes the file. Calls `waiting` once when the lock is still taken after
  // `notice_after`. Gives no lock when the directory cannot be opened (no read permission) or
  // does not take a lock: the caller then goes on unlocked.
  static std::optional<DirectoryLock> acquire(const std::filesystem::path& dir,
                                              std::chrono::milliseconds notice_after,
                                              const std::function<void()>& waiting);
  DirectoryLock(DirectoryLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : m_fd(fd) {}
  int m_fd;
};

// The temporary file of a save of `cache_file` by this process: "<file>.<pid>.<16 hex>.tmp".
std::filesystem::path temp_file_path(const std::filesystem::path& cache_file, std::uint64_t random);

// The process id in the name of a temporary file of `cache_file_name` as temp_file_path names
// them, or 0 when `name` is not such a name.
pid_t temp_file_owner(const std::string& name, const std::string& cache_file_name);

// Removes the temporary files of `cache_file` whose process is not alive on this machine; a
// file of a live process, or one that cannot be removed, stays. Called under the lock, where no
// locking save is writing one, so a process whose id this machine does not see (another PID
// namespace sharing the directory) loses no file in progress.
void remove_dead_temp_files(const std::filesystem::path& cache_file);

// While an InterruptCleanup lives, SIGINT, SIGTERM and SIGHUP, each where it has its default
// action (an ignored or handled signal is left as it is), first remove the armed temporary file
// and then end the process by the default action, so its exit status still names the signal.
// The previous actions come back when it ends. One at a time.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  // Makes `temp` the file a signal removes, until the next arm or disarm; a path too long to
  // keep is not armed.
  void arm(const std::filesystem::path& temp);
  void disarm();

 private:
  bool m_installed[3] = {};
};

// Points where tests step into a save; the program leaves them as they are.
struct SaveHooks {
  // How long a save waits for the lock of the cache directory before it says so.
  std::chrono::milliseconds lock_notice_after{1000};
  // Called with the temporary file once it is written and closed, before the rename.
  void (*temp_written)(const std::filesystem::path& temp) = nullptr;
};
extern SaveHooks save_hooks;

}  // namespace kelvane::embeddings::cache_guard
