#pragma once
// The arithmetic and ordering of optimize: the candidate score (32-bit floats, a fixed order of
// operations), the candidate of a run, the candidate order, and the grid of (size, overlap)
// pairs. Pure functions.

#include <cstdint>
#include <utility>
#include <vector>

#include "loader/corpus.h"
#include "report/optimize.h"
#include "retrieval/run.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::commands {

// 100·avg − 2·weak − 4·no-match − 5·failures − 10·(large + small)/chunks
// − 40·max(0, dominant_rate − dominant_threshold), evaluated step by step in 32-bit floats.
float candidate_score(const report::OptimizeCandidate& candidate, float dominant_threshold);

// The candidate of one pair's run: the summary of its results, its expectation failures and
// dominant share, the large and small chunk counts of analyze_chunks's statistics under
// `config` (the pair's configuration), and the score.
report::OptimizeCandidate score_run(std::uint64_t size, std::uint64_t overlap,
                                    const loader::Corpus& corpus,
                                    const std::vector<retrieval::RetrievalResult>& results,
                                    const std::vector<retrieval::QuerySpec>& queries,
                                    const config::Config& config);

// The IEEE total order on 32-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool total_order_less(float a, float b);

// Candidate order: score descending (total order), then expectation failures, no-match and
// weak queries ascending, then chunk size and chunk overlap ascending.
bool candidate_before(const report::OptimizeCandidate& a, const report::OptimizeCandidate& b);
// Stable sort into candidate order.
void sort_candidates(std::vector<report::OptimizeCandidate>& candidates);

// Sorted ascending, repeats removed.
std::vector<std::uint64_t> sorted_unique(std::vector<std::uint64_t> values);

struct Grid {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (size, overlap), evaluation order
  std::uint64_t skipped = 0;  // pairs whose overlap is not below the size
};
// Every size in ascending order, every overlap in ascending order within it; both lists are
// sorted and de-duplicated first.
Grid plan_grid(const std::vector<std::uint64_t>& sizes, const std::vector<std::uint64_t>& overlaps);

}  // namespace kelvane::commands
