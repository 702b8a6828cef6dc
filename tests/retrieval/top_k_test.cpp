// Choosing the best scores: always the first top_k of a stable sort, highest first, whatever the
// scores are, negative ones included.

#include "retrieval/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace kelvane::retrieval {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// The literal rule: a stable sort of every candidate by score, highest first, then the cut.
std::vector<RankedChunk> stable_sort_cut(const std::vector<float>& scores,
                                         const std::vector<const std::string*>& ids,
                                         std::uint64_t top_k) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<RankedChunk> out;
  for (std::size_t i = 0; i < order.size() && i < top_k; ++i) {
    out.push_back({*ids[order[i]], scores[order[i]], i + 1});
  }
  return out;
}

TEST(RetrievalTopKTest, BestScoresWhateverTheirSign) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::uint64_t top_k;
  };
  // Eight and more candidates take the path that compares eight scores at a time with the
  // lowest kept one; before anything is kept, no score may be passed over, however low.
  const Case cases[] = {
      {"eight all below zero", {-0.3f, -0.5f, -0.2f, -0.9f, -0.4f, -0.1f, -0.7f, -0.6f}, 5},
      {"seventeen all below zero, ties",
       {-1, -2, -1, -3, -2, -1, -4, -5, -1, -2, -3, -6, -1, -2, -7, -1, -8},
       5},
      {"minus infinity", {-INF, -INF, -INF, -INF, -INF, -INF, -INF, -INF, -INF}, 3},
      {"mixed signs", {-0.5f, 0.25f, -0.1f, 0.0f, -0.05f, 0.75f, -2.0f, 0.25f, -0.3f, 0.1f}, 4},
      {"fewer than top_k", {-1, -2, -3}, 5},
      {"every candidate kept", {-0.2f, -0.1f, -0.4f, -0.3f, -0.5f, -0.6f, -0.7f, -0.8f}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      names.push_back("d" + std::to_string(i) + "#" + std::to_string(i));
    }
    std::vector<const std::string*> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
      ids.push_back(&name);
    }
    const auto ranked = best_ranked(c.scores, ids, c.top_k);
    EXPECT_EQ(ranked.size(), std::min<std::size_t>(c.top_k, c.scores.size()));
    EXPECT_EQ(ranked, stable_sort_cut(c.scores, ids, c.top_k));
  }
}

}  // namespace
}  // namespace kelvane::retrieval
