#pragma once
// The chunker's document pass as first written, kept as a yardstick: every piece counted where
// it is added, and the carried-over lines found by overlap_tail and counted again. The chunker
// tests hold chunker::chunk_document, which counts each piece once and carries the counts, to
// the same chunks.

#include <cstdint>
#include <vector>

#include "chunker.h"

namespace kelvane::reference {

std::vector<chunker::Chunk> chunk_document(const loader::Document& document,
                                           const config::Config& config, std::uint64_t& counter);

}  // namespace kelvane::reference
