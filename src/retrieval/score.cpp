// The hybrid chunk score and its terms. All score arithmetic is in 32-bit floats,
// each sum accumulated in index order with every product rounded on its own (the build passes
// -ffp-contract=off so no multiply-add is fused).

#include "retrieval/score.h"

#include <algorithm>
#include <cmath>

#include "util/text.h"

namespace kelvane::retrieval {

namespace {

// The weight and the cap are equal, and the normalized overlap is at most 1, so the keyword boost
// never exceeds 0.15.
constexpr float KEYWORD_BOOST_WEIGHT = 0.15f;
constexpr float KEYWORD_BOOST_CAP = 0.15f;
constexpr float PHRASE_BOOST = 0.08f;
// Up to 800 tokens cost nothing; above that the penalty is (tokens - 800) / 800, capped at 0.3.
constexpr std::uint64_t PENALTY_FREE_TOKENS = 800;
constexpr float PENALTY_BASE = 800.0f;
constexpr float PENALTY_CAP = 0.3f;

float dot_product(const embeddings::Vector& a, const embeddings::Vector& b, std::size_t n) {
  float dot = 0.0f;
  // The sum is accumulated in index order. n must not exceed either vector's size.
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
  }
  return dot;
}

std::uint64_t count_common(const std::unordered_set<std::string>& a,
                           const std::unordered_set<std::string>& b) {
  // The smaller set is walked and the larger one probed; the count is the same either way, but
  // there are fewer lookups.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::uint64_t common = 0;
  for (const std::string& word : small) {
    if (large.contains(word)) {
      ++common;
    }
  }
  return common;
}

// The breakdown from the lowered texts and their keyword sets, without the chunk id: ranking
// needs only the score and should not copy an id per chunk and query.
ScoreBreakdown score_lowered(std::string_view ql, const std::unordered_set<std::string>& q_words,
                             std::string_view cl, const std::unordered_set<std::string>& c_words,
                             const chunker::Chunk& chunk, float similarity) {
  ScoreBreakdown b;
  b.similarity = similarity;
  b.keyword_overlap = count_common(q_words, c_words);
  b.keyword_overlap_norm = keyword_overlap_norm(b.keyword_overlap, q_words.size());
  b.keyword_boost = keyword_boost(b.keyword_overlap_norm);
  // An empty lowered query counts as a phrase match for every chunk.
  b.phrase_match = ql.empty() || cl.find(ql) != std::string_view::npos;
  b.phrase_boost = phrase_boost(b.phrase_match);
  b.token_count = chunk.token_count;
  // The metadata boost is always 0 and does not enter the total.
  b.metadata_boost = 0.0f;
  b.length_penalty = length_penalty(chunk.token_count);
  b.total_score = total_score(similarity, b.keyword_boost, b.phrase_boost, b.length_penalty);
  return b;
}

}  // namespace

float sum_of_squares(const embeddings::Vector& v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum += v[i] * v[i];
  }
  return sum;
}

float cosine_from_sums(float dot, float qq, float cc) {
  // Returning 0 on a zero sum avoids 0/0, and a non-finite quotient also becomes 0. cc * qq can
  // overflow a float where sqrt(cc) * sqrt(qq) does not.
  if (qq == 0.0f || cc == 0.0f) {
    return 0.0f;
  }
  float result = dot / (std::sqrt(cc) * std::sqrt(qq));
  return std::isfinite(result) ? result : 0.0f;
}

// Repeated words collapse, so the overlap counts distinct keywords.
std::unordered_set<std::string> keyword_set(std::string_view lowered) {
  std::unordered_set<std::string> words;
  for_each_keyword(lowered, [&words](std::string_view word) { words.emplace(word); });
  return words;
}

float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk) {
  // Vectors of different lengths are compared over the shorter prefix (3 and 5 components use the
  // first 3); an empty vector gives 0.
  std::size_t n = std::min(query.size(), chunk.size());
  if (n == 0) {
    return 0.0f;
  }
  return cosine_from_sums(dot_product(query, chunk, n), sum_of_squares(query, n),
                          sum_of_squares(chunk, n));
}

ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk, float similarity) {
  std::string ql = util::to_lower(query);
  std::string cl = util::to_lower(chunk.text);
  // Only this public path sets the chunk id; score_lowered leaves it empty.
  ScoreBreakdown b = score_lowered(ql, keyword_set(ql), cl, keyword_set(cl), chunk, similarity);
  b.chunk_id = chunk.id;
  return b;
}

float keyword_overlap_norm(std::uint64_t overlap, std::size_t query_keywords) {
  // The max with 1 keeps a query without keywords from dividing by zero: its overlap is 0, so the
  // result is 0. Two of four keywords give 0.5.
  return static_cast<float>(overlap) / static_cast<float>(std::max<std::size_t>(query_keywords, 1));
}

float keyword_boost(float overlap_norm) {
  // An overlap of 0.5 gives 0.5 * 0.15 = 0.075.
  return std::min(overlap_norm * KEYWORD_BOOST_WEIGHT, KEYWORD_BOOST_CAP);
}

float phrase_boost(bool phrase_match) { return phrase_match ? PHRASE_BOOST : 0.0f; }

float length_penalty(std::uint64_t token_count) {
  if (token_count <= PENALTY_FREE_TOKENS) {
    return 0.0f;
  }
  // 1000 tokens give 200 / 800 = 0.25, and 2000 tokens hit the 0.3 cap.
  return std::min((static_cast<float>(token_count) - PENALTY_BASE) / PENALTY_BASE, PENALTY_CAP);
}

float total_score(float similarity, float keyword_boost, float phrase_boost, float penalty) {
  // The grouping is fixed so that every caller rounds alike: 0.8 + 0.075 + 0.08 - 0.25 = 0.705.
  return ((similarity + keyword_boost) + phrase_boost) - penalty;
}

float ranking_score(const ScoreBreakdown& breakdown) {
  // A non-finite total, from a non-finite input, falls back to the similarity.
  return std::isfinite(breakdown.total_score) ? breakdown.total_score : breakdown.similarity;
}

}  // namespace kelvane::retrieval
