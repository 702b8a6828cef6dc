#include "embeddings/embedder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "embeddings/openai.h"
#include "util/text.h"

namespace kelvane::embeddings {
namespace {

using Digest = std::array<unsigned char, 32>;

[[noreturn]] void digest_failure() {
  // The default provider's SHA-256 cannot fail short of a broken OpenSSL installation.
  std::fputs("fatal: SHA-256 is not available from OpenSSL\n", stderr);
  std::abort();
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// One digest context per thread, reused for every digest.
class Sha256 {
 public:
  Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr) {
      digest_failure();
    }
  }
  ~Sha256() { EVP_MD_CTX_free(m_ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void begin() {
    if (EVP_DigestInit_ex2(m_ctx, sha256_md(), nullptr) != 1) {
      digest_failure();
    }
  }
  void update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(m_ctx, data, size) != 1) {
      digest_failure();
    }
  }
  Digest finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_ctx, out.data(), &len) != 1 || len != out.size()) {
      digest_failure();
    }
    return out;
  }

 private:
  EVP_MD_CTX* m_ctx;
};

Sha256& thread_sha256() {
  thread_local Sha256 sha;
  return sha;
}

// The first 8 digest bytes of the token, read as a little-endian unsigned integer.
std::uint64_t token_hash(std::string_view token) {
  Sha256& sha = thread_sha256();
  sha.begin();
  sha.update(token.data(), token.size());
  Digest d = sha.finish();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(d[i]) << (8 * i);
  }
  return value;
}

// Most tokens of a real corpus repeat, so the hash of each distinct token is remembered, in an
// open-addressing table whose slot holds the hash itself and, for tokens of up to 15 bytes, the
// token's bytes: a lookup touches one slot. Longer tokens are owned by `m_long` (a deque never
// moves its elements) and compared through a pointer. The memo is dropped whole when it grows
// large, which bounds its memory on huge vocabularies.
class TokenHashMemo {
 public:
  std::uint64_t hash(std::string_view token) {
    const std::uint64_t probe = probe_hash(token);
    if (!m_slots.empty()) {
      const Slot& slot = m_slots[find(token, probe)];
      if (slot.used) {
        return slot.value;
      }
    }
    constexpr std::size_t MAX_ENTRIES = 1u << 20;
    if (m_size >= MAX_ENTRIES) {
      m_slots.clear();
      m_long.clear();
      m_size = 0;
    }
    if ((m_size + 1) * 2 > m_slots.size()) {
      grow();
    }
    Slot& slot = m_slots[find(token, probe)];
    slot.used = true;
    slot.probe = probe;
    slot.value = token_hash(token);
    slot.length = static_cast<std::uint32_t>(std::min<std::size_t>(token.size(), UINT32_MAX));
    if (token.size() <= INLINE) {
      std::memcpy(slot.key, token.data(), token.size());
    } else {
      slot.long_key = &m_long.emplace_back(token);
    }
    ++m_size;
    return slot.value;
  }

 private:
  static constexpr std::size_t INLINE = 15;
  struct Slot {
    std::uint64_t probe = 0;
    std::uint64_t value = 0;
    std::uint32_t length = 0;
    bool used = false;
    char key[INLINE] = {};
    const std::string* long_key = nullptr;
  };

  static std::uint64_t probe_hash(std::string_view token) {
    return std::hash<std::string_view>{}(token);
  }

  bool holds(const Slot& slot, std::string_view token) const {
    if (token.size() <= INLINE) {
      return slot.length == token.size() && std::memcmp(slot.key, token.data(), token.size()) == 0;
    }
    return slot.long_key != nullptr && *slot.long_key == token;
  }

  // The slot holding the token, or the free slot where it goes.
  std::size_t find(std::string_view token, std::uint64_t probe) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = static_cast<std::size_t>(probe) & mask;
    while (m_slots[at].used && !(m_slots[at].probe == probe && holds(m_slots[at], token))) {
      at = (at + 1) & mask;
    }
    return at;
  }

  void grow() {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.used) {
        std::size_t at = static_cast<std::size_t>(slot.probe) & mask;
        while (m_slots[at].used) {
          at = (at + 1) & mask;
        }
        m_slots[at] = slot;
      }
    }
  }

  std::vector<Slot> m_slots;  // a power of two in size
  std::deque<std::string> m_long;
  std::size_t m_size = 0;
};

std::uint64_t remembered_token_hash(std::string_view token) {
  thread_local TokenHashMemo memo;
  return memo.hash(token);
}

void append_hex(std::string& out, const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (unsigned char byte : digest) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
  }
}

}  // namespace

Vector hash_embedding(std::string_view text, std::uint64_t dim) {
  Vector v(static_cast<std::size_t>(dim), 0.0f);
  if (dim == 0) {
    return v;
  }
  util::for_each_word(text, [&](std::string_view token) {
    v[static_cast<std::size_t>(remembered_token_hash(token) % dim)] += 1.0f;
  });
  return v;
}

Result<std::vector<Vector>> NullEmbedder::embed_batch(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    out.push_back(hash_embedding(text, m_dim));
  }
  return out;
}

Result<std::unique_ptr<Embedder>> build_embedder(const config::Config& config) {
  if (!config.embedder.is_openai()) {
    return std::make_unique<NullEmbedder>(64);
  }
  const char* key = std::getenv("OPENAI_API_KEY");
  if (key == nullptr || !util::is_valid_utf8(key)) {
    return fail("OPENAI_API_KEY not set for openai embedder");
  }
  OpenAISettings settings;
  settings.api_key = key;
  settings.model = config.embedder.model;
  settings.base_url = config.embedder.base_url;
  settings.max_retries = config.max_retries;
  settings.retry_backoff_ms = config.retry_backoff_ms;
  settings.request_timeout_ms = config.request_timeout_ms;
  KV_TRY(auto embedder, OpenAIEmbedder::create(std::move(settings)));
  return std::unique_ptr<Embedder>(std::move(embedder));
}

std::string cache_key(std::string_view text, std::uint64_t dim, std::string_view model) {
  std::array<unsigned char, 8> dim_bytes{};
  for (std::size_t i = 0; i < dim_bytes.size(); ++i) {
    dim_bytes[i] = static_cast<unsigned char>((dim >> (8 * i)) & 0xffu);
  }
  Sha256& sha = thread_sha256();
  sha.begin();
  sha.update(text.data(), text.size());
  sha.update(dim_bytes.data(), dim_bytes.size());
  sha.update(model.data(), model.size());
  std::string out;
  out.reserve(64);
  append_hex(out, sha.finish());
  return out;
}

}  // namespace kelvane::embeddings
