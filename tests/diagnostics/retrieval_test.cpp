/*
 * Tests the retrieval diagnostics: the similarity summary and coverage buckets, dominant-document
 * and expectation-miss findings, dominance cause hints, the largest top-1 share and the fail-on
 * gates. Helpers build RetrievalResult values whose ranks run from 1 in list order; the document
 * of a ranked chunk is the part of its id before the first '#'. Most tests are tables of cases run
 * under SCOPED_TRACE, and the gate test builds a SimSummary with summarize_results before passing
 * it to check_fail_on_gates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"
#include "options.h"
#include "retrieval/run.h"
#include "util/json_writer.h"

namespace kelvane::diagnostics {
namespace {

using retrieval::RetrievalResult;
using Hits = std::vector<std::pair<std::string, float>>;

// Ranks are 1-based list positions and scores are taken as given, so a case can put a top-1 score
// exactly at or around a threshold.
RetrievalResult result_of(const std::string& id, const Hits& hits) {
  RetrievalResult r;
  r.query_id = id;
  r.query_text = "text of " + id;
  for (const auto& [chunk_id, score] : hits) {
    r.ranked.push_back({chunk_id, score, r.ranked.size() + 1});
  }
  return r;
}

// One result per entry: a query whose ranked list holds exactly these chunk ids.
std::vector<RetrievalResult> results_of(const std::vector<std::vector<std::string>>& ranked) {
  // Every hit scores 0.5, above the 0.35 and 0.25 thresholds these tests use, and ids run q1, q2,
  // ... by position, so only ranks and documents vary.
  std::vector<RetrievalResult> out;
  for (const auto& ids : ranked) {
    Hits hits;
    for (const auto& id : ids) {
      hits.emplace_back(id, 0.5f);
    }
    out.push_back(result_of("q" + std::to_string(out.size() + 1), hits));
  }
  return out;
}

// Flattens DocFreq entries into pairs so a whole frequency list, in its produced order, compares
// with one EXPECT_EQ.
std::vector<std::pair<std::string, std::uint64_t>> freqs(const std::vector<DocFreq>& f) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(f.size());
  for (const auto& d : f) {
    out.emplace_back(d.doc_id, d.count);
  }
  return out;
}

TEST(DiagnosticsRetrievalTest, Summary) {
  using Freqs = std::vector<std::pair<std::string, std::uint64_t>>;
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    float avg;
    Ids weak;
    Ids no_match;
    Freqs top1;
    Freqs top3;
  };
  // Both thresholds are strict: a top-1 score of 0.35 is not weak. A query below 0.25 is in both
  // the weak and no-match lists, as is a query with no ranked chunk. The average is over top-1
  // scores: 0.2 and 0.3 give 0.25. A document counts once per query within the first three ranks,
  // and frequency lists keep first-counted order rather than sorting by count.
  const Case cases[] = {
      {"no results", {}, 0.0f, {}, {}, {}, {}},
      {"empty ranked list", {result_of("q1", {})}, 0.0f, {"q1"}, {"q1"}, {}, {}},
      {"score at low_sim_threshold is not weak",
       {result_of("q1", {{"a#0", 0.35f}})},
       0.35f,
       {},
       {},
       {{"a", 1}},
       {{"a", 1}}},
      {"score below both thresholds counts twice",
       {result_of("q1", {{"a#0", 0.2f}}), result_of("q2", {{"b#0", 0.3f}})},
       0.25f,
       {"q1", "q2"},
       {"q1"},
       {{"a", 1}, {"b", 1}},
       {{"a", 1}, {"b", 1}}},
      {"a document counts once per query in top-3",
       {result_of("q1", {{"a#0", 0.5f}, {"a#3", 0.4f}, {"b#1", 0.3f}})},
       0.5f,
       {},
       {},
       {{"a", 1}},
       {{"a", 1}, {"b", 1}}},
      {"only the first three ranks count",
       {result_of("q1", {{"a#0", 0.5f}, {"b#1", 0.4f}, {"c#2", 0.3f}, {"d#3", 0.2f}})},
       0.5f,
       {},
       {},
       {{"a", 1}},
       {{"a", 1}, {"b", 1}, {"c", 1}}},
      {"first-counted order, not sorted",
       {result_of("q1", {{"b#0", 0.5f}, {"a#1", 0.4f}}), result_of("q2", {{"a#2", 0.5f}}),
        result_of("q3", {{"a#3", 0.5f}})},
       0.5f,
       {},
       {},
       {{"b", 1}, {"a", 2}},
       {{"b", 1}, {"a", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimSummary s = summarize_results(c.results, 0.35f, 0.25f);
    EXPECT_EQ(s.queries, c.results.size());
    EXPECT_EQ(s.avg_top1_similarity, c.avg);
    EXPECT_EQ(s.low_similarity_queries, c.weak.size());
    EXPECT_EQ(s.no_match_queries, c.no_match.size());
    EXPECT_EQ(s.low_similarity_query_ids, c.weak);
    EXPECT_EQ(s.no_match_query_ids, c.no_match);
    EXPECT_EQ(freqs(s.top1_freq), c.top1);
    EXPECT_EQ(freqs(s.top3_freq), c.top3);
  }
}

TEST(DiagnosticsRetrievalTest, CoverageBuckets) {
  struct Case {
    const char* name;
    Hits hits;
    float low;
    float no_match;
    std::uint64_t good, weak, none;
  };
  // Buckets use the top-1 score: good at or above low_sim_threshold, weak at or above
  // no_match_threshold, none below. NaN fails both comparisons and lands in none. A query with no
  // ranked chunk is bucketed as if it scored zero, so zero thresholds move it to good or weak.
  const Case cases[] = {
      {"at low_sim_threshold", {{"a#0", 0.35f}}, 0.35f, 0.25f, 1, 0, 0},
      {"at no_match_threshold", {{"a#0", 0.25f}}, 0.35f, 0.25f, 0, 1, 0},
      {"below no_match_threshold", {{"a#0", 0.2499f}}, 0.35f, 0.25f, 0, 0, 1},
      {"not a number", {{"a#0", std::nanf("")}}, 0.35f, 0.25f, 0, 0, 1},
      {"no ranked chunk", {}, 0.35f, 0.25f, 0, 0, 1},
      {"no ranked chunk, zero low_sim_threshold", {}, 0.0f, 0.0f, 1, 0, 0},
      {"no ranked chunk, zero no_match_threshold", {}, 0.5f, 0.0f, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CoverageStats s = coverage_stats({result_of("q1", c.hits)}, c.low, c.no_match);
    EXPECT_EQ(s.queries, 1u);
    EXPECT_EQ(s.good, c.good);
    EXPECT_EQ(s.weak, c.weak);
    EXPECT_EQ(s.none, c.none);
  }
  // An empty result list gives zero queries rather than failing.
  EXPECT_EQ(coverage_stats({}, 0.35f, 0.25f).queries, 0u);
}

// Joining code and message lets one vector comparison check both the kind and the wording of every
// finding in order.
std::vector<std::string> messages_of(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  out.reserve(findings.size());
  for (const auto& f : findings) {
    out.push_back(f.code + ": " + f.message);
  }
  return out;
}

TEST(DiagnosticsRetrievalTest, DominantDocuments) {
  // a holds rank 1 in two of four queries and appears in three ranked lists.
  const auto four = results_of({{"a#0"}, {"a#1"}, {"b#0", "a#2"}, {"c#0"}});
  // Eight queries: x top-1 once, y three times, z four times.
  const auto eight =
      results_of({{"x#0"}, {"y#0"}, {"y#1"}, {"y#2"}, {"z#0"}, {"z#1"}, {"z#2"}, {"z#3"}});
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    float threshold;
    std::vector<std::string> messages;
  };
  // The threshold is inclusive: at 0.5, a's 50% is still reported. Findings come in the order
  // documents are first met, and the top-k rate counts every list holding the document (a is in
  // three of four, 75%). Percentages round half to even: 1/8 = 12.5% prints 12, 3/8 = 37.5% prints
  // 38.
  const Case cases[] = {
      {"no results", {}, 0.0f, {}},
      {"above the threshold",
       four,
       0.3f,
       {"DOMINANT_DOCUMENT: a appears as top-1 in 50% of queries (top-k 75%)"}},
      {"exactly at the threshold",
       four,
       0.5f,
       {"DOMINANT_DOCUMENT: a appears as top-1 in 50% of queries (top-k 75%)"}},
      {"several dominant in top-1 order",
       four,
       0.25f,
       {"DOMINANT_DOCUMENT: a appears as top-1 in 50% of queries (top-k 75%)",
        "DOMINANT_DOCUMENT: b appears as top-1 in 25% of queries (top-k 25%)",
        "DOMINANT_DOCUMENT: c appears as top-1 in 25% of queries (top-k 25%)"}},
      {"percentages tie to even",
       eight,
       0.1f,
       {"DOMINANT_DOCUMENT: x appears as top-1 in 12% of queries (top-k 12%)",
        "DOMINANT_DOCUMENT: y appears as top-1 in 38% of queries (top-k 38%)",
        "DOMINANT_DOCUMENT: z appears as top-1 in 50% of queries (top-k 50%)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.dominant_threshold = c.threshold;
    EXPECT_EQ(messages_of(retrieval_findings(c.results, {}, config)), c.messages);
  }
}

// a ranks first in q1 to q3, so both its rates are 3/10 and it is reported first with High
// severity; b, also top-1 three times, is not checked here, hence ASSERT_GE.
TEST(DiagnosticsRetrievalTest, DominantDocumentData) {
  // Three of ten: the rate 0.3f goes into the data widened to 64 bits.
  const auto results = results_of({{"a#0"},
                                   {"a#1"},
                                   {"a#2", "b#0"},
                                   {"b#1"},
                                   {"b#2"},
                                   {"b#3"},
                                   {"c#0"},
                                   {"c#1"},
                                   {"c#2"},
                                   {"c#3"}});
  config::Config config;
  config.dominant_threshold = 0.3f;
  const auto findings = retrieval_findings(results, {}, config);
  ASSERT_GE(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, Severity::High);
  const util::JsonValue::Object expected = {{"doc", "a"}, {"rate_topk", 0.3f}, {"rate_top1", 0.3f}};
  EXPECT_EQ(findings[0].data, expected);
  // Index 1 is rate_topk, following the key order of the expected object above.
  EXPECT_EQ(std::get<double>(findings[0].data[1].second.data), 0.30000001192092896);
}

// Builds a QuerySpec from id, text and expected document ids; the text is the same for every
// query.
retrieval::QuerySpec query(std::string id, std::vector<std::string> expect) {
  return {std::move(id), "query text", std::move(expect)};
}

TEST(DiagnosticsRetrievalTest, ExpectationMisses) {
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    std::vector<retrieval::QuerySpec> queries;
    std::uint64_t top_k;
    std::vector<std::string> messages;
  };
  // A query is checked only against the result at its own position, and only when that result has
  // the same id; otherwise, or with no result there, it is skipped. It misses when no expected
  // document ranks within top_k, inclusive, the best-ranked one counting, and a query with no
  // expected documents never misses. The message lists the expected ids quoted and escaped, and
  // names top_k.
  const Case cases[] = {
      {"no result of its id", results_of({{"b#0"}}), {query("other", {"a"})}, 5, {}},
      {"expected document retrieved", results_of({{"b#0", "a#4"}}), {query("q1", {"a"})}, 5, {}},
      {"no expected documents", results_of({{"b#0"}}), {query("q1", {})}, 5, {}},
      {"neither expected document retrieved",
       results_of({{"b#0"}}),
       {query("q1", {"a", "c"})},
       5,
       {"EXPECTATION_MISS: Query q1 expected [\"a\", \"c\"], not found in top 5"}},
      {"ranked below top_k",
       results_of({{"b#0", "c#1", "a#2"}}),
       {query("q1", {"a"})},
       2,
       {"EXPECTATION_MISS: Query q1 expected [\"a\"], not found in top 2"}},
      {"ranked exactly at top_k", results_of({{"b#0", "c#1", "a#2"}}), {query("q1", {"a"})}, 3, {}},
      {"best rank of any expected document",
       results_of({{"b#0", "c#1", "a#2"}}),
       {query("q1", {"a", "b"})},
       2,
       {}},
      {"each query of a repeated id finds its own result",
       {result_of("q1", {{"b#0", 0.5f}}), result_of("q1", {{"a#0", 0.5f}})},
       {query("q1", {"b"}), query("q1", {"a"})},
       5,
       {}},
      {"the second query of a repeated id misses in its own result",
       {result_of("q1", {{"b#0", 0.5f}}), result_of("q1", {{"a#0", 0.5f}})},
       {query("q1", {"b"}), query("q1", {"b"})},
       5,
       {"EXPECTATION_MISS: Query q1 expected [\"b\"], not found in top 5"}},
      {"results of the ids at other positions are not the queries'",
       results_of({{"b#0"}, {"a#0"}}),
       {query("q2", {"b"}), query("q1", {"a"})},
       5,
       {}},
      {"debug form of ids",
       results_of({{"b#0"}}),
       {query("q1", {"say \"hi\"\\"})},
       5,
       {"EXPECTATION_MISS: Query q1 expected [\"say \\\"hi\\\"\\\\\"], not found in top 5"}},
      {"no results", {}, {query("q1", {"a"})}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.top_k = c.top_k;
    config.dominant_threshold = 1.5f;  // keeps dominance findings out of the way
    EXPECT_EQ(messages_of(retrieval_findings(c.results, c.queries, config)), c.messages);
  }
}

// b is top-1 in the only query, so it dominates at 0.5, and its finding comes before the miss. The
// miss has Fail severity, and its data holds the query id and the expected ids.
TEST(DiagnosticsRetrievalTest, DominanceBeforeMissesWithData) {
  config::Config config;
  config.dominant_threshold = 0.5f;
  const auto findings =
      retrieval_findings(results_of({{"b#0"}}), {query("q1", {"a", "c"})}, config);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].code, "DOMINANT_DOCUMENT");
  EXPECT_EQ(findings[1].code, "EXPECTATION_MISS");
  EXPECT_EQ(findings[1].severity, Severity::Fail);
  const util::JsonValue::Object expected = {{"query_id", "q1"},
                                            {"expected", std::vector<std::string>{"a", "c"}}};
  EXPECT_EQ(findings[1].data, expected);
}

// Sets the fields the cause-hint cases vary: owning document, text for duplicate checks and token
// count for size.
chunker::Chunk chunk(std::string id, std::string doc_id, std::string text, std::uint64_t tokens) {
  chunker::Chunk c;
  c.id = std::move(id);
  c.doc_id = std::move(doc_id);
  c.text = std::move(text);
  c.token_count = tokens;
  return c;
}

// Each listed key gets the value "v"; an empty list gives a document lacking every required key.
loader::Document document(std::string id, std::vector<std::string> keys) {
  loader::Document d;
  d.id = std::move(id);
  for (auto& k : keys) {
    d.metadata.emplace(std::move(k), "v");
  }
  return d;
}

// `total` queries, each ranking a chunk of its own filler document; the first `hits` of them also
// rank the doc's chunk, first when `top1` is set, second otherwise.
std::vector<RetrievalResult> spread(const std::string& doc, int hits, int total, bool top1) {
  std::vector<std::vector<std::string>> ranked;
  // Filler ids o0, o1, ... are distinct, so each filler reaches at most 1/total in either rate.
  for (int i = 0; i < total; ++i) {
    std::vector<std::string> ids = {"o" + std::to_string(i) + "#0"};
    if (i < hits) {
      ids.insert(top1 ? ids.begin() : ids.end(), doc + "#0");
    }
    ranked.push_back(ids);
  }
  return results_of(ranked);
}

TEST(DiagnosticsRetrievalTest, DominanceCauseHints) {
  loader::Corpus corpus;
  corpus.documents = {document("big", {}), document("dup", {}), document("plain", {}),
                      document("bare", {}), document("c#x", {})};
  // "shared text" appears under big, dup and c#x, giving each duplicate content. The chunk c#x#5
  // belongs to doc id "c#x", while a ranked id "c#x#0" is read as document c.
  corpus.chunks = {
      chunk("big#0", "big", "shared text", 60),  chunk("big#1", "big", "big alone", 60),
      chunk("dup#2", "dup", "shared text", 10),  chunk("plain#3", "plain", "plain one", 10),
      chunk("bare#4", "bare", "bare one", 10),   chunk("c#x#5", "c#x", "shared text", 90),
      chunk("other#6", "other", "other one", 10)};
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    std::vector<std::string> required;
    std::vector<std::string> messages;
  };
  // A document is examined when its top-1 rate reaches dominant_threshold (0.3) or its top-k rate
  // reaches 1.5 times it (0.45): dup ranked second in 1 of 2 passes on top-k alone, first in 1 of
  // 3 on top-1 alone, second in 2 of 5 on neither. An examined document with no cause gives no
  // finding, as 79 of 100 shows, and broad coverage starts at a top-k rate of 0.8 inclusive. The
  // hash case yields document c, with no chunks or document entry, so only broad coverage remains
  // even with product required.
  const Case cases[] = {
      {"no results", {}, {}, {}},
      {"oversized and duplicated",
       spread("big", 5, 5, true),
       {},
       {"DOMINANCE_CAUSE_HINT: big dominance likely driven by: oversized chunks, duplicate chunk "
        "content"}},
      {"duplicated only",
       spread("dup", 1, 2, true),
       {},
       {"DOMINANCE_CAUSE_HINT: dup dominance likely driven by: duplicate chunk content"}},
      {"missing metadata",
       spread("bare", 1, 2, true),
       {"product"},
       {"DOMINANCE_CAUSE_HINT: bare dominance likely driven by: missing metadata fields"}},
      {"broad coverage at 0.8 exactly",
       spread("plain", 4, 5, false),
       {},
       {"DOMINANCE_CAUSE_HINT: plain dominance likely driven by: broad lexical coverage across "
        "many queries"}},
      {"no cause at 0.79", spread("plain", 79, 100, false), {}, {}},
      {"examined through top-k rate alone",
       spread("dup", 1, 2, false),
       {},
       {"DOMINANCE_CAUSE_HINT: dup dominance likely driven by: duplicate chunk content"}},
      {"examined through top-1 rate alone",
       spread("dup", 1, 3, true),
       {},
       {"DOMINANCE_CAUSE_HINT: dup dominance likely driven by: duplicate chunk content"}},
      {"not examined below both rates", spread("dup", 2, 5, false), {}, {}},
      // 9/20 rounds to 0.449999988 in 32 bits, 1.5 × 0.3f to 0.450000018.
      {"top-k bar is a 32-bit product", spread("dup", 9, 20, false), {}, {}},
      {"document id with a hash",
       spread("c#x", 5, 5, true),
       {"product"},
       {"DOMINANCE_CAUSE_HINT: c dominance likely driven by: broad lexical coverage across many "
        "queries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.dominant_threshold = 0.3f;
    // big's 60-token chunks are far below this size yet count as oversized, so that cause does not
    // rest on chunk_size alone.
    config.chunk_size = 1000;
    config.required_metadata = c.required;
    EXPECT_EQ(messages_of(dominance_cause_hints(corpus, c.results, config)), c.messages);
  }
}

// With chunk_size 100, a's 125-token chunk is oversized and b's 124-token chunk is not. Each is
// top-1 in half the queries, so both are examined, but b has no cause and gives no finding. A
// cause hint is Medium and its data adds the list of causes.
TEST(DiagnosticsRetrievalTest, OversizedAgainstChunkSize) {
  loader::Corpus corpus;
  corpus.chunks = {chunk("a#0", "a", "a text", 125), chunk("b#1", "b", "b text", 124)};
  config::Config config;
  config.chunk_size = 100;
  config.required_metadata = {};
  const auto findings = dominance_cause_hints(corpus, results_of({{"a#0"}, {"b#1"}}), config);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message, "a dominance likely driven by: oversized chunks");
  EXPECT_EQ(findings[0].severity, Severity::Medium);
  const util::JsonValue::Object expected = {
      {"doc", "a"},
      {"rate_topk", 0.5f},
      {"rate_top1", 0.5f},
      {"causes", std::vector<std::string>{"oversized chunks"}}};
  EXPECT_EQ(findings[0].data, expected);
}

TEST(DiagnosticsRetrievalTest, MaxTop1Share) {
  // There is no share with no results or when no query ranks a chunk. Otherwise every query is in
  // the denominator, even one with an empty list: b is top-1 in 2 of 4, giving 0.5 rather than 2
  // of 3.
  EXPECT_EQ(max_top1_share({}), std::nullopt);
  EXPECT_EQ(max_top1_share({result_of("q1", {}), result_of("q2", {})}), std::nullopt);
  EXPECT_EQ(max_top1_share(results_of({{"a#0"}, {"b#0"}, {"b#1"}, {}})), 0.5f);
}

TEST(DiagnosticsRetrievalTest, Gates) {
  // Both score 0.2, below the default 0.35 and 0.25, so each query is both weak and no-match.
  const std::vector<RetrievalResult> two_weak = {result_of("q1", {{"a#0", 0.2f}}),
                                                 result_of("q2", {{"a#1", 0.2f}})};
  const std::vector<RetrievalResult> half = results_of({{"a#0"}, {"b#0"}});
  const std::vector<RetrievalResult> three_quarters =
      results_of({{"a#0"}, {"a#1"}, {"a#2"}, {"b#0"}});
  struct Case {
    const char* name;
    FailOnFlags flags;
    std::vector<RetrievalResult> results;
    bool with_summary;
    std::optional<std::string> error;
  };
  // Without a summary the check passes whatever the flags, and unset flags skip their gates. Count
  // gates fail only when the count exceeds the flag, and the weak gate is checked first, so its
  // error is the one returned. The share gate fails on 0.75 against 0.50 but passes at 0.5, and is
  // skipped when no share exists.
  const Case cases[] = {
      {"no summary", {0u, 0u, 0.0f}, two_weak, false, std::nullopt},
      {"no flags", {}, two_weak, true, std::nullopt},
      {"weak includes no-match",
       {1u, std::nullopt, std::nullopt},
       two_weak,
       true,
       "Fail: weak queries 2 > threshold 1 (low_sim_threshold 0.35)"},
      {"weak at the gate passes", {2u, std::nullopt, std::nullopt}, two_weak, true, std::nullopt},
      {"no-match",
       {std::nullopt, 1u, std::nullopt},
       two_weak,
       true,
       "Fail: no-match queries 2 > threshold 1 (no_match_threshold 0.25)"},
      {"first failing gate wins",
       {0u, 0u, 0.0f},
       two_weak,
       true,
       "Fail: weak queries 2 > threshold 0 (low_sim_threshold 0.35)"},
      {"dominant share at the gate passes",
       {std::nullopt, std::nullopt, 0.5f},
       half,
       true,
       std::nullopt},
      {"dominant share above the gate",
       {std::nullopt, std::nullopt, 0.5f},
       three_quarters,
       true,
       "Fail: dominant doc rate 0.75 > threshold 0.50"},
      {"no share without ranked chunks",
       {std::nullopt, std::nullopt, 0.0f},
       {result_of("q1", {})},
       true,
       std::nullopt},
      {"no results", {std::nullopt, std::nullopt, 0.0f}, {}, true, std::nullopt},
  };
  const config::Config config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SimSummary> summary;
    if (c.with_summary) {
      summary = summarize_results(c.results, config.low_sim_threshold, config.no_match_threshold);
    }
    const Status status = check_fail_on_gates(c.flags, summary, c.results, config);
    if (!c.error) {
      // The streamed describe() is evaluated only when the expectation fails, which is when an
      // error is present.
      EXPECT_TRUE(status.has_value()) << status.error().describe();
      continue;
    }
    // A failure is a single-link error chain with exit code 2, and its message names the count or
    // rate and the threshold it exceeded.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), *c.error);
    EXPECT_EQ(status.error().chain().size(), 1u);
    EXPECT_EQ(status.error().exit_code(), 2);
  }
}

}  // namespace
}  // namespace kelvane::diagnostics
