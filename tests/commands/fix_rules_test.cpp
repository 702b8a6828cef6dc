/*
 * Tests for the fix advisor's rules and report output, without running the command-line binary.
 * smaller_size_fix and scaled_size produce the chunk-size numbers. dominant_document chooses the
 * document that most often ranks first. advise_fix applies the rules in a fixed order, and the
 * first rule that matches sets the issue, the causes and the first fix. Each Scenario starts from
 * quiet(), which only the last rule flags, and then changes just enough to trip one rule, often
 * together with a later rule. fix_text and fix_artifact_to_json then render a FixAdvice.
 */
#include "commands/fix_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/fix.h"

namespace kelvane::commands {
namespace {

using diagnostics::ChunkStats;
using diagnostics::DocFreq;
using diagnostics::SimSummary;

// Builds a default Config with only the chunk size and overlap changed, so these cases differ from
// the default in those two fields alone.
config::Config sized(std::uint64_t size, std::uint64_t overlap) {
  config::Config c;
  c.chunk_size = size;
  c.chunk_overlap = overlap;
  return c;
}

// The proposed size is the scaled size, raised to at least overlap + 1 and capped at size - 1. For
// 50 at 0.5, 25 is raised to 41. For 3 at 0.7, 2.1 rounds to 2, which is size - 1. When the result
// is not below the current size, the near-minimum message is returned. For 41/40, 20.5 rounds to
// 21 and is raised to 41. For 2/1, 1.4 rounds to 1 and is raised to 2.
TEST(FixRulesTest, SmallerSizeStep) {
  struct Case {
    const char* name;
    std::uint64_t size, overlap;
    float factor;
    std::string expected;
  } cases[] = {
      {"halved", 400, 40, 0.5f, "reduce chunk_size from 400 to 200"},
      {"seventy percent", 400, 40, 0.7f, "reduce chunk_size from 400 to 280"},
      {"raised to overlap + 1", 50, 40, 0.5f, "reduce chunk_size from 50 to 41"},
      {"half rounds away from zero", 45, 10, 0.5f, "reduce chunk_size from 45 to 23"},
      {"no room below", 41, 40, 0.5f,
       "chunk_size is already near minimum for overlap 40; decrease chunk_overlap first"},
      {"two words, overlap one", 2, 1, 0.7f,
       "chunk_size is already near minimum for overlap 1; decrease chunk_overlap first"},
      {"three words: capped at size - 1", 3, 0, 0.7f, "reduce chunk_size from 3 to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is a format string whose two {} placeholders receive the old size and the
    // new size.
    EXPECT_EQ(
        smaller_size_fix(sized(c.size, c.overlap), c.factor, "reduce chunk_size from {} to {}"),
        c.expected);
  }
}

TEST(FixRulesTest, ScaledSizeRoundsHalvesAwayAndSaturates) {
  EXPECT_EQ(scaled_size(400, 1.4f), 560u);
  EXPECT_EQ(scaled_size(45, 0.5f), 23u);
  EXPECT_EQ(scaled_size(5, 0.5f), 3u);  // 2.5 -> 3, not the even 2
  // 2^64 - 1 times 1.4 does not fit in 64 bits, so the result stays at the maximum and does not
  // wrap.
  EXPECT_EQ(scaled_size(18446744073709551615ull, 1.4f), 18446744073709551615ull);
}

// The highest top-1 count wins, and ties go to the id that sorts first by bytes. The rate is count
// divided by queries, here 3 / 10 = 0.3. A summary with no top-1 entries yields no dominant
// document.
TEST(FixRulesTest, DominantDocumentTiesGoToTheSmallerId) {
  SimSummary summary;
  summary.queries = 10;
  summary.top1_freq = {{"b.md", 3}, {"B.md", 1}, {"a.md", 3}, {"c.md", 2}};
  auto dominant = dominant_document(summary);
  ASSERT_TRUE(dominant);
  EXPECT_EQ(dominant->doc_id, "a.md");
  EXPECT_EQ(dominant->rate, 0.3f);
  EXPECT_FALSE(dominant_document(SimSummary{}));
  // Uppercase sorts before lowercase in byte order.
  summary.top1_freq = {{"b.md", 2}, {"B.md", 2}};
  EXPECT_EQ(dominant_document(summary)->doc_id, "B.md");
}

// A run that no rule but the last would flag.
struct Scenario {
  SimSummary summary;
  ChunkStats stats;
  // Passed to advise_fix as expectation_failures, the count of expected documents missing from
  // top-k.
  std::uint64_t failures = 0;
  // The default Config. The expected strings show that its chunk_size is 400.
  config::Config config;
};

// Ten queries are spread two each over five documents, so no document reaches the 0.3 dominance
// line (the rate is 0.2). There are no large, small or duplicate chunks, and p95 is 300, under 400
// × 1.4. Only rule 7 applies.
Scenario quiet() {
  Scenario s;
  s.summary.queries = 10;
  s.summary.avg_top1_similarity = 0.6f;
  s.summary.top1_freq = {{"a.md", 2}, {"b.md", 2}, {"c.md", 2}, {"d.md", 2}, {"e.md", 2}};
  s.stats.documents = 5;
  s.stats.chunks = 20;
  s.stats.p95_tokens = 300;
  return s;
}

// The docs and queries paths are fixed, so the rerun line is always built from "docs" and
// "q.yaml".
report::FixAdvice advise(const Scenario& s) {
  const std::filesystem::path docs = "docs";
  const std::filesystem::path queries = "q.yaml";
  return advise_fix({.summary = s.summary,
                     .stats = s.stats,
                     .expectation_failures = s.failures,
                     .config = s.config,
                     .docs = docs,
                     .queries = queries});
}

// Each case trips its own rule and often a later one as well. The expected output shows that the
// earlier rule decides the issue, the causes and the first fix.
TEST(FixRulesTest, RulesInOrder) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::string issue;
    std::vector<std::string> causes;
    std::string first_fix;
  };
  std::vector<Case> cases;
  {
    Scenario s = quiet();  // 3 of 10 against 0.3: rate == threshold applies
    s.summary.top1_freq = {{"big.md", 3}, {"a.md", 1}};
    s.stats.large_chunks = 4;
    cases.push_back({"rule 1 at the threshold, ahead of rule 2",
                     s,
                     "big.md dominates 30% of top-1 results",
                     {"one broad document is matching many queries more than specific docs"},
                     "reduce chunk_size from 400 to 200"});
  }
  {
    Scenario s = quiet();
    s.summary.top1_freq = {{"big.md", 5}};
    // 561 is above 400 × 1.4 = 560, so the chunk-size cause is listed before the duplicate cause.
    s.stats.p95_tokens = 561;
    s.stats.duplicate_chunks = 1;
    cases.push_back({"rule 1 with both causes",
                     s,
                     "big.md dominates 50% of top-1 results",
                     {"chunk size is too large for mixed-topic content",
                      "duplicate/repeated chunk language boosts one document"},
                     "reduce chunk_size from 400 to 200"});
  }
  {
    Scenario s = quiet();
    s.summary.top1_freq = {{"big.md", 5}};
    s.stats.p95_tokens = 560;  // not above 400 x 1.4
    s.stats.duplicate_chunks = 2;
    cases.push_back({"rule 1, p95 at 560 is not coarse",
                     s,
                     "big.md dominates 50% of top-1 results",
                     {"duplicate/repeated chunk language boosts one document"},
                     "reduce chunk_size from 400 to 200"});
  }
  {
    Scenario s = quiet();
    s.stats.large_chunks = 3;
    s.stats.p95_tokens = 1400;
    s.stats.small_chunks = 10;
    cases.push_back({"rule 2 ahead of rule 3",
                     s,
                     "3 oversized chunks detected (p95 tokens 1400)",
                     {"chunk boundary is too coarse for document structure"},
                     "reduce chunk_size from 400 to 280"});
  }
  {
    Scenario s = quiet();
    s.stats.small_chunks = 7;  // 7 of 20 is exactly 35 %
    s.failures = 2;
    cases.push_back({"rule 3 at exactly 35 percent",
                     s,
                     "35% of chunks are too small",
                     {"splitting is too aggressive for this corpus"},
                     "increase chunk_size from 400 to 560"});
  }
  {
    Scenario s = quiet();
    s.stats.small_chunks = 6;  // 30 %: below the line
    s.failures = 2;
    // No-match and weak queries are present too, but rule 4 comes ahead of rule 5. Its fix names
    // the halved size.
    s.summary.no_match_queries = 1;
    s.summary.low_similarity_queries = 1;
    cases.push_back({"rule 4",
                     s,
                     "2 expected documents are missing in top-k",
                     {"relevant passages are split or diluted across chunks",
                      "expected docs may be under-represented lexically"},
                     "try smaller chunks first: chunk_size 400 -> 200"});
  }
  {
    Scenario s = quiet();
    // Every query is both no-match and weak. Rule 5 reports the no-match count, and rule 6 never
    // gets the chance.
    s.summary.no_match_queries = 10;
    s.summary.low_similarity_queries = 10;
    cases.push_back({"rule 5 wins over rule 6",
                     s,
                     "10 queries have no reliable match",
                     {"content for those intents may be missing in the corpus",
                      "query wording may not align with document wording"},
                     "add/expand source docs for missed intents and include exact user phrasing"});
  }
  {
    Scenario s = quiet();
    s.summary.low_similarity_queries = 4;
    cases.push_back({"rule 6",
                     s,
                     "4 queries are low similarity",
                     {"retrieval language mismatch between queries and docs"},
                     "add examples/aliases in docs to match how users phrase these queries"});
  }
  // quiet() unchanged, which falls through to the default advice.
  cases.push_back({"rule 7",
                   quiet(),
                   "no major retrieval issue detected in current sample",
                   {"current chunking and retrieval settings are stable for tested queries"},
                   "keep current settings; add harder queries before tuning"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto advice = advise(c.scenario);
    EXPECT_EQ(advice.issue, c.issue);
    EXPECT_EQ(advice.likely_causes, c.causes);
    EXPECT_EQ(advice.first_fix, c.first_fix);
  }
}

// At size 41 with overlap 40, rules 1, 2 and 4 all return the near-minimum message in place of a
// size.
TEST(FixRulesTest, NearMinimumSizeInEverySmallerStep) {
  const std::string near =
      "chunk_size is already near minimum for overlap 40; decrease chunk_overlap first";
  Scenario dominated = quiet();
  dominated.config = sized(41, 40);
  dominated.summary.top1_freq = {{"big.md", 9}};
  Scenario large = quiet();
  large.config = sized(41, 40);
  large.stats.large_chunks = 1;
  Scenario failing = quiet();
  failing.config = sized(41, 40);
  failing.failures = 1;
  for (const Scenario* s : {&dominated, &large, &failing}) {
    EXPECT_EQ(advise(*s).first_fix, near);
  }
}

// a.md at 2 of 10 (0.2) is still reported as the dominant document with its rate, even though it
// is below the rule 1 line. The single no-match query then makes rule 5 the issue.
TEST(FixRulesTest, SignalsAndRerun) {
  Scenario s = quiet();
  s.summary.top1_freq = {{"a.md", 2}, {"b.md", 1}};  // dominant but below the threshold
  s.summary.low_similarity_queries = 3;
  s.summary.no_match_queries = 1;
  s.failures = 0;
  const auto advice = advise(s);
  EXPECT_EQ(advice.rerun, "kelvane simulate docs --queries q.yaml");
  EXPECT_EQ(advice.avg_top1_similarity, 0.6f);
  EXPECT_EQ(advice.low_similarity_queries, 3u);
  EXPECT_EQ(advice.no_match_queries, 1u);
  ASSERT_TRUE(advice.dominant_doc);
  EXPECT_EQ(*advice.dominant_doc, "a.md");
  EXPECT_EQ(advice.dominant_rate, 0.2f);
  EXPECT_EQ(advice.issue, "1 queries have no reliable match");
}

// The byte 0xff is not valid UTF-8. The rerun line shows it as U+FFFD, which is encoded as EF BF
// BD.
TEST(FixRulesTest, RerunShowsInvalidUtf8AsReplacement) {
  Scenario s = quiet();
  const std::filesystem::path docs = std::string("d\xff");
  const std::filesystem::path queries = "q.txt";
  const auto advice = advise_fix({.summary = s.summary,
                                  .stats = s.stats,
                                  .expectation_failures = 0,
                                  .config = s.config,
                                  .docs = docs,
                                  .queries = queries});
  EXPECT_EQ(advice.rerun, "kelvane simulate d\xef\xbf\xbd --queries q.txt");
}

// Advice filled by hand, so the report tests do not depend on advise_fix.
report::FixAdvice sample_advice() {
  report::FixAdvice a;
  a.issue = "a.md dominates 50% of top-1 results";
  a.likely_causes = {"cause one", "cause two"};
  a.first_fix = "reduce chunk_size from 400 to 200";
  a.rerun = "kelvane simulate docs --queries q.yaml";
  a.avg_top1_similarity = 0.4565f;  // stored just below 0.4565: prints 0.456
  a.low_similarity_queries = 2;
  a.no_match_queries = 1;
  a.expectation_failures = 0;
  a.dominant_doc = "a.md";
  a.dominant_rate = 0.5f;
  return a;
}

// Signals print avg_top1 to three places and the dominant rate as a whole percent followed by the
// document.
TEST(FixReportTest, Text) {
  const std::string expected =
      "Retrieval Fix Advisor\n"
      "=====================\n"
      "\n"
      "Issue: a.md dominates 50% of top-1 results\n"
      "\n"
      "Likely causes:\n"
      "- cause one\n"
      "- cause two\n"
      "\n"
      "Try first: reduce chunk_size from 400 to 200\n"
      "Then rerun: kelvane simulate docs --queries q.yaml\n"
      "\n"
      "Signals: avg_top1 0.456 | weak 2 | no-match 1 | expectation fails 0 | dominant 50% a.md\n";
  EXPECT_EQ(report::fix_text(sample_advice()), expected);
  report::FixAdvice none = sample_advice();
  none.dominant_doc.reset();
  none.dominant_rate = 0.0f;
  const std::string text = report::fix_text(none);
  EXPECT_NE(text.find("| dominant 0% <none>\n"), std::string::npos);
}

// The JSON keeps avg_top1_similarity as 0.4565, where the text report showed 0.456. A reset
// dominant_doc is written as null.
TEST(FixReportTest, Json) {
  report::FixArtifact artifact;
  artifact.fix = sample_advice();
  artifact.fix.dominant_doc.reset();
  artifact.fix.dominant_rate = 0.0f;
  const std::string expected = R"({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "fix"
  },
  "fix": {
    "issue": "a.md dominates 50% of top-1 results",
    "likely_causes": [
      "cause one",
      "cause two"
    ],
    "first_fix": "reduce chunk_size from 400 to 200",
    "rerun": "kelvane simulate docs --queries q.yaml",
    "avg_top1_similarity": 0.4565,
    "low_similarity_queries": 2,
    "no_match_queries": 1,
    "expectation_failures": 0,
    "dominant_doc": null,
    "dominant_rate": 0.0
  }
})";
  const std::string json = report::fix_artifact_to_json(artifact);
  EXPECT_EQ(json, expected);
}

}  // namespace
}  // namespace kelvane::commands
