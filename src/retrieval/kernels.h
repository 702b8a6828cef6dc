#pragma once
// The inner loops of ranking: the substring test of the phrase boost, the ASCII lower-casing of
// the texts it searches, and the dot products of one query with eight chunks at a time. Each has
// a plain form and, on x86-64, SSE2 and AVX2 forms that give exactly the plain results; the
// dispatching functions pick the widest form the processor has. Internal to the retrieval module.

#include <cstddef>
#include <string_view>

#if defined(__x86_64__)
#define KELVANE_KERNELS_X86 1
#else
#define KELVANE_KERNELS_X86 0
#endif

namespace kelvane::retrieval::kernels {

// Chunks per block of interleaved vectors.
inline constexpr std::size_t LANES = 8;

// Whether `needle` (not empty) occurs in `text`, byte for byte.
bool contains_bytes(std::string_view text, std::string_view needle);
bool contains_plain(std::string_view text, std::string_view needle);

// Writes the `size` bytes at `from` to `to` with A-Z turned into a-z and every other byte kept;
// the two ranges do not overlap.
void ascii_lower(const char* from, std::size_t size, char* to);
void ascii_lower_plain(const char* from, std::size_t size, char* to);

// The dot products of `query` (dim components) with every chunk of `blocks` blocks laid out
// [block][component][lane]: dots[b * LANES + l] is the sum over i, in index order, of
// query[i] * block[(b * dim + i) * LANES + l], one rounding per multiply and per add.
void block_dots(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                float* dots);
void block_dots_plain(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                      float* dots);

// block_dots over the `count` listed components alone, ascending: dots[b * LANES + l] is the sum
// over k, in order, of values[k] * block[(b * dim + components[k]) * LANES + l]. When the block
// holds finite numbers only and every other query component is zero, this is block_dots to the
// bit: each left-out product is a zero, and adding a zero leaves a sum that starts at +0 as it is.
void sparse_block_dots(const float* block, std::size_t blocks, std::size_t dim,
                       const std::size_t* components, const float* values, std::size_t count,
                       float* dots);
void sparse_block_dots_plain(const float* block, std::size_t blocks, std::size_t dim,
                             const std::size_t* components, const float* values, std::size_t count,
                             float* dots);

#if KELVANE_KERNELS_X86
bool has_avx2();
bool contains_sse2(std::string_view text, std::string_view needle);
bool contains_avx2(std::string_view text, std::string_view needle);
void ascii_lower_sse2(const char* from, std::size_t size, char* to);
void ascii_lower_avx2(const char* from, std::size_t size, char* to);
void block_dots_sse2(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                     float* dots);
void block_dots_avx2(const float* block, std::size_t blocks, const float* query, std::size_t dim,
                     float* dots);
void sparse_block_dots_sse2(const float* block, std::size_t blocks, std::size_t dim,
                            const std::size_t* components, const float* values, std::size_t count,
                            float* dots);
void sparse_block_dots_avx2(const float* block, std::size_t blocks, std::size_t dim,
                            const std::size_t* components, const float* values, std::size_t count,
                            float* dots);
#endif

}  // namespace kelvane::retrieval::kernels
