// The simulate report: expectation rows, the text report and simulation.json, byte for byte.

#include "report/simulation.h"

#include <gtest/gtest.h>

#include "config.h"
#include "report/report_artifact.h"
#include "test_support.h"

namespace kelvane::report {
namespace {

using diagnostics::Finding;
using diagnostics::Severity;
using retrieval::QuerySpec;
using retrieval::RankedChunk;
using retrieval::RetrievalResult;

// The query text is always "text", and ranks run 1, 2, 3 in the order the chunks are given. Scores
// are stored as passed, without sorting.
RetrievalResult result_of(std::string id,
                          const std::vector<std::pair<std::string, float>>& chunks) {
  RetrievalResult r{std::move(id), "text", {}};
  std::uint64_t rank = 1;
  for (auto& [chunk_id, score] : chunks) {
    r.ranked.push_back(RankedChunk{chunk_id, score, rank++});
  }
  return r;
}

// Flattens an optional DocRank list into pairs. An absent list and an empty one both yield no
// pairs, so callers check has_value separately.
std::vector<std::pair<std::string, std::uint64_t>> pairs(
    const std::optional<std::vector<DocRank>>& v) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& d : v.value_or(std::vector<DocRank>{})) {
    out.emplace_back(d.doc, d.rank);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(SimulationExpectationRows, JudgesEachQueryAgainstItsOwnResult) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, float>> ranked;
    std::optional<std::uint64_t> best_rank;
    std::vector<std::string> top_docs;
    std::string status;
    Pairs top_doc_ranks;
    Pairs expected_ranks;
  };
  // A document is the part of a chunk id before '#'. top_docs lists the distinct documents among
  // the first three ranks in first-seen order, each with the rank of its first chunk.
  // expected_ranks follows the order of the expected list and omits documents never retrieved.
  const std::vector<Case> cases = {
      {"expected ranked 2nd and 4th",
       {"b", "d"},
       {{"a#0", 0.9f}, {"b#1", 0.8f}, {"c#2", 0.7f}, {"d#3", 0.6f}},
       2,
       {"a", "b", "c"},
       "PASS",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"b", 2}, {"d", 4}}},
      {"expected given in the other order",
       {"d", "b"},
       {{"a#0", 0.9f}, {"b#1", 0.8f}, {"c#2", 0.7f}, {"d#3", 0.6f}},
       2,
       {"a", "b", "c"},
       "PASS",
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"d", 4}, {"b", 2}}},
      {"nothing expected retrieved",
       {"x", "y"},
       {{"a#0", 0.9f}},
       std::nullopt,
       {"a"},
       "FAIL",
       {{"a", 1}},
       {}},
      {"one document twice in the top three",
       {"d2"},
       {{"d1#0", 0.9f}, {"d1#3", 0.8f}, {"d2#7", 0.7f}},
       3,
       {"d1", "d2"},
       "PASS",
       {{"d1", 1}, {"d2", 3}},
       {{"d2", 3}}},
      {"expected document ranked beyond the top three",
       {"e"},
       {{"a#0", 0.9f}, {"a#1", 0.8f}, {"a#2", 0.7f}, {"e#9", 0.6f}},
       4,
       {"a"},
       "PASS",
       {{"a", 1}},
       {{"e", 4}}},
      {"empty ranked list", {"a"}, {}, std::nullopt, {}, "FAIL", {}, {}},
  };
  // best_rank is the smallest rank among the expected documents: b at 2 beats d at 4 in either
  // order. In the fourth case d1 counts once, at rank 1. In the fifth case e at rank 4 is outside
  // top_docs but still passes, because 4 is within top_k 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RetrievalResult> results = {result_of("q", c.ranked)};
    auto rows = expectation_rows(results, {QuerySpec{"q", "query", c.expected}}, 5);
    ASSERT_EQ(rows.size(), 1u);
    const ExpectationRow& row = rows[0];
    EXPECT_EQ(row.query_id, "q");
    EXPECT_EQ(row.expected, c.expected);
    EXPECT_EQ(row.best_rank, c.best_rank);
    EXPECT_EQ(row.top_docs, c.top_docs);
    EXPECT_EQ(row.status, c.status);
    // Both rank lists are present whenever the query has a result, even when they are empty.
    ASSERT_TRUE(row.top_doc_ranks.has_value());
    ASSERT_TRUE(row.expected_ranks.has_value());
    EXPECT_EQ(pairs(row.top_doc_ranks), c.top_doc_ranks);
    EXPECT_EQ(pairs(row.expected_ranks), c.expected_ranks);
  }
}

TEST(SimulationExpectationRows, BestRankAgainstTopK) {
  std::vector<RetrievalResult> results = {result_of("q", {{"a#0", 0.9f}, {"b#1", 0.8f}})};
  // best_rank is 2 throughout. top_k 1 fails while 2 and 3 pass, so a rank equal to top_k counts
  // as a pass.
  const std::pair<std::uint64_t, const char*> cases[] = {{1, "FAIL"}, {2, "PASS"}, {3, "PASS"}};
  for (const auto& [top_k, status] : cases) {
    SCOPED_TRACE(top_k);
    auto rows = expectation_rows(results, {QuerySpec{"q", "query", {"b"}}}, top_k);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].best_rank, 2u);
    EXPECT_EQ(rows[0].status, status);
  }
}

TEST(SimulationExpectationRows, RowsFollowQueryOrderAndSkipQueriesWithoutExpectations) {
  std::vector<RetrievalResult> results = {
      result_of("dup", {{"a#0", 0.9f}}), result_of("plain", {{"a#0", 0.9f}}),
      result_of("dup", {{"b#0", 0.9f}}), result_of("other", {{"a#0", 0.9f}})};
  // Queries are paired with results by position, not looked up by id. plain has no expectations
  // and yields no row. ghost meets the result other at index 3, and tail falls past the four
  // results, so 4 rows come out.
  std::vector<QuerySpec> queries = {{"dup", "one", {"a"}},
                                    {"plain", "two", {}},
                                    {"dup", "three", {"b"}},
                                    {"ghost", "four", {"a"}},
                                    {"tail", "five", {"a"}}};
  auto rows = expectation_rows(results, queries, 5);
  ASSERT_EQ(rows.size(), 4u);
  // Each query of the repeated id is judged against the result at its own position.
  EXPECT_EQ(rows[0].query_id, "dup");
  EXPECT_EQ(rows[0].status, "PASS");
  EXPECT_EQ(rows[0].top_docs, std::vector<std::string>{"a"});
  EXPECT_EQ(rows[1].query_id, "dup");
  EXPECT_EQ(rows[1].status, "PASS");
  EXPECT_EQ(rows[1].top_docs, std::vector<std::string>{"b"});
  // A query without a result of its own (another id at its position, or none left): no ranks.
  const char* const without[] = {"ghost", "tail"};
  // Rows 2 and 3 hold ghost and tail. Their rank lists are absent rather than empty, which is how
  // a missing result differs from an empty ranking.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(without[i]);
    const ExpectationRow& row = rows[i + 2];
    EXPECT_EQ(row.query_id, without[i]);
    EXPECT_EQ(row.status, "FAIL");
    EXPECT_FALSE(row.best_rank.has_value());
    EXPECT_TRUE(row.top_docs.empty());
    EXPECT_FALSE(row.top_doc_ranks.has_value());
    EXPECT_FALSE(row.expected_ranks.has_value());
  }
}

TEST(SimulationExpectedDocRank, FirstChunkOfTheDocumentInRankedOrder) {
  // b#0 at rank 2 is b's first chunk in ranked order, ahead of b#1 and the bare b.
  RetrievalResult r = result_of("q", {{"a#4", 0.9f}, {"b#0", 0.8f}, {"b#1", 0.7f}, {"b", 0.6f}});
  auto b = expected_doc_rank(r, "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->doc, "b");
  EXPECT_EQ(b->rank, 2u);
  // a#4 finds nothing even though it appears verbatim as a chunk id, because the expected name is
  // compared with documents.
  EXPECT_FALSE(expected_doc_rank(r, "a#4").has_value());
  EXPECT_FALSE(expected_doc_rank(r, "c").has_value());
}

// A small fixture touching every branch of the report: a PASS row, a FAIL row with a retrieved
// document, a long id with quotes and a backslash in its expected document, a query without a
// result, queries without expectations, four weak queries and two findings.
struct SimFixture {
  loader::Corpus corpus;
  std::vector<RetrievalResult> results;
  std::vector<QuerySpec> queries;
  std::vector<Finding> findings;
  config::Config config;

  // The three documents and seven chunks are only counts. Of the six queries, q6 has no result and
  // q3 and q5 have no expectations. Four of the five results have a top-1 score below both
  // thresholds.
  SimFixture() {
    corpus.documents.resize(3);
    corpus.chunks.resize(7);
    results = {
        result_of("r\xC3\xA9"
                  "1",
                  {{"setup.md#0", 1.0f},
                   {"guide.md#2", 0.75f},
                   {"setup.md#1", 0.5f},
                   {"faq.md#5", 0.3f}}),
        result_of("q2", {{"setup.md#0", 0.125f}}),
        result_of("q3", {}),
        result_of("a-very-long-query-id", {}),
        result_of("q5", {}),
    };
    // Only the first result gets a real query text. The JSON retrievals show each result's own
    // text, so q2 appears as text rather than the spec's rate limits.
    results[0].query_text = "reset password";
    queries = {{"r\xC3\xA9"
                "1",
                "reset password",
                {"guide.md", "faq.md"}},
               {"q2", "rate limits", {"limits.md"}},
               {"q3", "hello", {}},
               {"a-very-long-query-id", "odd", {"x\"y\\z.md"}},
               {"q5", "nothing", {}},
               {"q6", "ghost", {"faq.md"}}};
    // The finding data mixes a string, two floats and a list of strings.
    findings = {
        {Severity::High,
         "DOMINANT_DOCUMENT",
         "setup.md appears as top-1 in 40% of queries (top-k 60%)",
         {{"doc", "setup.md"}, {"rate_topk", 0.6f}, {"rate_top1", 0.4f}}},
        {Severity::Fail,
         "EXPECTATION_MISS",
         "Query q2 expected [\"limits.md\"], not found in top 5",
         {{"query_id", "q2"}, {"expected", std::vector<std::string>{"limits.md"}}}},
    };
  }
  ReportArtifact artifact() const {
    // Builds the artifact afresh on each call, so a test that edits the fixture's members
    // beforehand sees its changes.
    return simulation_artifact(corpus, results, queries, config, findings);
  }
};

// Queries counts the five results, not the six specs, and PASS 1 with FAIL 3 comes from the four
// expectation rows. Columns are padded with é counted as one character, and an over-long value
// runs on with a single space. q2, at 0.125, sits in both the weak and the no-match list.
const char* const FIXTURE_TEXT = R"txt(RAG Retrieval Simulation
========================

Queries: 5
Documents: 3
Chunks: 7
Config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | embedder Null
PASS: 1  FAIL: 3

Expectations (top-3 preview):
query        stat   best_rank  expected             top3
ré1          PASS   2          ["guide.md", "faq.md"] ["setup.md", "guide.md"]
q2           FAIL   -          ["limits.md"]        ["setup.md"]
a-very-long-query-id FAIL   -          ["x\"y\\z.md"]       []
q6           FAIL   -          ["faq.md"]           []

Weak/no-match queries:
  weak (0.35): ["q2", "q3", "a-very-long-query-id"]
  no-match (0.25): ["q2", "q3", "a-very-long-query-id"]

- HIGH: setup.md appears as top-1 in 40% of queries (top-k 60%)
- FAIL: Query q2 expected ["limits.md"], not found in top 5
)txt";

// Compares the whole rendered report against the fixture text, so any change in spacing or order
// fails.
TEST(SimulationReportText, FixtureLineByLine) {
  SimFixture f;
  EXPECT_EQ(simulation_text(f.artifact(), f.config), FIXTURE_TEXT);
}

TEST(SimulationReportText, NoRowsNoWeakQueriesNoFindings) {
  SimFixture f;
  // The single result scores 0.9, above the raised low threshold of 0.5, and has no expectations.
  // So neither the expectations table nor the weak section is printed.
  f.results = {result_of("q1", {{"a.md#0", 0.9f}})};
  f.queries = {{"q1", "query", {}}};
  f.findings.clear();
  f.config.low_sim_threshold = 0.5f;
  // 0.125 is an exact tie at two decimals and prints as 0.12.
  f.config.no_match_threshold = 0.125f;
  f.config.embedder = config::EmbedderConfig::openai("m", "http://h/v1");
  const char* expected = R"txt(RAG Retrieval Simulation
========================

Queries: 1
Documents: 3
Chunks: 7
Config: size 400 overlap 40 | top_k 5 | thresholds low 0.50 no-match 0.12 | embedder OpenAI { model: "m", base_url: "http://h/v1" }
PASS: 0  FAIL: 0

No findings.
)txt";
  EXPECT_EQ(simulation_text(f.artifact(), f.config), expected);
}

TEST(SimulationReportText, WeakLineWithoutNoMatchLine) {
  SimFixture f;
  // w1 scores 0.3, under low 0.35 but not under no-match 0.25. So only the weak line is printed,
  // and the no-match line is left out entirely.
  f.results = {result_of("w1", {{"a.md#0", 0.3f}}), result_of("ok", {{"a.md#0", 0.9f}})};
  f.queries = {{"w1", "query", {}}, {"ok", "query", {}}};
  f.findings.clear();
  std::string text = simulation_text(f.artifact(), f.config);
  EXPECT_NE(
      text.find(
          "PASS: 0  FAIL: 0\n\nWeak/no-match queries:\n  weak (0.35): [\"w1\"]\n\nNo findings.\n"),
      std::string::npos)
      << text;
}

// Finding data floats are widened (0.6000000238418579), while ranked scores print at float
// precision (0.3). avg_top1_similarity is (1.0 + 0.125 + 0 + 0 + 0) / 5 = 0.225, with empty
// rankings counting as 0. top3_freq counts setup.md once for ré1, although it holds two of ré1's
// top three chunks. q6, having no result, carries no rank keys.
const char* const FIXTURE_JSON = R"txt({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "simulate"
  },
  "documents": 3,
  "chunks": 7,
  "passes": 1,
  "fails": 3,
  "findings": [
    {
      "severity": "High",
      "code": "DOMINANT_DOCUMENT",
      "message": "setup.md appears as top-1 in 40% of queries (top-k 60%)",
      "data": {
        "doc": "setup.md",
        "rate_topk": 0.6000000238418579,
        "rate_top1": 0.4000000059604645
      }
    },
    {
      "severity": "Fail",
      "code": "EXPECTATION_MISS",
      "message": "Query q2 expected [\"limits.md\"], not found in top 5",
      "data": {
        "query_id": "q2",
        "expected": [
          "limits.md"
        ]
      }
    }
  ],
  "retrievals": [
    {
      "query_id": "ré1",
      "query_text": "reset password",
      "ranked": [
        {
          "chunk_id": "setup.md#0",
          "score": 1.0,
          "rank": 1
        },
        {
          "chunk_id": "guide.md#2",
          "score": 0.75,
          "rank": 2
        },
        {
          "chunk_id": "setup.md#1",
          "score": 0.5,
          "rank": 3
        },
        {
          "chunk_id": "faq.md#5",
          "score": 0.3,
          "rank": 4
        }
      ]
    },
    {
      "query_id": "q2",
      "query_text": "text",
      "ranked": [
        {
          "chunk_id": "setup.md#0",
          "score": 0.125,
          "rank": 1
        }
      ]
    },
    {
      "query_id": "q3",
      "query_text": "text",
      "ranked": []
    },
    {
      "query_id": "a-very-long-query-id",
      "query_text": "text",
      "ranked": []
    },
    {
      "query_id": "q5",
      "query_text": "text",
      "ranked": []
    }
  ],
  "expectations": [
    {
      "query_id": "ré1",
      "expected": [
        "guide.md",
        "faq.md"
      ],
      "best_rank": 2,
      "top_docs": [
        "setup.md",
        "guide.md"
      ],
      "status": "PASS",
      "top_doc_ranks": [
        {
          "doc": "setup.md",
          "rank": 1
        },
        {
          "doc": "guide.md",
          "rank": 2
        }
      ],
      "expected_ranks": [
        {
          "doc": "guide.md",
          "rank": 2
        },
        {
          "doc": "faq.md",
          "rank": 4
        }
      ]
    },
    {
      "query_id": "q2",
      "expected": [
        "limits.md"
      ],
      "best_rank": null,
      "top_docs": [
        "setup.md"
      ],
      "status": "FAIL",
      "top_doc_ranks": [
        {
          "doc": "setup.md",
          "rank": 1
        }
      ],
      "expected_ranks": []
    },
    {
      "query_id": "a-very-long-query-id",
      "expected": [
        "x\"y\\z.md"
      ],
      "best_rank": null,
      "top_docs": [],
      "status": "FAIL",
      "top_doc_ranks": [],
      "expected_ranks": []
    },
    {
      "query_id": "q6",
      "expected": [
        "faq.md"
      ],
      "best_rank": null,
      "top_docs": [],
      "status": "FAIL"
    }
  ],
  "sim_summary": {
    "queries": 5,
    "avg_top1_similarity": 0.225,
    "low_similarity_queries": 4,
    "no_match_queries": 4,
    "top1_freq": [
      {
        "doc_id": "setup.md",
        "count": 2
      }
    ],
    "top3_freq": [
      {
        "doc_id": "setup.md",
        "count": 2
      },
      {
        "doc_id": "guide.md",
        "count": 1
      }
    ],
    "low_similarity_query_ids": [
      "q2",
      "q3",
      "a-very-long-query-id",
      "q5"
    ],
    "no_match_query_ids": [
      "q2",
      "q3",
      "a-very-long-query-id",
      "q5"
    ]
  },
  "config": {
    "chunk_size": 400,
    "chunk_overlap": 40,
    "min_tokens": 60,
    "max_tokens": 1200,
    "top_k": 5,
    "dominant_threshold": 0.3,
    "low_sim_threshold": 0.35,
    "no_match_threshold": 0.25,
    "embedder": "Null",
    "seed": 42
  }
})txt";

TEST(SimulationReportJson, FixtureByteForByte) {
  SimFixture f;
  const std::string json = report_artifact_to_json(f.artifact());
  EXPECT_EQ(json, FIXTURE_JSON);
}

TEST(SimulationReportJson, NoResultsLeaveOutRetrievalsButKeepEmptyExpectations) {
  SimFixture f;
  f.results.clear();
  f.queries.clear();
  f.findings.clear();
  // With no results or queries, retrievals is dropped, yet expectations stays as an empty array.
  // avg_top1_similarity is 0.0 when there are zero queries.
  const std::string json = report_artifact_to_json(f.artifact());
  EXPECT_NE(
      json.find("  \"passes\": 0,\n  \"fails\": 0,\n  \"findings\": [],\n  \"expectations\": [],\n"
                "  \"sim_summary\": {\n    \"queries\": 0,\n    \"avg_top1_similarity\": 0.0,\n"),
      std::string::npos)
      << json;
  EXPECT_EQ(json.find("retrievals"), std::string::npos);
  // The simulate artifact does not carry coverage or chunk_stats.
  EXPECT_EQ(json.find("coverage"), std::string::npos);
  EXPECT_EQ(json.find("chunk_stats"), std::string::npos);
}

TEST(SimulationRender, WritesTheFileAndPrintsTheSameJsonWithOneLineFeed) {
  testing::TempDir dir;
  SimFixture f;
  OutputOptions out;
  // The nested arts directory does not exist yet, and the writer creates it.
  out.artifacts_dir = dir.path() / "arts";
  out.json = true;
  ::testing::internal::CaptureStdout();
  Status s = render_simulation(f.corpus, f.results, f.queries, f.config, f.findings, out);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.has_value()) << s.error().describe();
  EXPECT_EQ(testing::read_file(dir.path() / "arts" / "simulation.json"), FIXTURE_JSON);
  // The printed JSON is the file's bytes plus one line feed, while the file itself ends at the
  // brace.
  EXPECT_EQ(printed, std::string(FIXTURE_JSON) + "\n");
}

TEST(SimulationRender, PrintsTheTextReportWithoutJsonFlag) {
  testing::TempDir dir;
  SimFixture f;
  OutputOptions out;
  // Without the json flag, the text report is printed, and the file named by json_out is still
  // written.
  out.json_out = dir.path() / "sim.json";
  ::testing::internal::CaptureStdout();
  Status s = render_simulation(f.corpus, f.results, f.queries, f.config, f.findings, out);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.has_value()) << s.error().describe();
  EXPECT_EQ(printed, FIXTURE_TEXT);
  EXPECT_EQ(testing::read_file(dir.path() / "sim.json"), FIXTURE_JSON);
}

}  // namespace
}  // namespace kelvane::report
