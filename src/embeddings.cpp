#include "embeddings.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "config.h"
#include "embeddings_openai.h"
#include "util/string_ids.h"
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

// Most tokens of a real corpus repeat, so the hash of each distinct token is remembered: the
// table maps a token to its position in `hashes`, and `tokens` owns the texts the table views
// (a deque never moves its elements). The memo is dropped whole when it grows large, which
// bounds its memory on huge vocabularies.
class TokenHashMemo {
 public:
  std::uint64_t hash(std::string_view token) {
    if (auto id = m_ids.find(token)) {
      return m_hashes[*id];
    }
    constexpr std::size_t max_entries = 1u << 20;
    if (m_hashes.size() >= max_entries) {
      m_ids = util::StringIds();
      m_tokens.clear();
      m_hashes.clear();
    }
    const std::uint64_t h = token_hash(token);
    bool added = false;
    m_ids.intern(m_tokens.emplace_back(token), added);
    m_hashes.push_back(h);
    return h;
  }

 private:
  util::StringIds m_ids;
  std::deque<std::string> m_tokens;
  std::vector<std::uint64_t> m_hashes;
};

std::uint64_t remembered_token_hash(std::string_view token) {
  thread_local TokenHashMemo memo;
  return memo.hash(token);
}

void append_hex(std::string& out, const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
}

}  // namespace

Vector hash_embedding(std::string_view text, std::uint64_t dim) {
  Vector v(static_cast<std::size_t>(dim), 0.0f);
  if (dim == 0) {
    return v;
  }
  for (std::string_view token : util::split_words(text)) {
    v[static_cast<std::size_t>(remembered_token_hash(token) % dim)] += 1.0f;
  }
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
