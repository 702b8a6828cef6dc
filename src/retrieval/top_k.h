#pragma once
// The ranked chunks of a query, chosen from the scores of every candidate: the highest scores
// first, equal scores in candidate order, as a stable sort would give them.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::retrieval {

struct RankedChunk {
  std::string chunk_id;
  float score = 0.0f;
  std::uint64_t rank = 0;

  bool operator==(const RankedChunk&) const = default;
};

// The best top_k of the scored candidates (ids[i] scored scores[i]) as ranked chunks, ranks
// from 1.
std::vector<RankedChunk> best_ranked(const std::vector<float>& scores,
                                     const std::vector<const std::string*>& ids,
                                     std::uint64_t top_k);

}  // namespace kelvane::retrieval
