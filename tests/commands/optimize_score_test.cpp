/*
 * Checks how chunking candidates are scored, ranked and planned, and how the optimize report is
 * written out. candidate_score turns one candidate's retrieval counts into a float.
 * total_order_less and sort_candidates rank candidates by that score, with fixed tie keys.
 * plan_grid turns lists of sizes and overlaps into the pairs to try, plus a count of the pairs
 * left out. The report tests feed a hand-built OptimizeReport to optimize_text and
 * optimize_artifact_to_json and compare whole outputs, so spacing, number formats and key order
 * are all pinned by these strings.
 */
#include "commands/optimize_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/optimize.h"

namespace kelvane::commands {
namespace {

using report::OptimizeCandidate;

// Sets only the grid pair and the score; every other field keeps its default, which the report
// tests below show as zeros.
OptimizeCandidate candidate(std::uint64_t size, std::uint64_t overlap, float score) {
  OptimizeCandidate c;
  c.chunk_size = size;
  c.chunk_overlap = overlap;
  c.score = score;
  return c;
}

TEST(OptimizeScoreTest, FormulaStepByStep) {
  OptimizeCandidate c;
  // The terms of the expected 27.5 line up with the fields set here: an average of 0.5 gives 50,
  // three weak queries cost 6, one no-match costs 4, two expectation failures cost 10, and one
  // large plus one small chunk out of eight cost 2.5.
  c.avg_top1_similarity = 0.5f;
  c.low_similarity_queries = 3;
  c.no_match_queries = 1;
  c.expectation_failures = 2;
  c.chunks = 8;
  c.large_chunks = 1;
  c.small_chunks = 1;
  c.dominant_rate = 0.3f;
  // 50 - 6 - 4 - 10 - 2.5; a rate equal to the threshold costs nothing.
  EXPECT_EQ(candidate_score(c, 0.3f), 27.5f);
  // The expected 30 is the 27.5 above plus the 2.5 size term, so a zero chunk count is not used as
  // a divisor.
  c.chunks = 0;  // no chunks: no size penalty
  EXPECT_EQ(candidate_score(c, 0.3f), 30.0f);
}

// 0.3f is stored a little above 0.3, so 0.5f minus 0.3f is a little under 0.2, and 40 times that
// is just under 8. The exact float expression is matched bit for bit, so the penalty is 40 times
// the rate's excess over the threshold.
TEST(OptimizeScoreTest, DominancePenaltyIsJustUnderEight) {
  OptimizeCandidate c;
  c.dominant_rate = 0.5f;
  const float score = candidate_score(c, 0.3f);
  EXPECT_EQ(score, -((0.5f - 0.3f) * 40.0f));
  EXPECT_GT(score, -8.0f);
  EXPECT_LT(score, -7.99f);
}

// The order runs from negative NaN up through negative infinity, then negative zero and positive
// zero as two distinct steps, up to positive NaN at the top. The nested loops check every pair,
// including each value against itself, which must not count as less.
TEST(OptimizeScoreTest, TotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      EXPECT_EQ(total_order_less(ascending[i], ascending[j]), i < j);
    }
  }
}

// Candidates sort best first. The keys are: higher score in the total order above, then fewer
// expectation failures, fewer no-match queries, fewer weak queries, smaller chunk size, and last
// smaller overlap.
TEST(OptimizeScoreTest, CandidateOrderTieKeys) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<OptimizeCandidate> cs;
  auto add = [&](std::uint64_t size, std::uint64_t overlap, float score, std::uint64_t exp,
                 std::uint64_t none, std::uint64_t weak) {
    OptimizeCandidate c = candidate(size, overlap, score);
    c.expectation_failures = exp;
    c.no_match_queries = none;
    c.low_similarity_queries = weak;
    cs.push_back(c);
  };
  add(600, 80, 10.0f, 0, 0, 0);  // lowest positive score
  add(200, 20, 50.0f, 1, 0, 0);  // more expectation failures
  add(300, 20, 50.0f, 0, 1, 0);  // more no-match
  add(400, 20, 50.0f, 0, 0, 2);  // more weak
  add(400, 40, 50.0f, 0, 0, 1);  // larger size than the next one
  add(300, 40, 50.0f, 0, 0, 1);  // larger overlap than the next one
  add(300, 30, 50.0f, 0, 0, 1);
  add(100, 10, -0.0f, 0, 0, 0);  // -0 ranks below +0
  add(100, 20, 0.0f, 0, 0, 0);
  add(100, 30, nan, 5, 5, 5);  // a positive NaN ranks first
  sort_candidates(cs);
  // Among the scores of 50, the three pairs with one weak query come first, ordered by size and
  // then overlap: 300/30, 300/40, 400/40. Next comes 400/20 with two weak queries, then 300/20
  // with a no-match, then 200/20 with an expectation failure. Below them come the scores 10, +0
  // and -0.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {100, 30}, {300, 30}, {300, 40}, {400, 40}, {400, 20},
      {300, 20}, {200, 20}, {600, 80}, {100, 20}, {100, 10}};
  ASSERT_EQ(cs.size(), expected.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cs[i].chunk_size, expected[i].first);
    EXPECT_EQ(cs[i].chunk_overlap, expected[i].second);
  }
}

// plan_grid crosses every size with every overlap, drops repeated values, and orders the pairs by
// size and then overlap. It leaves out any pair whose overlap is not below its size. skipped
// counts the pairs left out after repeats are dropped, so overlaps 80, 80, 120, 120 against size
// 100 skip one pair, not two.
TEST(OptimizeScoreTest, GridOrderAndSkipping) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes, overlaps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::uint64_t skipped;
  } cases[] = {
      {"sorted, repeats dropped",
       {300, 200, 300},
       {40, 20},
       {{200, 20}, {200, 40}, {300, 20}, {300, 40}},
       0},
      {"overlap equal to or above the size", {40}, {20, 40, 80}, {{40, 20}}, 2},
      {"all skipped", {20}, {40, 20}, {}, 2},
      {"repeated overlaps count once", {100}, {80, 80, 120, 120}, {{100, 80}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Grid grid = plan_grid(c.sizes, c.overlaps);
    EXPECT_EQ(grid.pairs, c.pairs);
    EXPECT_EQ(grid.skipped, c.skipped);
  }
}

// Three candidates, of which only the first two fit top_n. b carries a negative score and very
// large counts, so the table's column widths and signs are exercised. c keeps default fields.
report::OptimizeReport sample_report() {
  report::OptimizeReport r;
  r.queries_file = "queries.yaml";
  r.considered = 3;
  r.skipped = 1;
  r.top_n = 2;
  OptimizeCandidate a = candidate(200, 20, 41.255f);
  a.avg_top1_similarity = 0.5125f;
  a.low_similarity_queries = 2;
  a.dominant_rate = 0.125f;
  OptimizeCandidate b = candidate(1200, 40, -123.5f);
  b.avg_top1_similarity = 0.25f;
  b.low_similarity_queries = 12;
  b.no_match_queries = 10;
  b.expectation_failures = 1234567890;
  b.dominant_rate = 1.0f;
  OptimizeCandidate c = candidate(300, 40, -200.0f);
  r.candidates = {a, b, c};
  r.best = a;
  return r;
}

// Values are rounded for display: the score to two decimals, the similarity to three, and the
// dominant rate to a whole percent, so 0.125 shows as 12. Values wider than their column, such as
// -123.50 and 1234567890, push the rest of the row to the right instead of being cut.
TEST(OptimizeReportTest, TextWithTable) {
  const std::string expected =
      "Chunking Optimization\n"
      "=====================\n"
      "\n"
      "Queries file: queries.yaml\n"
      "Candidates: considered 3 | skipped 1\n"
      "Best: chunk_size=200 overlap=20 score=41.26\n"
      "  avg_top1_similarity 0.512 | weak 2 | no-match 0 | expectation fails 0 | dominant 12%\n"
      "\n"
      "Top 2 candidates:\n"
      "size  overlap  score   sim    weak  none  exp_fail  dom%\n"
      "200   20      41.26  0.512  2     0     0         12   \n"
      "1200  40      -123.50 0.250  12    10    1234567890 100  \n";
  EXPECT_EQ(report::optimize_text(sample_report()), expected);
}

// A top_n larger than the candidate list is capped to the list size in both the heading and the
// rows, so c, with its zero fields, appears as the third row.
TEST(OptimizeReportTest, TopNAboveTheCandidateCountShowsThemAll) {
  report::OptimizeReport r = sample_report();
  r.top_n = 10;
  const std::string text = report::optimize_text(r);
  EXPECT_NE(text.find("Top 3 candidates:\n"), std::string::npos);
  EXPECT_NE(text.find("\n300   40      -200.00 0.000  0     0     0         0    \n"),
            std::string::npos);
}

// With no candidates the text ends after the candidate counts with one line in place of a table.
// The JSON keeps an empty candidates array and a null best. The meta block ahead of the report is
// part of the exact output.
TEST(OptimizeReportTest, NoCandidates) {
  report::OptimizeReport r;
  r.queries_file = "q.txt";
  r.skipped = 2;
  r.top_n = 5;
  EXPECT_EQ(report::optimize_text(r),
            "Chunking Optimization\n=====================\n\nQueries file: q.txt\n"
            "Candidates: considered 0 | skipped 2\nNo valid candidates.\n");
  const std::string json = report::optimize_artifact_to_json({.optimize = r});
  EXPECT_EQ(json, R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "optimize"
  },
  "optimize": {
    "queries_file": "q.txt",
    "considered": 0,
    "skipped": 2,
    "top_n": 5,
    "candidates": [],
    "best": null
  }
})");
}

// Candidate keys follow the field order shown here, and floats print in their shortest form, so
// 0.3f appears as 0.3 and a zero rate appears as 0.0.
TEST(OptimizeReportTest, JsonCandidateKeys) {
  report::OptimizeReport r;
  r.queries_file = "q.txt";
  r.considered = 1;
  r.top_n = 1;
  OptimizeCandidate c = candidate(200, 20, 12.5f);
  c.avg_top1_similarity = 0.3f;
  c.documents = 2;
  c.chunks = 9;
  c.large_chunks = 1;
  c.small_chunks = 3;
  r.candidates = {c};
  r.best = c;
  const std::string json = report::optimize_artifact_to_json({.optimize = r});
  const std::string candidate_json = R"({
        "chunk_size": 200,
        "chunk_overlap": 20,
        "score": 12.5,
        "avg_top1_similarity": 0.3,
        "low_similarity_queries": 0,
        "no_match_queries": 0,
        "expectation_failures": 0,
        "dominant_rate": 0.0,
        "documents": 2,
        "chunks": 9,
        "large_chunks": 1,
        "small_chunks": 3
      })";
  // The search includes the exact indentation and line breaks around the array, so any change in
  // nesting depth fails it.
  EXPECT_NE(json.find("\"candidates\": [\n      " + candidate_json + "\n    ],"), std::string::npos)
      << json;
  // best holds the same candidate object; only its first key is checked here.
  EXPECT_NE(json.find("\"best\": {\n      \"chunk_size\": 200"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::commands
