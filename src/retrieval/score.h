#pragma once
// The hybrid score of one chunk for one query: cosine similarity, keyword overlap, phrase match
// and length penalty, with the breakdown the explain reports show. All arithmetic is in 32-bit
// floats, each sum in index order with every product rounded on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "chunker.h"
#include "embeddings/embedder.h"

namespace kelvane::retrieval {

struct ScoreBreakdown {
  std::string chunk_id;
  float similarity = 0.0f;
  std::uint64_t keyword_overlap = 0;
  float keyword_overlap_norm = 0.0f;
  float keyword_boost = 0.0f;
  bool phrase_match = false;
  float phrase_boost = 0.0f;
  std::uint64_t token_count = 0;
  float metadata_boost = 0.0f;
  float length_penalty = 0.0f;
  float total_score = 0.0f;
};

// Whether `c` is an ASCII letter or digit, the characters of a keyword.
inline bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Calls f(keyword) for every run of two or more ASCII letters or digits, in text order: the one
// keyword scan of score_chunk and of the ranking index.
template <typename F>
void for_each_keyword(std::string_view text, F&& f) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_keyword_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && is_keyword_char(text[i])) {
      ++i;
    }
    if (i - start >= 2) {
      f(text.substr(start, i - start));
    }
  }
}
// The keywords of an already lower-cased text, as a set.
std::unordered_set<std::string> keyword_set(std::string_view lowered);
// The sum of v[i] * v[i] over the first n components, in index order.
float sum_of_squares(const embeddings::Vector& v, std::size_t n);
// dot / (sqrt(cc) * sqrt(qq)); 0 when either sum is 0 or the result is not finite.
float cosine_from_sums(float dot, float qq, float cc);
float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk);
ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk, float similarity);
// total_score when finite, else the similarity.
float ranking_score(const ScoreBreakdown& breakdown);
// The terms of the score, shared by score_chunk and the ranking index so both compute alike.
float keyword_overlap_norm(std::uint64_t overlap, std::size_t query_keywords);
float keyword_boost(float overlap_norm);
float phrase_boost(bool phrase_match);
float length_penalty(std::uint64_t token_count);
// ((similarity + keyword boost) + phrase boost) - length penalty, in 32-bit floats.
float total_score(float similarity, float keyword_boost, float phrase_boost, float penalty);

}  // namespace kelvane::retrieval
