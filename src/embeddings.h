#pragma once
// Turns texts into vectors of 32-bit floats: the Embedder interface, the offline hashing
// NullEmbedder (dimension 64), the OpenAIEmbedder (dimension 1536, batching and retries over
// HTTPS, declared in embeddings_openai.h), and the on-disk cache of chunk vectors,
// embeddings.json in cache_dir.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::embeddings {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Exactly one vector per text, in order; an empty list gives an empty list.
  virtual Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) = 0;
  // The dimension the back-end stands for (part of the cache key).
  virtual std::uint64_t dim() const = 0;
};

// The vector of `dim` components counting the SHA-256-hashed tokens of the text.
Vector hash_embedding(std::string_view text, std::uint64_t dim);

class NullEmbedder final : public Embedder {
 public:
  explicit NullEmbedder(std::uint64_t dim = 64) : m_dim(dim) {}
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override;
  std::uint64_t dim() const override { return m_dim; }

 private:
  std::uint64_t m_dim;
};

// Builds the embedder the configuration names; OpenAI needs OPENAI_API_KEY.
Result<std::unique_ptr<Embedder>> build_embedder(const config::Config& config);

// The 64 lower-case hex characters of SHA-256(text || dim as 8 bytes LE || model).
std::string cache_key(std::string_view text, std::uint64_t dim, std::string_view model);

class EmbeddingCache {
 public:
  // An empty cache when the file's metadata cannot be read; "reading embedding cache" or
  // "parsing embedding cache json" when it cannot be read or parsed.
  static Result<EmbeddingCache> load(const std::filesystem::path& path);
  // Writes the entries when dirty and clears dirty: the directory is created and locked, the
  // file is read again and the entries added since the load go over what it holds now (so runs
  // sharing the directory keep each other's entries), and the compact JSON goes to a uniquely
  // named temporary file beside the cache, which then replaces it by a rename. Fails with the
  // bare file-system error when the directory cannot be created; with the lock's error; with
  // "reading embedding cache" or "parsing embedding cache json" when the file found under the
  // lock cannot be read, leaving it as it is; with "writing embedding cache temp file" or
  // "renaming embedding cache temp file" otherwise. Once the lock is held the cache holds the
  // entries of the merge, or after a failed read only those not yet saved.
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
};

}  // namespace kelvane::embeddings
