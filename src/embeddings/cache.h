#pragma once
// The on-disk cache of chunk vectors, embeddings.json in cache_dir: one compact JSON object from
// cache key to vector, loaded once per gathering and replaced whole by a rename when saved.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::embeddings {

class EmbeddingCache {
 public:
  // The entries of the file, of any size, read in one streaming pass. An empty cache when the
  // file's metadata cannot be read; "reading embedding cache" or "parsing embedding cache json"
  // when it cannot be read or parsed.
  static Result<EmbeddingCache> load(const std::filesystem::path& path);
  // Writes the entries when dirty and clears dirty: the directory is created and locked, the
  // file is read again as the load reads it and the entries added since the load go over what it
  // holds now (so runs sharing the directory keep each other's entries; a file that is still the
  // one this cache last read or wrote is not read again), and the compact JSON goes to a
  // uniquely named temporary file beside the cache, which then replaces it by a rename. The lock
  // is waited for as long as another run's save holds it, with one line on standard error once
  // the wait passes about a second; a directory that cannot be locked (one without read
  // permission) is written unlocked. Fails with the bare file-system error when the directory
  // cannot be created; with "reading embedding cache" or "parsing embedding cache json" when the
  // file found under the lock cannot be read, leaving it as it is; with "writing embedding cache
  // temp file" or "renaming embedding cache temp file" otherwise. From the merge on the cache
  // holds the entries of the merge, or after a failed read only those not yet saved.
  Status save();

  const std::filesystem::path& path() const { return m_path; }
  // The cached vector of the key, or null.
  const Vector* find(const std::string& key) const;
  // Adds or replaces the entry and marks the cache dirty; a vector with a non-finite component
  // is not stored (the file could not represent it), so it is refused without effect.
  void insert(std::string key, Vector vector);
  bool dirty() const { return m_dirty; }
  std::size_t size() const { return m_entries.size(); }

 private:
  std::filesystem::path m_path;
  std::unordered_map<std::string, Vector> m_entries;
  // The keys inserted since the last save, in the order of insertion (a key may repeat).
  std::vector<std::string> m_added;
  bool m_dirty = false;
  // The file as this cache last read (taken before the read) or wrote it: device, inode, size,
  // modification and change time in nanoseconds. A save puts a new file in place, which changes
  // at least the inode and the change time. While the file has this stamp the entries are what
  // reading it again and adding the entries of `m_added` gives, in the same order, so a save
  // need not read it again.
  std::optional<std::array<std::int64_t, 5>> m_stamp;
};

}  // namespace kelvane::embeddings
