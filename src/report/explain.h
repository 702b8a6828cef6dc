#pragma once
// The writers of explain and compare-query: the JSON artifacts explain.json and compare.json,
// the two text reports, and render_explain / render_compare_query, which write the artifact, then
// the HTML page, then print the text report, stopping at the first failure.

#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "report/artifacts.h"
#include "retrieval/run.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace kelvane::report {

// The content of explain.json (command "explain") and compare.json (command "compare-query").
struct ExplainArtifact {
  ReportMeta meta{.command = "explain"};
  std::string query;
  retrieval::ExplainReport report;
};

struct CompareArtifact {
  ReportMeta meta{.command = "compare-query"};
  std::string query;
  retrieval::ExplainReport report;  // at most five hits
};

// The JSON values of the retrieval explanation records, keys in declaration order.
void write_score_breakdown(util::JsonWriter& w, const retrieval::ScoreBreakdown& breakdown);
void write_explained_hit(util::JsonWriter& w, const retrieval::ExplainedHit& hit);
void write_explain_report(util::JsonWriter& w, const retrieval::ExplainReport& report);

// The pretty JSON text of an artifact.
std::string explain_artifact_to_json(const ExplainArtifact& artifact);
std::string compare_artifact_to_json(const CompareArtifact& artifact);

// The text reports: title block, the raw query, then a block of lines per hit. explain shows
// the breakdown's total score, compare-query the ranking score.
std::string explain_text(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits);
std::string compare_text(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits);

// explain.json, explain.html, then the text report; the first failure is returned unchanged.
Status render_explain(const std::string& query, const retrieval::ExplainReport& report,
                      const OutputOptions& output);
// compare.json, compare.html, then the text report, for the kept hits.
Status render_compare_query(const std::string& query,
                            const std::vector<retrieval::ExplainedHit>& hits,
                            const OutputOptions& output);

}  // namespace kelvane::report
