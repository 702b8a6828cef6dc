/*
 * Pins down the retrieval scoring functions with table-driven cases: keyword extraction, cosine
 * similarity, the parts of score_chunk's breakdown, and ranking_score's fallback. Cosine values
 * and totals are compared as raw bit patterns through bits, so a result off by one last bit, or a
 * zero of the wrong sign, fails. Chunks come from make_chunk, which takes the document id from the
 * chunk id.
 */
#include "retrieval/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelvane::retrieval {
namespace {

using embeddings::Vector;
using testing::make_chunk;

// Reinterprets the float's bytes as an integer, so EXPECT_EQ tells 0.0f from -0.0f and compares
// two identical NaNs as equal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Each keyword is a maximal run of ASCII letters and digits of length two or more, and any other
// byte ends a run, so 'token-limit' gives two keywords while 'a' and 'x' are dropped.
TEST(RetrievalKeywordsTest, AsciiAlphanumericRunsOfTwoOrMore) {
  using Set = std::unordered_set<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Set expected;
  };
  const std::vector<Case> cases = {
      {"example",
       "what is token-limit ipv6? a \xC3\xA9 x",
       {"what", "is", "token", "limit", "ipv6"}},
      {"empty", "", {}},
      {"one-letter words only", "a b c d", {}},
      {"repeated words once", "rate rate limits rate", {"rate", "limits"}},
      {"non-ascii letters separate", "caf\xC3\xA9s na\xC3\xAFve", {"caf", "na", "ve"}},
      {"digits and underscores", "v2_api 42 x9", {"v2", "api", "42", "x9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared as a set, so order and repeats do not matter.
    EXPECT_EQ(keyword_set(c.text), c.expected);
  }
}

// Only the common prefix of the two vectors counts, in the dot product and in both norms, so the
// trailing 9s change nothing. Empty, zero-norm, infinite and overflowing inputs all give exactly
// +0.0 rather than NaN.
TEST(RetrievalCosineTest, Cases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Vector q;
    Vector c;
    float expected;
  };
  // For {3, 4} against {6, 8}: dot product 50 and norms 5 and 10, so 50 / 50 = 1 exactly.
  const std::vector<Case> cases = {
      {"same direction", {3, 4}, {6, 8}, 1.0f},
      {"opposite", {1, 0}, {-2, 0}, -1.0f},
      {"orthogonal", {1, 0}, {0, 5}, 0.0f},
      {"common prefix only", {1, 0}, {1, 0, 9, 9}, 1.0f},
      {"shorter query", {0, 1, 5}, {0, 1}, 1.0f},
      {"empty query", {}, {1, 2}, 0.0f},
      {"both empty", {}, {}, 0.0f},
      {"zero query", {0, 0}, {1, 2}, 0.0f},
      {"zero chunk prefix", {1, 2}, {0, 0, 7}, 0.0f},
      // 1e8 + 1 rounds back to 1e8, so the sum in index order cancels to exactly 0.
      {"sums in index order", {1e8f, 1, -1e8f}, {1, 1, 1}, 0.0f},
      {"infinite component", {inf, 1}, {1, 1}, 0.0f},
      {"overflowing norms", {3e38f, 3e38f}, {3e38f, 3e38f}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain value is printed as well, because a bit pattern alone is hard to read.
    EXPECT_EQ(bits(cosine_similarity(c.q, c.c)), bits(c.expected)) << cosine_similarity(c.q, c.c);
  }
}

// With q[1] * c[1] = 1 + 2^-11 + 2^-24 exactly, rounding the product first drops the 2^-24 that
// a fused multiply-add would keep in the dot product.
TEST(RetrievalCosineTest, ProductsAreRoundedBeforeTheyAreAdded) {
  // The dot product is -1 + x*x; once x*x is rounded to a float it becomes 1 + 2^-11, so the sum
  // is 2^-11.
  const float x = 1.0f + 0x1p-12f;
  const Vector q = {1.0f, x};
  const Vector c = {-1.0f, x};
  // Both vectors have the same norm, so the denominator is norm squared.
  const float norm = std::sqrt(2.0f + 0x1p-11f);
  const float separate = 0x1p-11f / (norm * norm);
  const float fused = (0x1p-11f + 0x1p-24f) / (norm * norm);
  // If both formulas rounded to the same float, the test could not tell the two orders apart.
  ASSERT_NE(separate, fused);
  EXPECT_EQ(bits(cosine_similarity(q, c)), bits(separate));
}

// The expected overlap count, its normalised value, and whether the phrase boost applies.
struct ScoreCase {
  const char* name;
  std::string query;
  std::string text;
  std::uint64_t overlap;
  float norm;
  bool phrase;
};

// Overlap counts distinct lower-cased query keywords found in the lower-cased chunk, and norm
// divides it by the distinct query keyword count. 'rotate api keys' against 'rotate the keys'
// matches 2 of 3, giving norm 2/3. The phrase check looks for the whole lower-cased query, spaces
// and punctuation included, in the lower-cased text, so an empty query always matches.
TEST(RetrievalScoreTest, KeywordAndPhraseBoosts) {
  const std::vector<ScoreCase> cases = {
      {"empty query", "", "anything at all", 0, 0.0f, true},
      {"one-letter words", "a b", "a b c", 0, 0.0f, true},
      {"one-letter words, no phrase", "x y", "a b c", 0, 0.0f, false},
      {"every keyword, repeated", "rate Rate limits", "the rate limits apply", 2, 1.0f, false},
      {"phrase across case", "Rate Limits", "the rate limits apply", 2, 1.0f, true},
      {"two spaces break the phrase", "rate  limits", "the rate limits apply", 2, 1.0f, false},
      {"chunk lower-cased too", "rate limits", "THE RATE LIMITS", 2, 1.0f, true},
      {"partial overlap", "rotate api keys", "rotate the keys", 2, 2.0f / 3.0f, false},
      {"punctuation is part of the phrase", "limits?", "rate limits apply", 1, 1.0f, false},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xB7 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 0, 0.0f, true},
      {"expanding lower case", "\xC4\xB0stanbul", "i\xCC\x87stanbul", 1, 1.0f, true},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Similarity is passed in as 0.5, and 12 tokens is below the length threshold, so the penalty
    // stays zero.
    ScoreBreakdown b = score_chunk(c.query, make_chunk("d.md#0", c.text, 12), 0.5f);
    EXPECT_EQ(b.chunk_id, "d.md#0");
    EXPECT_EQ(b.similarity, 0.5f);
    EXPECT_EQ(b.keyword_overlap, c.overlap);
    EXPECT_EQ(b.keyword_overlap_norm, c.norm);
    // The keyword boost is 0.15 times the norm, capped at 0.15.
    EXPECT_EQ(b.keyword_boost, std::min(c.norm * 0.15f, 0.15f));
    EXPECT_EQ(b.phrase_match, c.phrase);
    EXPECT_EQ(b.phrase_boost, c.phrase ? 0.08f : 0.0f);
    EXPECT_EQ(b.token_count, 12u);
    EXPECT_EQ(b.metadata_boost, 0.0f);
    EXPECT_EQ(b.length_penalty, 0.0f);
    // The addition order matters for the float result, as TotalIsSummedInOrder checks.
    EXPECT_EQ(b.total_score, (0.5f + b.keyword_boost) + b.phrase_boost);
  }
}

// There is no penalty up to 800 tokens, then (tokens - 800) / 800, capped at 0.3. The cap is
// reached at 1040 tokens, because 240 / 800 = 0.3, and the uint64 maximum still gives exactly the
// cap.
TEST(RetrievalScoreTest, LengthPenalty) {
  struct Case {
    std::uint64_t tokens;
    float penalty;
  };
  const std::vector<Case> cases = {
      {0, 0.0f},
      {800, 0.0f},
      {801, 1.0f / 800.0f},
      {1039, 239.0f / 800.0f},
      {1040, 0.3f},
      {2000, 0.3f},
      {std::numeric_limits<std::uint64_t>::max(), 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    // 'zz' shares no keyword with 'text' and is not a substring of it, so the total is the
    // similarity minus the penalty.
    ScoreBreakdown b = score_chunk("zz", make_chunk("d#0", "text", c.tokens), 0.25f);
    EXPECT_EQ(b.length_penalty, c.penalty);
    EXPECT_EQ(b.total_score, 0.25f - c.penalty);
  }
}

TEST(RetrievalScoreTest, TotalIsSummedInOrder) {
  // With similarity 0.1, ((s + 0.15) + 0.08) - 1/800 and (s + (0.15 + 0.08)) - 1/800 differ in
  // the last bit.
  ScoreBreakdown b = score_chunk("ab", make_chunk("d#0", "ab", 801), 0.1f);
  // 'ab' earns both the full keyword boost (0.15) and the phrase boost (0.08), and 801 tokens
  // gives a penalty of 1/800.
  EXPECT_EQ(bits(b.total_score), bits(0x1.50a3d6p-2f));
  EXPECT_NE(bits(b.total_score), bits(0x1.50a3d8p-2f));
}

// A NaN or negative-infinite total makes ranking_score fall back to the similarity; a finite total
// is returned as is.
TEST(RetrievalScoreTest, RankingScoreFallsBackToSimilarity) {
  ScoreBreakdown b;
  b.similarity = 0.4f;
  b.total_score = 0.7f;
  EXPECT_EQ(ranking_score(b), 0.7f);
  b.total_score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ranking_score(b), 0.4f);
  b.total_score = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(ranking_score(b), 0.4f);
}

}  // namespace
}  // namespace kelvane::retrieval
