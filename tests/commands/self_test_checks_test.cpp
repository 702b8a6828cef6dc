/*
 * Checks build_self_test_report, which turns four counts into four named pass/fail checks and an
 * overall ok flag, together with the text and JSON forms of that report. The text report shows the
 * order of the counts: documents, chunks, queries, failed expectations.
 */
#include "commands/self_test_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "report/self_test.h"

namespace kelvane::commands {
namespace {

// chunks_produced fails on zero chunks, queries_loaded fails on zero queries, and expectations
// fails on any failed expectation. ok is false whenever a check fails. In the no-chunks case two
// checks fail at once, so one failure does not stop the other checks from being evaluated.
TEST(SelfTestTest, ChecksAndOk) {
  struct Case {
    const char* name;
    SelfTestCounts counts;
    bool ok;
    bool passes[4];
  } cases[] = {
      {"all pass", {2, 5, 3, 0}, true, {true, true, true, true}},
      {"an expectation misses", {2, 5, 3, 1}, false, {true, true, true, false}},
      {"no queries", {2, 5, 0, 0}, false, {true, true, false, true}},
      {"no chunks", {1, 0, 3, 3}, false, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = build_self_test_report(c.counts);
    EXPECT_EQ(report.ok, c.ok);
    ASSERT_EQ(report.checks.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(report.checks[i].pass, c.passes[i]) << report.checks[i].name;
    }
  }
}

// Each check line carries its detail as name=value, while the header line repeats the first three
// counts.
TEST(SelfTestTest, TextReport) {
  const auto report = build_self_test_report({2, 42, 3, 1});
  EXPECT_EQ(report::self_test_text(report),
            "Self-test\n"
            "=========\n"
            "Documents: 2 | Chunks: 42 | Queries: 3\n"
            "- PASS: documents_loaded (documents=2)\n"
            "- PASS: chunks_produced (chunks=42)\n"
            "- PASS: queries_loaded (queries=3)\n"
            "- FAIL: expectations (failed_expectations=1)\n");
}

// The chunk count is zero, so ok is false even though three of the four checks pass. The checks
// keep the same order in JSON as in text.
TEST(SelfTestTest, Json) {
  const auto report = build_self_test_report({2, 0, 3, 0});
  const std::string json = report::self_test_to_json(report);
  EXPECT_EQ(json, R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "self-test"
  },
  "ok": false,
  "documents": 2,
  "chunks": 0,
  "queries": 3,
  "checks": [
    {
      "name": "documents_loaded",
      "pass": true,
      "detail": "documents=2"
    },
    {
      "name": "chunks_produced",
      "pass": false,
      "detail": "chunks=0"
    },
    {
      "name": "queries_loaded",
      "pass": true,
      "detail": "queries=3"
    },
    {
      "name": "expectations",
      "pass": true,
      "detail": "failed_expectations=0"
    }
  ]
})");
}

// A failed self-test exits with 2, apart from the 3 that the compare gates use.
TEST(SelfTestTest, FailedErrorExitsTwo) {
  const Error e = self_test_failed_error();
  EXPECT_EQ(e.message(), "Fail: self-test checks failed");
  EXPECT_EQ(e.exit_code(), 2);
}

}  // namespace
}  // namespace kelvane::commands
