/*
 * Builds the self-test report from four counts. Each loading check passes on a non-zero count and
 * the expectations check passes on zero failures, and the report is ok only when every check
 * passes.
 */
#include "commands/self_test_checks.h"

#include <algorithm>
#include <string>

namespace kelvane::commands {

report::SelfTestReport build_self_test_report(const SelfTestCounts& counts) {
  report::SelfTestReport report;
  report.documents = counts.documents;
  report.chunks = counts.chunks;
  report.queries = counts.queries;
  // The detail text shows the count behind each check, e.g. chunks=0 for a corpus that produced no
  // chunks.
  report.checks = {
      {"documents_loaded", counts.documents > 0, "documents=" + std::to_string(counts.documents)},
      {"chunks_produced", counts.chunks > 0, "chunks=" + std::to_string(counts.chunks)},
      {"queries_loaded", counts.queries > 0, "queries=" + std::to_string(counts.queries)},
      {"expectations", counts.failed_expectations == 0,
       "failed_expectations=" + std::to_string(counts.failed_expectations)},
  };
  report.ok = std::all_of(report.checks.begin(), report.checks.end(),
                          [](const report::SelfTestCheck& c) { return c.pass; });
  return report;
}

Error self_test_failed_error() { return Error::exit_coded(2, "Fail: self-test checks failed"); }

}  // namespace kelvane::commands
