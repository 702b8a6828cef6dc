#pragma once
// The writer of self-test: the report record with its four checks, self_test.json and the short
// PASS/FAIL text report.

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "report/artifacts.h"
#include "util/error.h"

namespace kelvane::report {

struct SelfTestCheck {
  std::string name;
  bool pass = false;
  std::string detail;
};

// The content of self_test.json.
struct SelfTestReport {
  ReportMeta meta{.command = "self-test"};
  bool ok = false;
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  std::uint64_t queries = 0;
  std::vector<SelfTestCheck> checks;
};

// The pretty JSON text of self_test.json.
std::string self_test_to_json(const SelfTestReport& report);
// "Self-test", nine "=", the counts line, one "- PASS|FAIL: name (detail)" line per check.
std::string self_test_text(const SelfTestReport& report);
// Writes self_test.json by the destination rule, then prints the JSON (--json) or the report.
// The outcome of the checks does not matter here.
Status render_self_test(const SelfTestReport& report, const OutputOptions& output);

}  // namespace kelvane::report
