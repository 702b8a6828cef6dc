/*
 * Checks the explain and compare-query reports built from ExplainedHit values: the JSON artifacts
 * with keys in a fixed order, the plain-text output, and how render_explain and
 * render_compare_query end when one of their file writes fails. sample_hit gives the breakdown
 * fields distinct values so each can be located in the expected text.
 */
#include "report/explain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace kelvane::report {
namespace {

using retrieval::ExplainedHit;

// Score and total both 0.75; only ScoreLinesUseDifferentFields pulls them apart.
ExplainedHit sample_hit() {
  ExplainedHit hit;
  hit.rank = 1;
  hit.chunk_id = "guide.md#0";
  hit.doc_id = "guide.md";
  hit.score = 0.75f;
  auto& b = hit.explanation;
  b.chunk_id = "guide.md#0";
  b.similarity = 0.5f;
  b.keyword_overlap = 2;
  b.keyword_overlap_norm = 0.4f;
  b.keyword_boost = 0.1f;
  b.phrase_match = true;
  b.phrase_boost = 0.15f;
  b.token_count = 120;
  b.metadata_boost = 0.0f;
  b.length_penalty = 0.0f;
  b.total_score = 0.75f;
  return hit;
}

TEST(ExplainReportTest, ExplainJsonKeysInOrder) {
  ExplainArtifact artifact;
  artifact.query = "refund \"policy\"";
  artifact.report.ranked = {sample_hit()};
  // The query's quotes are escaped for JSON, and floats use the shortest digits that read back:
  // 0.4f prints as 0.4, zero as 0.0.
  const std::string expected = R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "explain"
  },
  "query": "refund \"policy\"",
  "report": {
    "ranked": [
      {
        "rank": 1,
        "chunk_id": "guide.md#0",
        "doc_id": "guide.md",
        "score": 0.75,
        "explanation": {
          "chunk_id": "guide.md#0",
          "similarity": 0.5,
          "keyword_overlap": 2,
          "keyword_overlap_norm": 0.4,
          "keyword_boost": 0.1,
          "phrase_match": true,
          "phrase_boost": 0.15,
          "token_count": 120,
          "metadata_boost": 0.0,
          "length_penalty": 0.0,
          "total_score": 0.75
        }
      }
    ]
  }
})";
  const std::string json = explain_artifact_to_json(artifact);
  EXPECT_EQ(json, expected);
}

TEST(ExplainReportTest, CompareJsonWithNoHitsHasAnEmptyRankedList) {
  CompareArtifact artifact;
  // JSON output leaves these HTML-special characters as they are; only JSON escaping applies.
  artifact.query = "<b>&'";
  const std::string expected = R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "compare-query"
  },
  "query": "<b>&'",
  "report": {
    "ranked": []
  }
})";
  const std::string json = compare_artifact_to_json(artifact);
  EXPECT_EQ(json, expected);
}

TEST(ExplainReportTest, ExplainText) {
  ExplainedHit second = sample_hit();
  second.rank = 2;
  second.chunk_id = "faq.md#3";
  second.doc_id = "faq.md";
  second.explanation.phrase_match = false;
  second.explanation.keyword_overlap_norm = 0.125f;
  second.explanation.length_penalty = -0.05f;
  // Scores print with three decimals, the normalised overlap with two (0.125 shows as 0.12). The
  // negative penalty keeps its minus sign, and the query is printed as given, not HTML-escaped.
  const std::string expected =
      "Retrieval Explanation\n"
      "=====================\n"
      "\n"
      "Query: what's <new> & old\n"
      "\n"
      "1 guide.md#0 (doc: guide.md)\n"
      "  score: 0.750\n"
      "  components:\n"
      "    semantic: 0.500\n"
      "    keyword overlap: 2 (0.40) | keyword boost: 0.100\n"
      "    metadata boost: 0.000 | length penalty: 0.000\n"
      "    phrase match: true | phrase boost: 0.150 | tokens: 120\n"
      "2 faq.md#3 (doc: faq.md)\n"
      "  score: 0.750\n"
      "  components:\n"
      "    semantic: 0.500\n"
      "    keyword overlap: 2 (0.12) | keyword boost: 0.100\n"
      "    metadata boost: 0.000 | length penalty: -0.050\n"
      "    phrase match: false | phrase boost: 0.150 | tokens: 120\n";
  EXPECT_EQ(explain_text("what's <new> & old", {sample_hit(), second}), expected);
}

TEST(ExplainReportTest, CompareText) {
  // compare-query gives one component line per hit, without boosts or penalty.
  const std::string expected =
      "Retrieval Compare\n"
      "=================\n"
      "\n"
      "Query: refunds\n"
      "\n"
      "1 guide.md#0 (doc: guide.md)\n"
      "  score: 0.750\n"
      "  semantic: 0.500 | keyword overlap: 2 | phrase match: true | tokens: 120\n";
  EXPECT_EQ(compare_text("refunds", {sample_hit()}), expected);
}

TEST(ExplainReportTest, NoHitsPrintTitleAndQueryOnly) {
  EXPECT_EQ(explain_text("q", {}), "Retrieval Explanation\n=====================\n\nQuery: q\n\n");
  EXPECT_EQ(compare_text("q", {}), "Retrieval Compare\n=================\n\nQuery: q\n\n");
}

// explain prints the breakdown's total, compare-query the ranking score; they differ when the
// total is not finite and the ranking fell back to the similarity.
TEST(ExplainReportTest, ScoreLinesUseDifferentFields) {
  ExplainedHit hit = sample_hit();
  // A quiet NaN, which the explain text writes as NaN.
  hit.explanation.total_score = std::nanf("");
  hit.score = 0.5f;
  EXPECT_NE(explain_text("q", {hit}).find("  score: NaN\n"), std::string::npos);
  EXPECT_NE(compare_text("q", {hit}).find("  score: 0.500\n"), std::string::npos);
}

TEST(ExplainReportTest, FailedJsonWriteStopsBeforeThePage) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "taken");
  OutputOptions output;
  output.json_out = dir / "taken";  // a directory: the write fails
  output.html_out = dir / "page.html";
  retrieval::ExplainReport report;
  report.ranked = {sample_hit()};
  // The JSON is written before the page, so its failure returns at once and no page is created;
  // the message carries the OS error number.
  auto status = render_explain("q", report, output);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("(os error "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "page.html"));
}

TEST(ExplainReportTest, FailedPageWriteKeepsTheJson) {
  testing::TempDir dir;
  // A directory where compare.html should go makes the page write fail after compare.json is
  // already written.
  std::filesystem::create_directories(dir / "out" / "compare.html");
  OutputOptions output;
  output.artifacts_dir = dir / "out";
  auto status = render_compare_query("q", {sample_hit()}, output);
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / "compare.json"));
  const std::string json = testing::read_file(dir / "out" / "compare.json");
  // A closing '}' shows the JSON was written whole, not cut short.
  EXPECT_EQ(json.back(), '}');
}

}  // namespace
}  // namespace kelvane::report
