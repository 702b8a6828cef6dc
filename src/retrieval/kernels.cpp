/*
 * Answers three questions for ranking: does a byte string occur in a text, what is a text with A-Z
 * lowered, and what are the dot products of one query with blocks of LANES interleaved chunk
 * vectors. Each public entry point dispatches on has_avx2(), detected once, to an AVX2 or SSE2
 * form on x86-64 and to the scalar loop elsewhere. The vector substring forms screen many start
 * positions at once by the needle's first, second and last bytes, pass the candidate bits to
 * verify, and finish the remaining positions with contains_from. The vector lower-casing forms
 * hand their short tails down, AVX2 to SSE2 and SSE2 to the plain loop. The dot-product forms add
 * one product per component in index order into per-lane sums, so each lane rounds as the scalar
 * loop does.
 */
#include "retrieval/kernels.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if KELVANE_KERNELS_X86
#include <immintrin.h>
#endif

namespace kelvane::retrieval::kernels {
namespace {

// The plain search of start positions from i on; the vector loops hand their tail to it.
bool contains_from(std::string_view text, std::string_view needle, std::size_t i) {
  // Callers pass k >= 2, so the memcmp covers only the middle bytes after the first and last have
  // matched; for "abc" it compares 'b' alone, and for a two-byte needle it compares nothing. Start
  // positions run from i to n - k, so with n = 5 and k = 3 they are 0, 1 and 2.
  const char* s = text.data();
  const std::size_t k = needle.size();
  for (; i + k <= text.size(); ++i) {
    if (s[i] == needle[0] && s[i + k - 1] == needle[k - 1] &&
        std::memcmp(s + i + 1, needle.data() + 1, k - 2) == 0) {
      return true;
    }
  }
  return false;
}

// Bit j of `both` set: the needle's first and last bytes agree with the text at start position
// i + j. Those positions are compared in full.
bool verify(const char* s, std::size_t i, std::uint32_t both, std::string_view needle) {
  while (both != 0) {
    // The lowest set bit is the leftmost candidate not yet checked, so candidates are tried left
    // to right.
    auto bit = static_cast<std::size_t>(std::countr_zero(both));
    if (std::memcmp(s + i + bit + 1, needle.data() + 1, needle.size() - 2) == 0) {
      return true;
    }
    // Clears the lowest set bit, so 0b1010 becomes 0b1000 and the next candidate is tried.
    both &= both - 1;
  }
  return false;
}

}  // namespace

// Needles of one byte and needles longer than the text are settled before any form runs, so
// every form sees 2 <= needle.size() <= text.size().
bool contains_bytes(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) {
    return false;
  }
  if (needle.size() == 1) {
    return std::memchr(text.data(), needle[0], text.size()) != nullptr;
  }
#if KELVANE_KERNELS_X86
  // has_avx2 caches its answer, so this choice costs one load after the first call.
  return has_avx2() ? contains_avx2(text, needle) : contains_sse2(text, needle);
#else
  return contains_from(text, needle, 0);
#endif
}

// Same guards as contains_bytes, then always the scalar loop, whatever the processor.
bool contains_plain(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) {
    return false;
  }
  if (needle.size() == 1) {
    return std::memchr(text.data(), needle[0], text.size()) != nullptr;
  }
  return contains_from(text, needle, 0);
}

void ascii_lower(const char* from, std::size_t size, char* to) {
#if KELVANE_KERNELS_X86
  if (has_avx2()) {
    ascii_lower_avx2(from, size, to);
  } else {
    ascii_lower_sse2(from, size, to);
  }
#else
  ascii_lower_plain(from, size, to);
#endif
}

void ascii_lower_plain(const char* from, std::size_t size, char* to) {
  for (std::size_t i = 0; i < size; ++i) {
    const char ch = from[i];
    // Bytes of 0x80 and above lie outside 'A'..'Z' whether char is signed or not, so they are
    // copied unchanged.
    to[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
}

void block_dots(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                float* dots) {
#if KELVANE_KERNELS_X86
  if (has_avx2()) {
    block_dots_avx2(block, blocks, query, dim, dots);
  } else {
    block_dots_sse2(block, blocks, query, dim, dots);
  }
#else
  block_dots_plain(block, blocks, query, dim, dots);
#endif
}

void block_dots_plain(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                      float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    // Each block holds dim rows of LANES floats, so with dim = 4 block 2 starts at float 2 * 4 * 8
    // = 64.
    const float* base = block + b * dim * LANES;
    // Every lane's sum starts at +0 for each block.
    float dot[LANES] = {};
    for (std::size_t i = 0; i < dim; ++i) {
      for (std::size_t l = 0; l < LANES; ++l) {
        // Components outer and lanes inner, so each lane's sum takes its products in index order,
        // as the vector forms do.
        dot[l] += query[i] * base[i * LANES + l];
      }
    }
    // Writes the eight sums of block b to dots[b * 8] through dots[b * 8 + 7]; dots must hold
    // blocks * LANES floats.
    std::memcpy(dots + b * LANES, dot, sizeof dot);
  }
}

void sparse_block_dots(const float* block, std::size_t blocks, std::size_t dim,
                       const std::size_t* components, const float* values, std::size_t count,
                       float* dots) {
#if KELVANE_KERNELS_X86
  if (has_avx2()) {
    sparse_block_dots_avx2(block, blocks, dim, components, values, count, dots);
  } else {
    sparse_block_dots_sse2(block, blocks, dim, components, values, count, dots);
  }
#else
  sparse_block_dots_plain(block, blocks, dim, components, values, count, dots);
#endif
}

void sparse_block_dots_plain(const float* block, std::size_t blocks, std::size_t dim,
                             const std::size_t* components, const float* values, std::size_t count,
                             float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = block + b * dim * LANES;
    float dot[LANES] = {};
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t l = 0; l < LANES; ++l) {
        // components[k] is a row index inside the block and must be below dim; values[k] is its
        // paired query component.
        dot[l] += values[k] * base[components[k] * LANES + l];
      }
    }
    std::memcpy(dots + b * LANES, dot, sizeof dot);
  }
}

#if KELVANE_KERNELS_X86
// The SSE2 forms split a block row into two four-float halves and the AVX2 forms hold it in one
// eight-float register; both need exactly eight lanes.
static_assert(LANES == 8, "the vector forms hold eight lanes");

bool has_avx2() {
  // The lambda runs once, on the first call, and the static keeps its answer; C++ makes that first
  // initialization thread-safe.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// Sixteen (SSE2) or thirty-two (AVX2) start positions per step: the bytes where the needle's
// first, second and last bytes would be are compared with them at once. Loads stay within the
// text: the last one ends at i + k - 1 + width <= n, and i + 1 + width <= n as k >= 2.
bool contains_sse2(std::string_view text, std::string_view needle) {
  const std::size_t n = text.size();
  const std::size_t k = needle.size();
  const char* s = text.data();
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  std::size_t i = 0;
  // The loop runs while the last load still fits. With n = 40 and k = 3 it checks i = 0 (2 + 16 =
  // 18 <= 40) and i = 16 (34 <= 40), stops at i = 32 (50 > 40), and contains_from takes positions
  // 32 through 37.
  for (; i + k - 1 + 16 <= n; i += 16) {
    __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i at_second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    // A lane is all ones only where the text's bytes at the first and last offsets both match the
    // needle.
    __m128i agree = _mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last));
    agree = _mm_and_si128(agree, _mm_cmpeq_epi8(at_second, second));
    // Bit j of the mask comes from lane j, which stands for start position i + j.
    auto both = static_cast<std::uint32_t>(_mm_movemask_epi8(agree));
    if (both != 0 && verify(s, i, both, needle)) {
      return true;
    }
  }
  // Every start position below i has been screened, and the screen drops only positions whose
  // first, second or last byte differs, so the scalar search can resume at i.
  return contains_from(text, needle, i);
}

__attribute__((target("avx2"))) bool contains_avx2(std::string_view text, std::string_view needle) {
  const std::size_t n = text.size();
  const std::size_t k = needle.size();
  const char* s = text.data();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i second = _mm256_set1_epi8(needle[1]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  std::size_t i = 0;
  for (; i + k - 1 + 32 <= n; i += 32) {
    __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i at_second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    __m256i agree =
        _mm256_and_si256(_mm256_cmpeq_epi8(at_first, first), _mm256_cmpeq_epi8(at_last, last));
    agree = _mm256_and_si256(agree, _mm256_cmpeq_epi8(at_second, second));
    // The 32-bit movemask can be negative as an int when lane 31 matches; the cast keeps that bit
    // as bit 31.
    auto both = static_cast<std::uint32_t>(_mm256_movemask_epi8(agree));
    if (both != 0 && verify(s, i, both, needle)) {
      return true;
    }
  }
  // As in contains_sse2, the scalar loop finishes the positions from i on.
  return contains_from(text, needle, i);
}

// A byte is a capital when, read as signed, it lies above '@' and below '['; bytes of 0x80 and
// above read as negative and stay. Capitals get 0x20 added.
void ascii_lower_sse2(const char* from, std::size_t size, char* to) {
  const __m128i above = _mm_set1_epi8('A' - 1);
  const __m128i below = _mm_set1_epi8('Z' + 1);
  const __m128i flip = _mm_set1_epi8('a' - 'A');
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmpgt_epi8(below, v));
    // The mask keeps 0x20 only in capital lanes, so 'G' (0x47) becomes 'g' (0x67) and every other
    // byte gains zero.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_add_epi8(v, _mm_and_si128(upper, flip)));
  }
  // Fewer than 16 bytes remain here.
  ascii_lower_plain(from + i, size - i, to + i);
}

__attribute__((target("avx2"))) void ascii_lower_avx2(const char* from, std::size_t size,
                                                      char* to) {
  const __m256i above = _mm256_set1_epi8('A' - 1);
  const __m256i below = _mm256_set1_epi8('Z' + 1);
  const __m256i flip = _mm256_set1_epi8('a' - 'A');
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i upper =
        _mm256_and_si256(_mm256_cmpgt_epi8(v, above), _mm256_cmpgt_epi8(below, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                        _mm256_add_epi8(v, _mm256_and_si256(upper, flip)));
  }
  // Fewer than 32 bytes remain; the SSE2 form lowers one more 16-byte step if it fits and leaves
  // the rest to the plain loop.
  ascii_lower_sse2(from + i, size - i, to + i);
}

void block_dots_sse2(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                     float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = block + b * dim * LANES;
    // low holds lanes 0-3 and high lanes 4-7 of the block's eight sums.
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    for (std::size_t i = 0; i < dim; ++i) {
      const __m128 qi = _mm_set1_ps(query[i]);
      // Multiply and add are separate instructions, so each product is rounded before it is added,
      // matching the scalar sum.
      low = _mm_add_ps(low, _mm_mul_ps(qi, _mm_loadu_ps(base + i * LANES)));
      high = _mm_add_ps(high, _mm_mul_ps(qi, _mm_loadu_ps(base + i * LANES + 4)));
    }
    _mm_storeu_ps(dots + b * LANES, low);
    _mm_storeu_ps(dots + b * LANES + 4, high);
  }
}

// No FMA: the target is AVX2 alone, and each product is rounded before it is added.
__attribute__((target("avx2"))) void block_dots_avx2(const float* block, std::size_t blocks,
                                                     const float* query, std::size_t dim,
                                                     float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = block + b * dim * LANES;
    // All eight lane sums start at +0, as in block_dots_plain.
    __m256 dot = _mm256_setzero_ps();
    for (std::size_t i = 0; i < dim; ++i) {
      const __m256 product =
          _mm256_mul_ps(_mm256_set1_ps(query[i]), _mm256_loadu_ps(base + i * LANES));
      dot = _mm256_add_ps(dot, product);
    }
    _mm256_storeu_ps(dots + b * LANES, dot);
  }
}

void sparse_block_dots_sse2(const float* block, std::size_t blocks, std::size_t dim,
                            const std::size_t* components, const float* values, std::size_t count,
                            float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = block + b * dim * LANES;
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      const __m128 qi = _mm_set1_ps(values[k]);
      // The start of component row components[k] in this block, eight floats wide.
      const float* at = base + components[k] * LANES;
      low = _mm_add_ps(low, _mm_mul_ps(qi, _mm_loadu_ps(at)));
      high = _mm_add_ps(high, _mm_mul_ps(qi, _mm_loadu_ps(at + 4)));
    }
    _mm_storeu_ps(dots + b * LANES, low);
    _mm_storeu_ps(dots + b * LANES + 4, high);
  }
}

// No FMA, as in block_dots_avx2.
__attribute__((target("avx2"))) void sparse_block_dots_avx2(const float* block, std::size_t blocks,
                                                            std::size_t dim,
                                                            const std::size_t* components,
                                                            const float* values, std::size_t count,
                                                            float* dots) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* base = block + b * dim * LANES;
    __m256 dot = _mm256_setzero_ps();
    for (std::size_t k = 0; k < count; ++k) {
      const __m256 product =
          _mm256_mul_ps(_mm256_set1_ps(values[k]), _mm256_loadu_ps(base + components[k] * LANES));
      dot = _mm256_add_ps(dot, product);
    }
    _mm256_storeu_ps(dots + b * LANES, dot);
  }
}
#endif

}  // namespace kelvane::retrieval::kernels
