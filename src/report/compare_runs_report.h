#pragma once
// The output of compare-runs: compare_runs.json (the meta block, then the comparison's fields
// flat in the same object), the summary text and the table text.

#include <string>

#include "compare_runs/compare_runs.h"
#include "options.h"
#include "report/artifacts.h"
#include "util/error.h"

namespace kelvane::report {

// The record written to compare_runs.json; refers to the comparison without copying it.
struct CompareRunsArtifact {
  ReportMeta meta;
  const compare_runs::CompareRunsReport& report;
};

CompareRunsArtifact make_compare_runs_artifact(const compare_runs::CompareRunsReport& report);

// The pretty JSON text of the artifact, without a trailing line feed.
std::string compare_runs_json(const CompareRunsArtifact& artifact);
// The default text report ("Retrieval comparison" ...), every line ended by a line feed.
std::string compare_runs_summary_text(const compare_runs::CompareRunsReport& report);
// The --format table text report, every line ended by a line feed.
std::string compare_runs_table_text(const compare_runs::CompareRunsReport& report);

// Writes compare_runs.json to its destination, then prints the JSON (with --json) or the text
// report in `format`. Fails with the first file-system or output error.
Status render_compare_runs(const compare_runs::CompareRunsReport& report, OutputFormat format,
                           const OutputOptions& output);

}  // namespace kelvane::report
