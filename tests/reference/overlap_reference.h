#pragma once
// The overlap of neighbouring chunks as first written, kept as a yardstick: every word of both
// texts split out by decoding every character, then the longest run of the last words of the
// first that the second starts with, at most 200. The chunk diagnostics tests hold
// diagnostics::seam_overlap, which scans only the words that can take part, to it.

#include <cstdint>
#include <string_view>

namespace kelvane::reference {

std::uint64_t seam_overlap(std::string_view a, std::string_view b);

}  // namespace kelvane::reference
