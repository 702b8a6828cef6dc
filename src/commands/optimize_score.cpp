/*
 * Turns each grid setting's run into a scored candidate and orders the candidates. score_run
 * gathers the summary, expectation failures, largest top-1 share and off-size chunk counts, and
 * candidate_score folds them into one float. candidate_before ranks candidates by that score in
 * IEEE total order, with the counts and the setting as tie-breaks. plan_grid builds the (size,
 * overlap) pairs to try.
 */
#include "commands/optimize_score.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include "config.h"
#include "diagnostics/diagnostics.h"

namespace kelvane::commands {
namespace {

// Maps the bits of a float onto a signed integer whose ordering is the IEEE total order.
std::int32_t total_order_key(float value) {
  // bit_cast keeps the exact bits, including those of NaN and -0, which ordinary float comparison
  // treats as unordered or equal to +0.
  const auto bits = std::bit_cast<std::int32_t>(value);
  // Negative values order in reverse of their magnitude bits; flipping all bits but the sign
  // puts them below every positive value in the right order.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

float candidate_score(const report::OptimizeCandidate& c, float dominant_threshold) {
  float s = c.avg_top1_similarity * 100.0f;
  const float weak = static_cast<float>(c.low_similarity_queries);
  // weak + weak is the 2·weak of the formula. An average of 0.8 with 3 weak queries and 1 no-match
  // starts near 80, drops to 74, then to 70.
  s = s - (weak + weak);
  s = s + static_cast<float>(c.no_match_queries) * -4.0f;
  s = s + static_cast<float>(c.expectation_failures) * -5.0f;
  float size_penalty = 0.0f;
  // A run with no chunks gets no size penalty instead of a division by zero; 20 off-size chunks
  // out of 200 cost 1 point.
  if (c.chunks != 0) {
    const float off_size = static_cast<float>(c.large_chunks + c.small_chunks);
    size_penalty = (off_size / static_cast<float>(c.chunks)) * 10.0f;
  }
  s = s - size_penalty;
  float dominance_penalty = 0.0f;
  // Only the share above the threshold is penalised: a rate of 0.6 against a threshold of 0.5
  // costs 4 points.
  if (dominant_threshold < c.dominant_rate) {
    dominance_penalty = (c.dominant_rate - dominant_threshold) * 40.0f;
  }
  s = s - dominance_penalty;
  return s;
}

report::OptimizeCandidate score_run(std::uint64_t size, std::uint64_t overlap,
                                    const loader::Corpus& corpus,
                                    const std::vector<retrieval::RetrievalResult>& results,
                                    const std::vector<retrieval::QuerySpec>& queries,
                                    const config::Config& config) {
  const diagnostics::SimSummary summary =
      diagnostics::summarize_results(results, config.low_sim_threshold, config.no_match_threshold);
  report::OptimizeCandidate c;
  c.chunk_size = size;
  c.chunk_overlap = overlap;
  c.avg_top1_similarity = summary.avg_top1_similarity;
  c.low_similarity_queries = summary.low_similarity_queries;
  c.no_match_queries = summary.no_match_queries;
  c.expectation_failures = retrieval::count_expectation_failures(results, queries, config.top_k);
  c.dominant_rate = diagnostics::max_top1_share(results).value_or(0.0f);
  c.documents = corpus.documents.size();
  c.chunks = corpus.chunks.size();
  // The two counts of the chunk statistics the score takes, as analyze_chunks counts them; its
  // findings, the costly part, would be dropped.
  c.large_chunks = diagnostics::chunks_above_max_tokens(corpus.chunks, config).size();
  c.small_chunks = diagnostics::chunks_below_min_tokens(corpus.chunks, config).size();
  c.score = candidate_score(c, config.dominant_threshold);
  return c;
}

bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

bool candidate_before(const report::OptimizeCandidate& a, const report::OptimizeCandidate& b) {
  const std::int32_t ka = total_order_key(a.score);
  const std::int32_t kb = total_order_key(b.score);
  if (ka != kb) {
    return ka > kb;  // higher score first
  }
  // Equal score bits fall back to fewer failures, no-match and weak queries, then to the smaller
  // setting, so distinct settings never compare equal.
  return std::tie(a.expectation_failures, a.no_match_queries, a.low_similarity_queries,
                  a.chunk_size, a.chunk_overlap) <
         std::tie(b.expectation_failures, b.no_match_queries, b.low_similarity_queries,
                  b.chunk_size, b.chunk_overlap);
}

void sort_candidates(std::vector<report::OptimizeCandidate>& candidates) {
  // stable_sort keeps input order only for candidates equal in every key, such as a repeated
  // setting.
  std::stable_sort(candidates.begin(), candidates.end(), candidate_before);
}

std::vector<std::uint64_t> sorted_unique(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Grid plan_grid(const std::vector<std::uint64_t>& sizes,
               const std::vector<std::uint64_t>& overlaps) {
  Grid grid;
  const auto sorted_sizes = sorted_unique(sizes);
  const auto sorted_overlaps = sorted_unique(overlaps);
  for (const std::uint64_t size : sorted_sizes) {
    for (const std::uint64_t overlap : sorted_overlaps) {
      // Such pairs are not run, only counted. Sizes {200, 100} with overlaps {50, 150} give (100,
      // 50), (200, 50) and (200, 150), with one skip.
      if (overlap >= size) {
        ++grid.skipped;
      } else {
        grid.pairs.emplace_back(size, overlap);
      }
    }
  }
  return grid;
}

}  // namespace kelvane::commands
