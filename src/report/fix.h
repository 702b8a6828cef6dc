#pragma once
// The writer of the fix command: the advice record, fix.json, and the "Retrieval Fix Advisor"
// text report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "report/artifacts.h"
#include "util/error.h"

namespace kelvane::report {

struct FixAdvice {
  std::string issue;
  std::vector<std::string> likely_causes;
  std::string first_fix;
  std::string rerun;
  float avg_top1_similarity = 0.0f;
  std::uint64_t low_similarity_queries = 0;  // includes the no-match queries
  std::uint64_t no_match_queries = 0;
  std::uint64_t expectation_failures = 0;
  std::optional<std::string> dominant_doc;  // null in JSON when absent
  float dominant_rate = 0.0f;
};

struct FixArtifact {
  ReportMeta meta{.command = "fix"};
  FixAdvice fix;
};

// The pretty JSON text of fix.json.
std::string fix_artifact_to_json(const FixArtifact& artifact);
// The text report, ending with the Signals line.
std::string fix_text(const FixAdvice& advice);
// Writes fix.json by the destination rule, then prints the JSON (--json) or the text report.
Status render_fix(const FixAdvice& advice, const OutputOptions& output);

}  // namespace kelvane::report
