#pragma once
// Turns texts into vectors of 32-bit floats: the Embedder interface, the offline hashing
// NullEmbedder (dimension 64), the OpenAIEmbedder (dimension 1536, batching and retries over
// HTTPS, declared in openai.h), and the key of the on-disk cache of chunk vectors (the cache
// itself is in cache.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/huge_pages.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::embeddings {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Exactly one vector per text, in order; an empty list gives an empty list. The texts are
  // viewed, not copied: they must stay alive for the call.
  virtual Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) = 0;
  // The dimension the back-end stands for (part of the cache key).
  virtual std::uint64_t dim() const = 0;
};

// The vector of `dim` components counting the SHA-256-hashed tokens of the text.
Vector hash_embedding(std::string_view text, std::uint64_t dim);

// The first 8 bytes of the SHA-256 digest of the token, read as a little-endian integer: the
// value whose remainder modulo `dim` is the component a token counts towards.
std::uint64_t token_hash(std::string_view token);

// A cache of token_hash by token: hash(t) == token_hash(t) for every t. hash_embedding keeps one
// per thread. Most tokens of a corpus repeat, so each distinct token is hashed once; the memo is
// emptied whole before it would hold more than `max_entries`, which bounds its memory.
class TokenHashMemo {
  // A token's first 16 bytes (zero after its end) in two words, plus its length.
  struct Key {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint32_t tag = 0;  // length + 1, saturated; 0 marks a free slot
  };

 public:
  static constexpr std::size_t DEFAULT_MAX_ENTRIES = std::size_t{1} << 20;
  explicit TokenHashMemo(std::size_t max_entries = DEFAULT_MAX_ENTRIES);

  // A token's key and probe hash, worked out ahead so that its slot can be fetched from memory
  // while earlier tokens are answered. It views the token, which must outlive it.
  struct Lookup {
    Key key;
    std::uint64_t probe = 0;
    std::string_view token;
  };
  static Lookup prepare(std::string_view token);
  // The same for the token text[start, end); reads up to 16 bytes of `text` from `start` on.
  static Lookup prepare(std::string_view text, std::size_t start, std::size_t end);
  // Starts loading the slot where the lookup begins; a hint only, any answer stays the same.
  void prefetch(const Lookup& lookup) const;
  std::uint64_t hash(const Lookup& lookup);
  std::uint64_t hash(std::string_view token) { return hash(prepare(token)); }
  // Distinct tokens held now.
  std::size_t size() const { return m_size; }

 private:
  // Tokens of up to this many bytes are held in the two words of their slot.
  static constexpr std::size_t INLINE = 16;
  struct Slot {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint64_t value = 0;
    std::uint32_t tag = 0;
    std::uint32_t long_at = 0;  // index into m_long when the token is longer than INLINE
  };

  static Key pack(std::string_view token);
  static std::uint64_t probe_hash(const Key& key, std::string_view token);
  bool holds(const Slot& slot, const Key& key, std::string_view token) const;
  std::size_t find(const Lookup& lookup) const;
  std::uint64_t insert(const Lookup& lookup);
  void grow();

  // A power of two in size, at most half full. Lookups land anywhere in it, so it lives on huge
  // pages: fewer TLB misses and page faults.
  std::vector<Slot, util::HugePageAllocator<Slot>> m_slots;
  std::vector<std::string> m_long;
  std::size_t m_size = 0;
  std::size_t m_max_entries;
};

class NullEmbedder final : public Embedder {
 public:
  explicit NullEmbedder(std::uint64_t dim = 64) : m_dim(dim) {}
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) override;
  std::uint64_t dim() const override { return m_dim; }

 private:
  std::uint64_t m_dim;
};

// Builds the embedder the configuration names; OpenAI needs OPENAI_API_KEY.
Result<std::unique_ptr<Embedder>> build_embedder(const config::Config& config);

// The 64 lower-case hex characters of SHA-256(text || dim as 8 bytes LE || model).
std::string cache_key(std::string_view text, std::uint64_t dim, std::string_view model);

}  // namespace kelvane::embeddings
