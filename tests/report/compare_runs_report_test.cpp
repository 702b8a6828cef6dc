/*
 * Pins the compare-runs report for fixed pairs of run summaries: the JSON artifact, the summary
 * text and the table text, each compared as a whole string, then where render_compare_runs sends
 * them. Summaries are built with run() and compared with compare_summaries, so every expected
 * figure traces back to the counts passed in. The render tests capture standard output and look at
 * files in a temporary directory, including a write that fails.
 */
#include "report/compare_runs_report.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace kelvane::report {
namespace {

using compare_runs::CompareRunsReport;
using compare_runs::DocFreq;
using compare_runs::RunSummary;
using kelvane::testing::TempDir;

// Arguments in order: top-1 document counts, query count, weak count, no-match count, average
// top-1 similarity.
RunSummary run(std::vector<DocFreq> freq, std::uint64_t queries, std::uint64_t weak,
               std::uint64_t no_match, float avg) {
  RunSummary s;
  s.top1_freq = std::move(freq);
  s.queries = queries;
  s.weak = weak;
  s.no_match = no_match;
  s.avg_top1_similarity = avg;
  return s;
}

// Rows b (1, 3, +2), c (0, 3, +3), a (2, 0, -2); differing query counts; two metrics improved
// and two regressed.
CompareRunsReport mixed_report() {
  // The dominant rate rises from 2/6 (a) to 3/8 (b, tied with c), and no-matches rise from 1 to 2:
  // the regressions. Similarity rising from 0.5 to 0.625 and weak matches falling from 2 to 1 are
  // the improvements.
  return compare_runs::compare_summaries(run({{"a", 2}, {"b", 1}}, 6, 2, 1, 0.5f),
                                         run({{"b", 3}, {"c", 3}}, 8, 1, 2, 0.625f));
}

// An empty baseline against a run whose dominant document holds one query in eight.
CompareRunsReport empty_baseline_report() {
  // Only the dominant rate moves, from 0 to 1/8 = 0.125, so one regression and no improvement give
  // REGRESSED.
  return compare_runs::compare_summaries(run({}, 8, 0, 0, 0.0f), run({{"b", 1}}, 8, 0, 0, 0.0f));
}

TEST(CompareRunsReportTest, JsonArtifact) {
  const CompareRunsReport report = mixed_report();
  // 0.33333334 is the float 2/6 with enough digits to read back the same float. The mismatch flag
  // is true because 6 differs from 8. The rows stay in the order b, c, a, sorted neither by delta
  // nor by id.
  EXPECT_EQ(compare_runs_json(make_compare_runs_artifact(report)), R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "compare-runs"
  },
  "queries_before": 6,
  "queries_after": 8,
  "query_count_mismatch": true,
  "avg_top1_similarity_before": 0.5,
  "avg_top1_similarity_after": 0.625,
  "weak_before": 2,
  "weak_after": 1,
  "no_match_before": 1,
  "no_match_after": 2,
  "top1_dominant_doc_before": "a",
  "top1_dominant_rate_before": 0.33333334,
  "top1_dominant_doc_after": "b",
  "top1_dominant_rate_after": 0.375,
  "top1_docs": [
    {
      "doc_id": "b",
      "before": 1,
      "after": 3,
      "delta": 2
    },
    {
      "doc_id": "c",
      "before": 0,
      "after": 3,
      "delta": 3
    },
    {
      "doc_id": "a",
      "before": 2,
      "after": 0,
      "delta": -2
    }
  ],
  "verdict": "NEUTRAL",
  "improved_metrics": [
    "avg_top1_similarity",
    "weak_matches"
  ],
  "regressed_metrics": [
    "no_matches",
    "top1_dominant_rate"
  ]
})");
}

TEST(CompareRunsReportTest, JsonArtifactOfEmptyRuns) {
  // Default summaries give zero counts, null dominant documents, 0.0 floats and empty arrays; with
  // no metric moved the verdict is NEUTRAL.
  const CompareRunsReport report = compare_runs::compare_summaries(RunSummary{}, RunSummary{});
  EXPECT_EQ(compare_runs_json(make_compare_runs_artifact(report)), R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "compare-runs"
  },
  "queries_before": 0,
  "queries_after": 0,
  "query_count_mismatch": false,
  "avg_top1_similarity_before": 0.0,
  "avg_top1_similarity_after": 0.0,
  "weak_before": 0,
  "weak_after": 0,
  "no_match_before": 0,
  "no_match_after": 0,
  "top1_dominant_doc_before": null,
  "top1_dominant_rate_before": 0.0,
  "top1_dominant_doc_after": null,
  "top1_dominant_rate_after": 0.0,
  "top1_docs": [],
  "verdict": "NEUTRAL",
  "improved_metrics": [],
  "regressed_metrics": []
})");
}

TEST(CompareRunsReportTest, SummaryText) {
  // Percentages round to whole numbers: 2/6 prints 33% and 3/8 = 37.5% prints 38%.
  EXPECT_EQ(compare_runs_summary_text(mixed_report()),
            "Retrieval comparison\n"
            "====================\n"
            "\n"
            "Verdict: NEUTRAL\n"
            "Queries: before 6 | after 8\n"
            "WARNING: query count mismatch; comparisons may be misleading (before 6 vs after 8)\n"
            "Avg top-1 similarity: before 0.500 | after 0.625\n"
            "Weak matches: before 2 | after 1\n"
            "No matches: before 1 | after 2\n"
            "Top-1 dominant: before a (33%) | after b (38%)\n"
            "Improved metrics: avg_top1_similarity, weak_matches\n"
            "Regressed metrics: no_matches, top1_dominant_rate\n"
            "\n"
            "Top-1 documents (counts):\n"
            "- b: 1 -> 3 (\u0394 2)\n"
            "- c: 0 -> 3 (\u0394 3)\n"
            "- a: 2 -> 0 (\u0394 -2)\n");
  // No mismatch line, no metric lines; an exact 12.5 percent prints as 12.
  EXPECT_EQ(compare_runs_summary_text(empty_baseline_report()),
            "Retrieval comparison\n"
            "====================\n"
            "\n"
            "Verdict: REGRESSED\n"
            "Queries: before 8 | after 8\n"
            "Avg top-1 similarity: before 0.000 | after 0.000\n"
            "Weak matches: before 0 | after 0\n"
            "No matches: before 0 | after 0\n"
            "Top-1 dominant: before <none> (0%) | after b (12%)\n"
            "Regressed metrics: top1_dominant_rate\n"
            "\n"
            "Top-1 documents (counts):\n"
            "- b: 0 -> 1 (\u0394 1)\n");
}

TEST(CompareRunsReportTest, TableText) {
  // Deltas carry a sign: floats to three places (0.375 - 0.3333 = 0.0417 prints +0.042), counts as
  // integers (2 to 1 prints -1).
  EXPECT_EQ(compare_runs_table_text(mixed_report()),
            "Verdict: NEUTRAL\n"
            "WARNING: query count mismatch (before 6 vs after 8)\n"
            "Metric                     Before   After   Delta\n"
            "-------------------------------------------------\n"
            "Avg top-1 similarity       0.500   0.625   +0.125\n"
            "Weak matches                    2       1   -1\n"
            "No matches                      1       2   +1\n"
            "Top-1 dominant rate        0.333   0.375   +0.042\n"
            "\n"
            "Top-1 document deltas:\n"
            "b                             1 -> 3      (+2)\n"
            "c                             0 -> 3      (+3)\n"
            "a                             2 -> 0      (-2)\n");
}

TEST(CompareRunsReportTest, TableTextWidthsAndSigns) {
  // Unchanged figures show +0.000 and +0; a long id is written whole; widths count characters.
  const RunSummary same = run({{"a-very-long-document-identifier", 1234567}, {"\u00e9t\u00e9", 5}},
                              2000000, 3, 3, 0.25f);
  // Both sides hold 1234567 / 2000000 = 0.617. The 31-character id overruns its column and is
  // followed by one space.
  EXPECT_EQ(compare_runs_table_text(compare_runs::compare_summaries(same, same)),
            "Verdict: NEUTRAL\n"
            "Metric                     Before   After   Delta\n"
            "-------------------------------------------------\n"
            "Avg top-1 similarity       0.250   0.250   +0.000\n"
            "Weak matches                    3       3   +0\n"
            "No matches                      3       3   +0\n"
            "Top-1 dominant rate        0.617   0.617   +0.000\n"
            "\n"
            "Top-1 document deltas:\n"
            "a-very-long-document-identifier 1234567 -> 1234567 (+0)\n"
            "\u00e9t\u00e9                           5 -> 5      (+0)\n");
}

// The Status goes out through the reference because the return value carries the captured standard
// output.
std::string capture_render(const CompareRunsReport& report, OutputFormat format,
                           const OutputOptions& output, Status& status) {
  ::testing::internal::CaptureStdout();
  status = render_compare_runs(report, format, output);
  return ::testing::internal::GetCapturedStdout();
}

TEST(CompareRunsReportTest, RenderDestinations) {
  TempDir dir;
  const CompareRunsReport report = mixed_report();
  const std::string json = compare_runs_json(make_compare_runs_artifact(report));
  Status status;

  OutputOptions both;
  both.artifacts_dir = dir / "artifacts";
  both.json_out = dir / "a/b/out.json";
  // With json_out set, stdout gets the summary and json_out gets the JSON, its missing parents a/b
  // created; the artifacts directory gets nothing.
  EXPECT_EQ(capture_render(report, OutputFormat::Summary, both, status),
            compare_runs_summary_text(report));
  ASSERT_TRUE(status);
  EXPECT_EQ(kelvane::testing::read_file(dir / "a/b/out.json"), json);
  EXPECT_FALSE(std::filesystem::exists(dir / "artifacts/compare_runs.json"));

  OutputOptions artifacts;
  artifacts.artifacts_dir = dir / "x/artifacts";
  artifacts.json = true;
  // With json set, the JSON plus a line feed is printed instead of the table, and also written
  // below the newly created x/artifacts.
  EXPECT_EQ(capture_render(report, OutputFormat::Table, artifacts, status), json + "\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(kelvane::testing::read_file(dir / "x/artifacts/compare_runs.json"), json);

  OutputOptions none;
  EXPECT_EQ(capture_render(report, OutputFormat::Table, none, status),
            compare_runs_table_text(report));
  ASSERT_TRUE(status);
}

TEST(CompareRunsReportTest, RenderWriteFailurePrintsNothing) {
  TempDir dir;
  OutputOptions output;
  // dir.write returns the path it wrote, so a file already stands where the artifacts directory
  // should go.
  output.artifacts_dir = dir.write("taken", "a file in the directory's place");
  Status status;
  EXPECT_EQ(capture_render(mixed_report(), OutputFormat::Summary, output, status), "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain().size(), 1u);
}

}  // namespace
}  // namespace kelvane::report
