// The vector forms of the ranking kernels against their plain forms, bit for bit, on texts and
// vectors sized around the vector widths.

#include "retrieval/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelvane::retrieval::kernels {
namespace {

// A text over a small alphabet, so that needles cut from it and random needles both occur.
std::string random_text(std::mt19937& gen, std::size_t size) {
  static const std::string alphabet = "abc \xc3\xa9";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += alphabet[gen() % alphabet.size()];
  }
  return text;
}

// Each contains form is checked against std::string::find on the same text and needle, for text
// sizes on both sides of 16, 32 and 64 bytes.
TEST(RetrievalKernelsTest, ContainsFormsAgreeWithTheByteSearch) {
  std::mt19937 gen(11);
  for (std::size_t size : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 65u, 200u}) {
    for (int round = 0; round < 200; ++round) {
      std::string text = random_text(gen, size);
      // The needle is 1 to 40 bytes long, so it is often longer than the text; an even round whose
      // needle does not fit falls through to a random needle, which then can never match.
      std::size_t k = 1 + gen() % 40;
      std::string needle;
      if (round % 2 == 0 && size >= k) {
        // The start is drawn from 0 to size - k, so the needle can end on the last byte: for size
        // 17 and k 5 the starts run 0 to 12.
        needle = text.substr(gen() % (size - k + 1), k);  // at any position, the end included
      } else {
        needle = random_text(gen, k);
      }
      SCOPED_TRACE("text '" + text + "' needle '" + needle + "'");
      const bool expected = text.find(needle) != std::string::npos;
      EXPECT_EQ(contains_plain(text, needle), expected);
      EXPECT_EQ(contains_bytes(text, needle), expected);
#if KELVANE_KERNELS_X86
      // The SSE2 and AVX2 forms are only called with needles of at least two bytes that fit in the
      // text; one-byte and over-long needles are left to the plain and byte forms.
      if (needle.size() >= 2 && needle.size() <= text.size()) {
        EXPECT_EQ(contains_sse2(text, needle), expected);
        if (has_avx2()) {
          EXPECT_EQ(contains_avx2(text, needle), expected);
        }
      }
#endif
    }
  }
}

TEST(RetrievalKernelsTest, AsciiLowerFormsAgreeWithTheByteLoop) {
  std::mt19937 gen(3);
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u}) {
    // Every byte value, the ones around 'A', 'Z', 'a', 'z' and 0x80 included.
    std::string text(size, '\0');
    for (char& ch : text) {
      // Any byte value is drawn; where char is signed, bytes from 0x80 up are negative, fail the
      // 'A' to 'Z' test and stay as they are in the expected string.
      ch = static_cast<char>(gen() % 256);
    }
    std::string expected = text;
    for (char& ch : expected) {
      ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    SCOPED_TRACE("size " + std::to_string(size));
    std::string got(size, '\0');
    ascii_lower_plain(text.data(), size, got.data());
    EXPECT_EQ(got, expected) << "plain";
    ascii_lower(text.data(), size, got.data());
    EXPECT_EQ(got, expected) << "dispatched";
#if KELVANE_KERNELS_X86
    ascii_lower_sse2(text.data(), size, got.data());
    EXPECT_EQ(got, expected) << "sse2";
    if (has_avx2()) {
      ascii_lower_avx2(text.data(), size, got.data());
      EXPECT_EQ(got, expected) << "avx2";
    }
#endif
  }
  // The bytes beside each letter range are checked, and 0xC1 and 0xDA, whose low seven bits are
  // 0x41 ('A') and 0x5A ('Z'), must not be lowered.
  std::string edges = "@AZ[`az{\x7f\x80\xc1\xda\xff";
  std::string got(edges.size(), '\0');
  ascii_lower(edges.data(), edges.size(), got.data());
  EXPECT_EQ(got, "@az[`az{\x7f\x80\xc1\xda\xff");
}

// A float of any magnitude and sign, subnormals and zeros included, never NaN or infinite.
float random_component(std::mt19937& gen) {
  // Random bits are kept as a float about three times in four when finite, so subnormals and both
  // zeros turn up; otherwise, half the time, a value k / 997 with k from -1000 to 1000 is
  // returned, about -1.003 to 1.003, and the loop draws again.
  while (true) {
    auto value = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    if (std::isfinite(value) && gen() % 4 != 0) {
      return value;
    }
    if (gen() % 2 == 0) {
      return static_cast<float>(static_cast<int>(gen() % 2001) - 1000) / 997.0f;
    }
  }
}

// Floats are compared through their bits, because EXPECT_EQ on floats counts 0.0f and -0.0f as
// equal.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  bits.reserve(values.size());
  for (float v : values) {
    bits.push_back(std::bit_cast<std::uint32_t>(v));
  }
  return bits;
}

TEST(RetrievalKernelsTest, BlockDotFormsEqualTheOneChunkLoop) {
  std::mt19937 gen(5);
  for (std::size_t dim : {1u, 3u, 8u, 64u, 1536u}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    const std::size_t blocks = 3;
    // The block interleaves LANES chunks: component i of lane l in block b sits at (b * dim + i) *
    // LANES + l.
    std::vector<float> block(blocks * dim * LANES);
    std::vector<float> query(dim);
    for (float& x : block) {
      x = random_component(gen);
    }
    for (float& x : query) {
      x = random_component(gen);
    }
    // The sequential loop of one chunk, its components gathered from the interleaved block.
    std::vector<float> expected(blocks * LANES);
    for (std::size_t c = 0; c < blocks * LANES; ++c) {
      // The reference sums from 0.0f in component order; every form must give this exact rounding.
      float dot = 0.0f;
      for (std::size_t i = 0; i < dim; ++i) {
        dot += query[i] * block[((c / LANES) * dim + i) * LANES + c % LANES];
      }
      expected[c] = dot;
    }
    std::vector<float> got(blocks * LANES);
    block_dots_plain(block.data(), blocks, query.data(), dim, got.data());
    EXPECT_EQ(bits_of(got), bits_of(expected)) << "plain";
    block_dots(block.data(), blocks, query.data(), dim, got.data());
    EXPECT_EQ(bits_of(got), bits_of(expected)) << "dispatched";
#if KELVANE_KERNELS_X86
    block_dots_sse2(block.data(), blocks, query.data(), dim, got.data());
    EXPECT_EQ(bits_of(got), bits_of(expected)) << "sse2";
    if (has_avx2()) {
      block_dots_avx2(block.data(), blocks, query.data(), dim, got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << "avx2";
    }
#endif
  }
}

// Blocks are finite because an infinity or NaN times a zero query component gives NaN in the dense
// sum, while the sparse forms never read those components.
TEST(RetrievalKernelsTest, SparseBlockDotsEqualTheDenseOnesOverFiniteBlocks) {
  std::mt19937 gen(9);
  for (std::size_t dim : {1u, 8u, 64u, 300u}) {
    // A nonzero count of 0 gives an all-zero query and an empty component list; for dim 1, dim / 3
    // is also 0.
    for (std::size_t nonzero : {std::size_t{0}, std::size_t{1}, dim / 3, dim}) {
      SCOPED_TRACE("dim " + std::to_string(dim) + ", nonzero " + std::to_string(nonzero));
      const std::size_t blocks = 3;
      std::vector<float> block(blocks * dim * LANES);
      for (float& x : block) {
        x = random_component(gen);
      }
      // Zeros of both signs everywhere but at `nonzero` components.
      std::vector<float> query(dim);
      for (float& x : query) {
        x = gen() % 2 == 0 ? 0.0f : -0.0f;
      }
      for (std::size_t k = 0; k < nonzero; ++k) {
        float value = 0.0f;
        // Drawing again until the value is nonzero also rejects -0.0f, since -0.0f == 0.0f.
        while (value == 0.0f) {
          value = random_component(gen);
        }
        // Two draws can hit the same component, so fewer than `nonzero` components may end up
        // nonzero.
        query[gen() % dim] = value;
      }
      std::vector<std::size_t> components;
      std::vector<float> values;
      for (std::size_t i = 0; i < dim; ++i) {
        // Signed zeros compare equal to 0.0f, so neither kind reaches the component list.
        if (query[i] != 0.0f) {
          components.push_back(i);
          values.push_back(query[i]);
        }
      }
      std::vector<float> expected(blocks * LANES);
      // The plain dense form is the reference here; the test above ties it to the one-chunk loop.
      block_dots_plain(block.data(), blocks, query.data(), dim, expected.data());
      std::vector<float> got(blocks * LANES);
      sparse_block_dots_plain(block.data(), blocks, dim, components.data(), values.data(),
                              components.size(), got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << "plain";
      sparse_block_dots(block.data(), blocks, dim, components.data(), values.data(),
                        components.size(), got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << "dispatched";
#if KELVANE_KERNELS_X86
      sparse_block_dots_sse2(block.data(), blocks, dim, components.data(), values.data(),
                             components.size(), got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << "sse2";
      if (has_avx2()) {
        sparse_block_dots_avx2(block.data(), blocks, dim, components.data(), values.data(),
                               components.size(), got.data());
        EXPECT_EQ(bits_of(got), bits_of(expected)) << "avx2";
      }
#endif
    }
  }
}

}  // namespace
}  // namespace kelvane::retrieval::kernels
