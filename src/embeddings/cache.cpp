#include "embeddings/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>

#include "embeddings/cache_guard.h"
#include "embeddings/cache_io.h"
#include "util/files.h"

namespace kelvane::embeddings {
namespace {

// Creates a fresh temporary file beside `path`, named uniquely so that two runs sharing the
// cache directory never write into the same temporary file. Each name is armed in `cleanup`
// before the file can exist, so a signal from then on removes it.
Result<std::filesystem::path> create_temp_file(const std::filesystem::path& path,
                                               cache_guard::InterruptCleanup& cleanup, int& fd) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int tries = 0; tries < 16; ++tries) {
    std::filesystem::path temp = cache_guard::temp_file_path(path, gen());
    cleanup.arm(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return temp;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return fail(os_error(errno));
}

// Streams the entries into a new temporary file and renames it onto `path`; the temporary file
// is removed whenever a step fails or SIGINT, SIGTERM or SIGHUP ends the run meanwhile, and
// `path` changes only through the rename.
Status replace_file(const std::filesystem::path& path, const cache_io::Entries& entries) {
  cache_guard::InterruptCleanup cleanup;
  int fd = -1;
  auto temp = create_temp_file(path, cleanup, fd);
  if (!temp) {
    return fail(std::move(temp.error()).with_context("writing embedding cache temp file"));
  }
  Status written = cache_io::write_entries(fd, entries);
  if (::close(fd) != 0 && written) {
    written = fail(os_error(errno));
  }
  if (!written) {
    ::unlink(temp->c_str());
    return fail(std::move(written.error()).with_context("writing embedding cache temp file"));
  }
  if (cache_guard::save_hooks.temp_written != nullptr) {
    cache_guard::save_hooks.temp_written(*temp);
  }
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error error = os_error(errno);
    ::unlink(temp->c_str());
    return fail(std::move(error).with_context("renaming embedding cache temp file"));
  }
  return {};
}

using FileStamp = std::array<std::int64_t, 5>;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<FileStamp> current_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return stamp_of(st);
}

// Reads the file into `entries`, the one way both the load and the save's merge read it: a file
// whose metadata cannot be obtained (absent, a link that loops, a name too long, ...) is an empty
// cache. Gives the stamp taken before the read, none for such a file; fails with the reader's
// errors, "reading embedding cache" or "parsing embedding cache json" outermost.
Result<std::optional<FileStamp>> read_cache_file(const std::filesystem::path& path,
                                                 cache_io::Entries& entries) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  try {
    KV_TRY(entries, cache_io::read_entries(path));
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory").with_context(std::string(cache_io::PARSE_CONTEXT)));
  }
  // Taken before the read: a file replaced meanwhile can only fail to match it later.
  return stamp_of(st);
}

// Replaces `entries` by the file as it is now with the entries of the `added` keys over it, so
// that the run's own vector wins for a key it embedded. The added entries are taken out and the
// others dropped before the read, so the file's entries are held only once. On a failed read
// `entries` keeps only the added ones.
Status merge_with_current(const std::filesystem::path& path, const std::vector<std::string>& added,
                          cache_io::Entries& entries) {
  std::vector<cache_io::Entries::node_type> nodes;
  nodes.reserve(added.size());
  for (const std::string& key : added) {
    if (auto node = entries.extract(key)) {
      nodes.push_back(std::move(node));  // a repeated key was taken at its first insertion
    }
  }
  entries = cache_io::Entries();
  Status read;
  if (auto stamp = read_cache_file(path, entries); !stamp) {
    entries = cache_io::Entries();
    read = fail(std::move(stamp.error()));
  }
  // In the order of their first insertion, as they went into the loaded map: with no other
  // writer the merged map is built by the same steps as the loaded one was, so the file comes
  // out byte for byte as a save of the loaded map would have written it.
  for (auto& node : nodes) {
    if (auto it = entries.find(node.key()); it != entries.end()) {
      it->second = std::move(node.mapped());
    } else {
      entries.insert(std::move(node));
    }
  }
  return read;
}

// Arranges the entries as a load of the file just written from them arranges them: the same
// insertions, in the file's order (the map's iteration order), into a map given room for all.
// A later save that finds the file unchanged then writes what it would write after reading it.
void arrange_as_loaded(cache_io::Entries& entries) {
  cache_io::Entries loaded;
  loaded.reserve(entries.size());
  while (!entries.empty()) {
    loaded.insert(entries.extract(entries.begin()));
  }
  entries = std::move(loaded);
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The one line of a save that another run's save keeps waiting for the lock, so that a long
// wait is never silent.
void say_waiting_for_lock(const std::filesystem::path& dir) {
  util::write_stderr(
      fmt::format("waiting for the embedding cache lock on {}\n", util::path_text(dir)));
}

}  // namespace

Result<EmbeddingCache> EmbeddingCache::load(const std::filesystem::path& path) {
  EmbeddingCache cache;
  cache.m_path = path;
  KV_TRY(cache.m_stamp, read_cache_file(path, cache.m_entries));
  return cache;
}

Status EmbeddingCache::save() {
  if (!m_dirty) {
    return {};
  }
  KV_TRY_STATUS(util::create_directories(m_path.parent_path()));
  // Another run may have saved since the load: under the lock the file is read again and this
  // run's entries are added to what it holds now, so concurrent runs keep each other's entries.
  // Where the directory takes no lock (it cannot be opened without read permission) the save
  // goes on unlocked, with the same merge, as a save with no other run beside it would.
  const std::filesystem::path dir = directory_of(m_path);
  const auto lock = cache_guard::DirectoryLock::acquire(
      dir, cache_guard::save_hooks.lock_notice_after, [&dir] { say_waiting_for_lock(dir); });
  if (lock) {
    cache_guard::remove_dead_temp_files(m_path);
  }
  // A file no run has replaced since this cache read or wrote it holds what the entries
  // already hold: reading it again would rebuild the same map.
  if (!m_stamp || current_stamp(m_path) != m_stamp) {
    m_stamp.reset();
    KV_TRY_STATUS(merge_with_current(m_path, m_added, m_entries));
  }
  KV_TRY_STATUS(replace_file(m_path, m_entries));
  arrange_as_loaded(m_entries);
  // Under the lock the file is the one just written; without it another run may have replaced
  // it already, so the next save reads it again.
  m_stamp = lock ? current_stamp(m_path) : std::nullopt;
  m_added.clear();
  m_dirty = false;
  return {};
}

const Vector* EmbeddingCache::find(const std::string& key) const {
  auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : &it->second;
}

void EmbeddingCache::insert(std::string key, Vector vector) {
  if (!cache_io::all_finite(vector)) {
    return;  // used for this run only: the file could not hold it
  }
  m_added.push_back(key);
  m_entries.insert_or_assign(std::move(key), std::move(vector));
  m_dirty = true;
}

}  // namespace kelvane::embeddings
