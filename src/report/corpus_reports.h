#pragma once
// The report writers of chunks, coverage and readiness: each builds its ReportArtifact, writes it
// to its destination (chunks.json, coverage.json, readiness.json), then prints the JSON (with
// --json) or its text report. A write failure is the bare file-system error, before any output.

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"
#include "options.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::report {

struct ReportArtifact;

// The text reports of the three commands, from their built artifacts.
std::string chunks_text(const ReportArtifact& artifact, const config::Config& config);
std::string coverage_text(const ReportArtifact& artifact, const config::Config& config);
std::string readiness_text(const ReportArtifact& artifact, const config::Config& config);

Status render_chunks(const loader::Corpus& corpus,
                     const std::vector<diagnostics::Finding>& findings,
                     const diagnostics::ChunkStats& stats, const config::Config& config,
                     const OutputOptions& output);
// Without coverage figures (no queries file) the report is the topic coverage report.
Status render_coverage(const loader::Corpus& corpus,
                       const std::vector<diagnostics::Finding>& findings,
                       const std::optional<diagnostics::CoverageStats>& coverage,
                       const config::Config& config, const OutputOptions& output);
// The summary and the coverage figures exist only when queries were run.
Status render_readiness(const loader::Corpus& corpus,
                        const std::vector<diagnostics::Finding>& findings,
                        const diagnostics::ChunkStats& stats,
                        const std::optional<diagnostics::SimSummary>& summary,
                        const std::optional<diagnostics::CoverageStats>& coverage,
                        const config::Config& config, const OutputOptions& output);

}  // namespace kelvane::report
