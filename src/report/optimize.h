#pragma once
// The writer of the optimize command: candidate and report records, optimize.json, and the
// "Chunking Optimization" text report with its table of the best candidates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "report/artifacts.h"
#include "util/error.h"

namespace kelvane::report {

// One evaluated (chunk_size, chunk_overlap) pair.
struct OptimizeCandidate {
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_overlap = 0;
  float score = 0.0f;
  float avg_top1_similarity = 0.0f;
  std::uint64_t low_similarity_queries = 0;
  std::uint64_t no_match_queries = 0;
  std::uint64_t expectation_failures = 0;
  float dominant_rate = 0.0f;
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  std::uint64_t large_chunks = 0;
  std::uint64_t small_chunks = 0;
};

struct OptimizeReport {
  std::string queries_file;
  std::uint64_t considered = 0;
  std::uint64_t skipped = 0;
  std::uint64_t top_n = 0;
  std::vector<OptimizeCandidate> candidates;  // in candidate order
  std::optional<OptimizeCandidate> best;      // null in JSON when absent
};

struct OptimizeArtifact {
  ReportMeta meta{.command = "optimize"};
  OptimizeReport optimize;
};

// The pretty JSON text of optimize.json (every candidate, whatever top_n is).
std::string optimize_artifact_to_json(const OptimizeArtifact& artifact);
// The text report: counts, the best candidate and the first top_n candidates as a table.
std::string optimize_text(const OptimizeReport& report);
// Writes optimize.json by the destination rule, then prints the JSON (--json) or the report.
Status render_optimize(const OptimizeReport& report, const OutputOptions& output);

}  // namespace kelvane::report
