#pragma once
// Turns texts into vectors of 32-bit floats: the Embedder interface, the offline hashing
// NullEmbedder (dimension 64), the OpenAIEmbedder (dimension 1536, batching and retries over
// HTTPS, declared in openai.h), and the key of the on-disk cache of chunk vectors (the cache
// itself is in cache.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

}  // namespace kelvane::embeddings
