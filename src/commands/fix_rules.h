#pragma once
// The decision logic of the fix command: the dominant document of a run, the smaller-chunk step,
// and the seven advice rules tried in order (the first that applies wins). Pure functions over
// the summary, the chunk statistics and the configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "diagnostics/diagnostics.h"
#include "report/fix.h"

namespace kelvane::commands {

struct DominantDoc {
  std::string doc_id;
  float rate = 0.0f;  // top-1 count / max(queries, 1)
};

// The top-1 row with the largest count (equal counts: the smaller id in byte order wins); none
// when the summary has no top-1 rows.
std::optional<DominantDoc> dominant_document(const diagnostics::SimSummary& summary);

// small_chunks / chunks in 32-bit floats; 0 without chunks.
float small_chunk_ratio(const diagnostics::ChunkStats& stats);

// chunk_size × factor in 32-bit floats, rounded half away from zero; negative gives 0, beyond
// the 64-bit range gives its maximum.
std::uint64_t scaled_size(std::uint64_t chunk_size, float factor);

// The "make chunks smaller" fix: `template_text` (two {} for the old and new size) with the new
// size kept between chunk_overlap + 1 and chunk_size - 1, or the near-minimum advice when the
// overlap leaves no room.
std::string smaller_size_fix(const config::Config& config, float factor,
                             std::string_view template_text);

struct FixInputs {
  const diagnostics::SimSummary& summary;
  const diagnostics::ChunkStats& stats;
  std::uint64_t expectation_failures = 0;
  const config::Config& config;
  const std::filesystem::path& docs;
  const std::filesystem::path& queries;
};

// The advice: the winning rule's issue, causes and first fix, the rerun line and the signals.
report::FixAdvice advise_fix(const FixInputs& in);

}  // namespace kelvane::commands
