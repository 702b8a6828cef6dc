// Choosing the best scored chunks: the first top_k of a stable sort by score, highest first,
// without sorting every score.

#include "retrieval/top_k.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kelvane::retrieval {
namespace {

std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

struct Candidate {
  std::int32_t key;
  std::uint32_t position;
};

// Candidate a before b: the higher score first, equal scores in candidate order.
bool candidate_before(const Candidate& a, const Candidate& b) {
  return a.key != b.key ? a.key > b.key : a.position < b.position;
}

// The first top_k positions of a stable sort by score, highest first. Small top_k keeps a
// sorted list of the best seen so far: candidates come in position order, so a newcomer only
// enters when it scores strictly above the last kept one.
std::vector<Candidate> select_top(const std::vector<float>& scores, std::size_t keep) {
  std::vector<Candidate> best;
  if (keep == 0) {
    return best;
  }
  constexpr std::size_t SMALL_KEEP = 64;
  if (keep > SMALL_KEEP) {
    best.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      best.push_back({total_order_key(scores[i]), static_cast<std::uint32_t>(i)});
    }
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(),
                      candidate_before);
    best.resize(keep);
    return best;
  }
  best.reserve(keep + 1);
  // Once the list is full, a score below the last kept one (as a number) is below it in the
  // total order too: eight scores at a time are compared with it, and looked at one by one only
  // when one of them is not below (or is NaN).
  float floor = -std::numeric_limits<float>::infinity();
  auto consider = [&](std::size_t i) {
    std::int32_t key = total_order_key(scores[i]);
    if (best.size() == keep && key <= best.back().key) {
      return;
    }
    Candidate c{key, static_cast<std::uint32_t>(i)};
    auto at = std::upper_bound(best.begin(), best.end(), c, candidate_before);
    best.insert(at, c);
    if (best.size() > keep) {
      best.pop_back();
    }
    if (best.size() == keep) {
      floor = scores[best.back().position];
    }
  };
  const std::size_t n = scores.size();
  const float* s = scores.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned any = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      any |= static_cast<unsigned>(!(s[i + k] < floor));
    }
    if (any != 0) {
      for (std::size_t k = 0; k < 8; ++k) {
        consider(i + k);
      }
    }
  }
  for (; i < n; ++i) {
    consider(i);
  }
  return best;
}

}  // namespace

std::vector<RankedChunk> best_ranked(const std::vector<float>& scores,
                                     const std::vector<const std::string*>& ids,
                                     std::uint64_t top_k) {
  auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scores.size()));
  std::vector<Candidate> best = select_top(scores, keep);
  std::vector<RankedChunk> ranked;
  ranked.reserve(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) {
    ranked.push_back({*ids[best[i].position], scores[best[i].position], i + 1});
  }
  return ranked;
}

}  // namespace kelvane::retrieval
