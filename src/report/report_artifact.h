#pragma once
// The shared report record of chunks, coverage, readiness and simulate (ReportArtifact), its
// configuration block, its JSON text and its destination, and the JSON writers of the records it
// carries, which other reports reuse.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "options.h"
#include "report/artifacts.h"
#include "report/simulation.h"
#include "retrieval/run.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::report {

// The configuration block of the coverage, readiness and simulate artifacts.
struct ReportConfig {
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_overlap = 0;
  std::uint64_t min_tokens = 0;
  std::uint64_t max_tokens = 0;
  std::uint64_t top_k = 0;
  float dominant_threshold = 0.0f;
  float low_sim_threshold = 0.0f;
  float no_match_threshold = 0.0f;
  std::string embedder;  // the debug text of the embedder setting
  std::uint64_t seed = 0;
};

// The block of the effective configuration.
ReportConfig report_config(const config::Config& config);

// The record of one report. Findings, retrieval results and coverage figures are borrowed from
// the caller (they must outlive the record); everything else is owned. Optional members that are
// absent and an empty `retrievals` are left out of the JSON.
struct ReportArtifact {
  ReportMeta meta;
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  std::optional<std::uint64_t> passes;
  std::optional<std::uint64_t> fails;
  std::span<const diagnostics::Finding> findings;
  std::span<const retrieval::RetrievalResult> retrievals;
  std::optional<std::vector<ExpectationRow>> expectations;
  const diagnostics::CoverageStats* coverage = nullptr;
  std::optional<diagnostics::ChunkStats> chunk_stats;
  std::optional<diagnostics::SimSummary> sim_summary;
  std::optional<ReportConfig> config;
};

// The pretty JSON text of the record, keys in declaration order, no line feed at the end.
std::string report_artifact_to_json(const ReportArtifact& artifact);

// Writes the record to --json-out, else to <artifacts_dir>/<file_name>, else nowhere. Errors are
// the bare file-system errors.
Status write_report_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                             const std::optional<std::filesystem::path>& json_out,
                             std::string_view file_name, const ReportArtifact& artifact);

// The common tail of the four writers: the artifact to its destination, then the JSON (with
// --json) or `text` on standard output. Nothing is printed when the write fails.
Status emit_report(const ReportArtifact& artifact, std::string_view file_name,
                   const OutputOptions& output, const std::string& text);

// JSON writers of the shared records; each writes one value at the writer's current position.
void write_finding(util::JsonWriter& w, const diagnostics::Finding& finding);
void write_findings(util::JsonWriter& w, std::span<const diagnostics::Finding> findings);
void write_chunk_stats(util::JsonWriter& w, const diagnostics::ChunkStats& stats);
void write_doc_freq(util::JsonWriter& w, const diagnostics::DocFreq& freq);
void write_sim_summary(util::JsonWriter& w, const diagnostics::SimSummary& summary);
void write_ranked_chunk(util::JsonWriter& w, const retrieval::RankedChunk& chunk);
void write_retrieval_result(util::JsonWriter& w, const retrieval::RetrievalResult& result);
void write_coverage_stats(util::JsonWriter& w, const diagnostics::CoverageStats& stats);
void write_doc_rank(util::JsonWriter& w, const DocRank& doc_rank);
void write_expectation_row(util::JsonWriter& w, const ExpectationRow& row);
void write_report_config(util::JsonWriter& w, const ReportConfig& config);

}  // namespace kelvane::report
