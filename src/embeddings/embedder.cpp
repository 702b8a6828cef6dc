#include "embeddings/embedder.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::uint64_t load_u64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The word that keeps the first `bytes` bytes (of eight) of a little-endian load.
constexpr std::uint64_t keep_bytes(std::size_t bytes) {
  return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

// For a token of k bytes (k up to 16), the masks of its first and its second eight bytes.
constexpr std::array<std::uint64_t, 17> make_masks(bool high) {
  std::array<std::uint64_t, 17> masks{};
  for (std::size_t k = 0; k < masks.size(); ++k) {
    masks[k] = high ? (k > 8 ? keep_bytes(k - 8) : 0) : keep_bytes(k);
  }
  return masks;
}

constexpr std::array<std::uint64_t, 17> LOW_MASKS = make_masks(false);
constexpr std::array<std::uint64_t, 17> HIGH_MASKS = make_masks(true);

// The first position at or after `pos` whose byte may end a token: a byte below 0x21 (ASCII
// white space among the controls) or of 0x80 and above (the start or middle of a longer
// character, which must be decoded). Every byte skipped is an ASCII character that is not
// White_Space. Sixteen bytes at a time while they last.
std::size_t next_candidate(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  const char* p = text.data();
#if defined(__SSE2__)
  // As signed bytes, 0x80 and above are negative: one comparison finds both kinds.
  const __m128i limit = _mm_set1_epi8(0x21);
  while (pos + 16 <= n) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, limit)));
    if (hits != 0) {
      return pos + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    pos += 16;
  }
#endif
  while (pos < n && static_cast<unsigned char>(p[pos]) >= 0x21 &&
         static_cast<unsigned char>(p[pos]) < 0x80) {
    ++pos;
  }
  return pos;
}

// Calls f(start, end) for every maximal run text[start, end) of non-White_Space characters, in
// order: the runs of util::for_each_word, which steps byte by byte; here the bytes inside a run
// that cannot end it are skipped in blocks, and only the others go through the same test.
template <typename F>
void for_each_token(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (true) {
    std::size_t start = 0;
    do {
      start = pos;
      if (pos >= n) {
        return;
      }
    } while (util::detail::white_space_at(text, pos));
    std::size_t end = n;
    while (true) {
      pos = next_candidate(text, pos);
      if (pos >= n) {
        break;
      }
      const std::size_t here = pos;
      if (util::detail::white_space_at(text, pos)) {
        end = here;
        break;
      }
    }
    f(start, end);
  }
}

TokenHashMemo& thread_memo() {
  thread_local TokenHashMemo memo;
  return memo;
}

void append_hex(std::string& out, const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (unsigned char byte : digest) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
  }
}

}  // namespace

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

TokenHashMemo::TokenHashMemo(std::size_t max_entries)
    // Long tokens are numbered in 32 bits.
    : m_max_entries(std::min<std::size_t>(max_entries, std::size_t{1} << 31)) {}

// Up to INLINE bytes, the zero padding and the length give back every byte of the token, so
// equal keys mean equal tokens. Longer tokens are compared in full as well.
TokenHashMemo::Key TokenHashMemo::pack(std::string_view token) {
  std::array<char, 2 * sizeof(std::uint64_t)> bytes{};
  std::memcpy(bytes.data(), token.data(), std::min(token.size(), bytes.size()));
  Key key;
  key.lo = load_u64(bytes.data());
  key.hi = load_u64(bytes.data() + sizeof(std::uint64_t));
  key.tag = static_cast<std::uint32_t>(std::min<std::size_t>(token.size(), UINT32_MAX - 1) + 1);
  return key;
}

// `token` is read only for tokens longer than INLINE, whose two words leave bytes out.
std::uint64_t TokenHashMemo::probe_hash(const Key& key, std::string_view token) {
  std::uint64_t x = (key.lo * 0x9E3779B97F4A7C15ull) ^ ((key.hi + key.tag) * 0xC2B2AE3D27D4EB4Full);
  if (key.tag > INLINE + 1) {
    x ^= std::hash<std::string_view>{}(token);
  }
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}

bool TokenHashMemo::holds(const Slot& slot, const Key& key, std::string_view token) const {
  if (slot.tag != key.tag || slot.lo != key.lo || slot.hi != key.hi) {
    return false;
  }
  return key.tag <= INLINE + 1 || m_long[slot.long_at] == token;
}

TokenHashMemo::Lookup TokenHashMemo::prepare(std::string_view token) {
  Lookup lookup;
  lookup.key = pack(token);
  lookup.probe = probe_hash(lookup.key, token);
  lookup.token = token;
  return lookup;
}

TokenHashMemo::Lookup TokenHashMemo::prepare(std::string_view text, std::size_t start,
                                             std::size_t end) {
  const std::string_view token = text.substr(start, end - start);
  if constexpr (std::endian::native != std::endian::little) {
    return prepare(token);
  } else {
    if (start + 2 * sizeof(std::uint64_t) > text.size()) {
      return prepare(token);
    }
    // Two plain loads and a mask instead of the copy of pack: on a little-endian machine the
    // mask keeps exactly the bytes pack would copy.
    const std::size_t kept = std::min(token.size(), INLINE);
    Lookup lookup;
    lookup.key.lo = load_u64(text.data() + start) & LOW_MASKS[kept];
    lookup.key.hi = load_u64(text.data() + start + sizeof(std::uint64_t)) & HIGH_MASKS[kept];
    lookup.key.tag =
        static_cast<std::uint32_t>(std::min<std::size_t>(token.size(), UINT32_MAX - 1) + 1);
    lookup.probe = probe_hash(lookup.key, token);
    lookup.token = token;
    return lookup;
  }
}

void TokenHashMemo::prefetch(const Lookup& lookup) const {
  if (!m_slots.empty()) {
    __builtin_prefetch(&m_slots[static_cast<std::size_t>(lookup.probe) & (m_slots.size() - 1)]);
  }
}

// The slot holding the token, or the free slot where it goes.
std::size_t TokenHashMemo::find(const Lookup& lookup) const {
  const std::size_t mask = m_slots.size() - 1;
  std::size_t at = static_cast<std::size_t>(lookup.probe) & mask;
  while (m_slots[at].tag != 0 && !holds(m_slots[at], lookup.key, lookup.token)) {
    at = (at + 1) & mask;
  }
  return at;
}

std::uint64_t TokenHashMemo::hash(const Lookup& lookup) {
  if (!m_slots.empty()) {
    const Slot& slot = m_slots[find(lookup)];
    if (slot.tag != 0) {
      return slot.value;
    }
  }
  return insert(lookup);
}

std::uint64_t TokenHashMemo::insert(const Lookup& lookup) {
  if (m_size >= m_max_entries) {
    m_slots.clear();
    m_long.clear();
    m_size = 0;
  }
  if ((m_size + 1) * 2 > m_slots.size()) {
    grow();
  }
  Slot& slot = m_slots[find(lookup)];
  slot.lo = lookup.key.lo;
  slot.hi = lookup.key.hi;
  slot.tag = lookup.key.tag;
  slot.value = token_hash(lookup.token);
  if (lookup.key.tag > INLINE + 1) {
    slot.long_at = static_cast<std::uint32_t>(m_long.size());
    m_long.emplace_back(lookup.token);
  }
  ++m_size;
  return slot.value;
}

void TokenHashMemo::grow() {
  auto old = std::move(m_slots);
  m_slots.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
  const std::size_t mask = m_slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.tag == 0) {
      continue;
    }
    const Key key{slot.lo, slot.hi, slot.tag};
    const std::string_view token =
        slot.tag > INLINE + 1 ? std::string_view(m_long[slot.long_at]) : std::string_view();
    std::size_t at = static_cast<std::size_t>(probe_hash(key, token)) & mask;
    while (m_slots[at].tag != 0) {
      at = (at + 1) & mask;
    }
    m_slots[at] = slot;
  }
}

namespace {

// Adds 1.0 at reduce(token hash) for every token. The tokens are taken a group at a time: first
// each one's slot in the memo is asked for, then all are answered, so that the memory loads of a
// group overlap instead of waiting one after another.
template <typename Reduce>
void count_tokens(std::string_view text, Vector& v, TokenHashMemo& memo, Reduce reduce) {
  constexpr std::size_t GROUP = 16;
  std::array<TokenHashMemo::Lookup, GROUP> group;
  std::size_t n = 0;
  const auto answer = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      v[static_cast<std::size_t>(reduce(memo.hash(group[i])))] += 1.0f;
    }
    n = 0;
  };
  for_each_token(text, [&](std::size_t start, std::size_t end) {
    group[n] = TokenHashMemo::prepare(text, start, end);
    memo.prefetch(group[n]);
    if (++n == GROUP) {
      answer();
    }
  });
  answer();
}

}  // namespace

Vector hash_embedding(std::string_view text, std::uint64_t dim) {
  Vector v(static_cast<std::size_t>(dim), 0.0f);
  if (dim == 0) {
    return v;
  }
  TokenHashMemo& memo = thread_memo();
  if ((dim & (dim - 1)) == 0) {
    // A power of two (64 for the null embedder): the remainder is a mask, with no division.
    const std::uint64_t mask = dim - 1;
    count_tokens(text, v, memo, [mask](std::uint64_t h) { return h & mask; });
  } else {
    count_tokens(text, v, memo, [dim](std::uint64_t h) { return h % dim; });
  }
  return v;
}

Result<std::vector<Vector>> NullEmbedder::embed_batch(const std::vector<std::string_view>& texts) {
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
