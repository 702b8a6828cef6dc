// The shared report layer: JSON of the shared records, which keys each command's artifact
// carries, the destination rules, and the text reports of chunks, coverage and readiness.

#include "report/report_artifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config.h"
#include "report/corpus_reports.h"
#include "report/text.h"
#include "test_support.h"

namespace kelvane::report {
namespace {

namespace fs = std::filesystem;
using diagnostics::ChunkStats;
using diagnostics::CoverageStats;
using diagnostics::Finding;
using diagnostics::Severity;
using diagnostics::SimSummary;

// The keys of the outermost object, in order (members at two spaces of indentation).
std::vector<std::string> top_level_keys(const std::string& json) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  // Matches a line feed, exactly two spaces and a quote. A nested member has a space where that
  // quote would be, so only depth-one keys are collected, in the order they appear.
  while ((pos = json.find("\n  \"", pos)) != std::string::npos) {
    // Skips the line feed, the two spaces and the opening quote (4 characters) to land on the
    // first character of the key.
    std::size_t start = pos + 4;
    std::size_t end = json.find('"', start);
    keys.push_back(json.substr(start, end - start));
    // Resumes from the closing quote, so the next match can only be on a later line.
    pos = end;
  }
  return keys;
}

// Only the sizes matter to the reports under test. The documents and chunks stay
// default-constructed, and the writers read only their counts.
loader::Corpus corpus_of(std::size_t documents, std::size_t chunks) {
  loader::Corpus corpus;
  corpus.documents.resize(documents);
  corpus.chunks.resize(chunks);
  return corpus;
}

// Sets only the command and the two counts and leaves every optional block unset. This is the
// baseline that the exact-output tests below extend.
ReportArtifact minimal_artifact() {
  ReportArtifact a;
  a.meta.command = "chunks";
  a.documents = 2;
  a.chunks = 5;
  return a;
}

std::string to_json(const ReportArtifact& a) { return report_artifact_to_json(a); }

TEST(ReportArtifactJson, MinimalRecordKeepsFindingsAndLeavesOutTheRest) {
  // The findings array is written even when it is empty. passes, fails, coverage, chunk_stats and
  // config are left out because they were never set.
  EXPECT_EQ(to_json(minimal_artifact()), R"txt({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "chunks"
  },
  "documents": 2,
  "chunks": 5,
  "findings": []
})txt");
}

TEST(ReportArtifactJson, FindingsWithSeverityNamesAndDataInInsertionOrder) {
  // The second finding lists z before a, and the output keeps that order, so data keys follow
  // insertion rather than being sorted. 0.3f comes out widened as 0.30000001192092896, NaN becomes
  // null, and the embedded quote is escaped with a backslash.
  std::vector<Finding> findings = {
      {Severity::Medium, "OVERSIZED_CHUNK", "3 chunks exceed max_tokens 1200", {}},
      {Severity::Info, "X", "info", {{"z", 0.3f}, {"a", std::numeric_limits<double>::quiet_NaN()}}},
      {Severity::Low, "Y", "q\"uote", {{"n", std::uint64_t{7}}}},
  };
  ReportArtifact a = minimal_artifact();
  a.findings = findings;
  EXPECT_EQ(to_json(a), R"txt({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "chunks"
  },
  "documents": 2,
  "chunks": 5,
  "findings": [
    {
      "severity": "Medium",
      "code": "OVERSIZED_CHUNK",
      "message": "3 chunks exceed max_tokens 1200",
      "data": {}
    },
    {
      "severity": "Info",
      "code": "X",
      "message": "info",
      "data": {
        "z": 0.30000001192092896,
        "a": null
      }
    },
    {
      "severity": "Low",
      "code": "Y",
      "message": "q\"uote",
      "data": {
        "n": 7
      }
    }
  ]
})txt");
}

TEST(ReportArtifactJson, ChunkStatsCoverageAndConfigBlocks) {
  config::Config cfg;
  cfg.embedder = config::EmbedderConfig::openai("text-embedding-3-small", "http://127.0.0.1:9/v1");
  cfg.dominant_threshold = 1.0f;
  // Fields in declaration order are documents, chunks, avg_tokens, min, max, p50, p95, large,
  // small and duplicate. An infinite avg_tokens is written as null, just as the NaN in finding
  // data is.
  ChunkStats stats{2, 5, std::numeric_limits<float>::infinity(), 3, 90, 40, 88, 0, 1, 0};
  // The order is queries, good, weak, none, which the coverage block in the JSON repeats.
  CoverageStats coverage{4, 1, 2, 1};
  ReportArtifact a = minimal_artifact();
  // passes and fails are set directly here rather than derived from coverage. The writer places
  // them before findings, while coverage, chunk_stats and config come after it.
  a.passes = 1;
  a.fails = 3;
  // The artifact holds only a pointer, so the local CoverageStats must outlive every use of a.
  a.coverage = &coverage;
  a.chunk_stats = stats;
  // Only the embedder and dominant_threshold differ from the defaults. The whole value 1.0f keeps
  // its point, and the embedder appears as one quoted descriptive string.
  a.config = report_config(cfg);
  EXPECT_EQ(to_json(a), R"txt({
  "meta": {
    "schema_version": "1",
    "tool_version": "0.1.1",
    "command": "chunks"
  },
  "documents": 2,
  "chunks": 5,
  "passes": 1,
  "fails": 3,
  "findings": [],
  "coverage": {
    "queries": 4,
    "good": 1,
    "weak": 2,
    "none": 1
  },
  "chunk_stats": {
    "documents": 2,
    "chunks": 5,
    "avg_tokens": null,
    "min_tokens": 3,
    "max_tokens": 90,
    "p50_tokens": 40,
    "p95_tokens": 88,
    "large_chunks": 0,
    "small_chunks": 1,
    "duplicate_chunks": 0
  },
  "config": {
    "chunk_size": 400,
    "chunk_overlap": 40,
    "min_tokens": 60,
    "max_tokens": 1200,
    "top_k": 5,
    "dominant_threshold": 1.0,
    "low_sim_threshold": 0.35,
    "no_match_threshold": 0.25,
    "embedder": "OpenAI { model: \"text-embedding-3-small\", base_url: \"http://127.0.0.1:9/v1\" }",
    "seed": 42
  }
})txt");
}

// A whole value keeps its ".0" at every magnitude, in a 32-bit field and in a finding's data
// (widened to 64 bits first).
TEST(ReportArtifactJson, WholeFloatsKeepTheirPointAtAnyMagnitude) {
  // Each value is checked twice. As avg_tokens it is printed at float precision; as finding data
  // it is widened to double before printing.
  struct Case {
    const char* name;
    float value;
    const char* field;  // the 32-bit text
    const char* data;   // the widened text
  };
  // 1e16f is exactly 10000000272564224, so both texts agree. Fractions differ because widening
  // exposes the float's rounding error, and 1e-7 switches to exponent form without padding the
  // exponent.
  const Case cases[] = {
      {"small", 12.0f, "12.0", "12.0"},
      {"hundred thousand", 1e5f, "100000.0", "100000.0"},
      {"minus two hundred thousand", -2e5f, "-200000.0", "-200000.0"},
      {"ten to the sixteen", 1e16f, "10000000272564224.0", "10000000272564224.0"},
      {"fraction", 0.1f, "0.1", "0.10000000149011612"},
      {"small fraction", 1e-7f, "1e-7", "1.0000000116860974e-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportArtifact a = minimal_artifact();
    std::vector<Finding> findings = {{Severity::Info, "X", "x", {{"v", c.value}}}};
    a.findings = findings;
    a.chunk_stats = ChunkStats{1, 1, c.value, 1, 1, 1, 1, 0, 0, 0};
    const std::string json = to_json(a);
    // The trailing comma and line feed pin the whole value, since min_tokens follows avg_tokens. A
    // longer number that merely starts with the expected text therefore cannot match.
    EXPECT_NE(json.find(std::string("\"avg_tokens\": ") + c.field + ",\n"), std::string::npos)
        << json;
    // The data value is the only member of its object, so a line feed follows it with no comma.
    EXPECT_NE(json.find(std::string("\"v\": ") + c.data + "\n"), std::string::npos) << json;
  }
}

// Which top-level keys each writer puts into its artifact.
TEST(ReportArtifactFields, EachCommandFillsItsOwnKeys) {
  // Every artifact starts with these keys, so each case lists only what follows them.
  const std::vector<std::string> head = {"meta", "documents", "chunks"};
  auto keys = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  config::Config cfg;
  loader::Corpus corpus = corpus_of(2, 3);
  std::vector<Finding> none;
  // Default stats and summary are enough here, because the test inspects which keys appear, not
  // their values.
  ChunkStats stats;
  SimSummary summary;
  CoverageStats coverage{3, 1, 1, 1};
  struct Case {
    const char* name;
    const char* file;
    std::function<Status(const OutputOptions&)> render;
    std::vector<std::string> expected;
  };
  // The chunks artifact carries no config, and coverage without queries carries no passes or
  // fails. Readiness never carries passes or fails, even with queries.
  const std::vector<Case> cases = {
      {"chunks", "chunks.json",
       [&](const OutputOptions& o) { return render_chunks(corpus, none, stats, cfg, o); },
       keys({"findings", "chunk_stats"})},
      {"coverage without queries", "coverage.json",
       [&](const OutputOptions& o) { return render_coverage(corpus, none, std::nullopt, cfg, o); },
       keys({"findings", "config"})},
      {"coverage with queries", "coverage.json",
       [&](const OutputOptions& o) { return render_coverage(corpus, none, coverage, cfg, o); },
       keys({"passes", "fails", "findings", "coverage", "config"})},
      {"readiness without queries", "readiness.json",
       [&](const OutputOptions& o) {
         return render_readiness(corpus, none, stats, std::nullopt, std::nullopt, cfg, o);
       },
       keys({"findings", "chunk_stats", "config"})},
      {"readiness with queries", "readiness.json",
       [&](const OutputOptions& o) {
         return render_readiness(corpus, none, stats, summary, coverage, cfg, o);
       },
       keys({"findings", "coverage", "chunk_stats", "sim_summary", "config"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case stops one case's file from satisfying a later case that writes
    // the same name.
    testing::TempDir dir;
    OutputOptions out;
    out.artifacts_dir = dir.path();
    ::testing::internal::CaptureStdout();
    Status s = c.render(out);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    std::string json = testing::read_file(dir.path() / c.file);
    EXPECT_EQ(top_level_keys(json), c.expected);
    // The command is the case name up to its first space, so "readiness with queries" gives
    // readiness. For "chunks", find returns npos and substr keeps the whole name.
    EXPECT_NE(json.find("\"command\": \"" +
                        std::string(c.name).substr(0, std::string(c.name).find(' ')) + "\""),
              std::string::npos);
  }
}

TEST(ReportArtifactFields, CoveragePassesAreGoodAndFailsAreWeakPlusNone) {
  testing::TempDir dir;
  OutputOptions out;
  out.json_out = dir.path() / "c.json";
  // Six queries in total: 1 good, 2 weak and 3 none.
  CoverageStats coverage{6, 1, 2, 3};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(render_coverage(corpus_of(1, 1), {}, coverage, config::Config{}, out).has_value());
  ::testing::internal::GetCapturedStdout();
  std::string json = testing::read_file(dir.path() / "c.json");
  // passes equals good (1) and fails equals weak plus none (2 + 3 = 5). The match also fixes that
  // the two keys are adjacent and how they are indented.
  EXPECT_NE(json.find("\"passes\": 1,\n  \"fails\": 5,"), std::string::npos) << json;
}

// The destination rule of every JSON artifact.
TEST(ReportArtifactDestination, JsonOutBeatsArtifactsDirWhichBeatsNothing) {
  // Every destination must receive exactly the text the serializer produces.
  const std::string expected = to_json(minimal_artifact());
  {
    SCOPED_TRACE("neither option: nothing written");
    testing::TempDir dir;
    ASSERT_TRUE(
        write_report_artifact(std::nullopt, std::nullopt, "chunks.json", minimal_artifact()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  {
    SCOPED_TRACE("--json-out with missing parents");
    testing::TempDir dir;
    fs::path out = dir.path() / "a" / "b" / "c.json";
    // json_out wins. Its missing parents a/b are created, and the artifacts directory is neither
    // used nor created.
    ASSERT_TRUE(write_report_artifact(dir.path() / "arts", out, "chunks.json", minimal_artifact()));
    EXPECT_EQ(testing::read_file(out), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "arts"));
  }
  {
    SCOPED_TRACE("--artifacts-dir created and joined with the file name");
    testing::TempDir dir;
    fs::path arts = dir.path() / "x" / "y";
    // The two missing levels x/y are created before the given file name is joined to them.
    ASSERT_TRUE(write_report_artifact(arts, std::nullopt, "readiness.json", minimal_artifact()));
    EXPECT_EQ(testing::read_file(arts / "readiness.json"), expected);
    // The written file ends at the closing brace, with no trailing line feed.
    EXPECT_EQ(expected.back(), '}');
  }
  {
    SCOPED_TRACE("an existing longer file is replaced whole");
    testing::TempDir dir;
    // A 4096-byte file, far longer than the artifact, so any bytes left over from a write that did
    // not truncate would show up.
    fs::path out = dir.write("out.json", std::string(4096, 'x'));
    ASSERT_TRUE(write_report_artifact(std::nullopt, out, "chunks.json", minimal_artifact()));
    EXPECT_EQ(testing::read_file(out), expected);
  }
}

TEST(ReportArtifactDestination, UnwritableDestinationIsTheBareOsErrorAndPrintsNothing) {
  testing::TempDir dir;
  // A directory named chunks.json sits exactly where the artifacts-dir case would write its file.
  fs::create_directories(dir.path() / "chunks.json");
  // A regular file, used as a would-be parent directory in the second case.
  dir.write("plain", "x");
  struct Case {
    const char* name;
    OutputOptions out;
    std::string message;
  };
  // Each OutputOptions starts from {} and then gets one or two fields set, so all its other
  // options stay at their defaults.
  std::vector<Case> cases(3);
  cases[0] = {"file name taken by a directory", {}, "Is a directory (os error 21)"};
  cases[0].out.artifacts_dir = dir.path();
  cases[1] = {"--json-out under a regular file", {}, "Not a directory (os error 20)"};
  cases[1].out.json_out = dir.path() / "plain" / "out.json";
  cases[2] = {"--json-out is a directory, with --json", {}, "Is a directory (os error 21)"};
  cases[2].out.json_out = dir.path() / "chunks.json";
  // Nothing is printed when the write fails, even though --json asks for the JSON on stdout.
  cases[2].out.json = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    Status s = render_chunks(corpus_of(1, 1), {}, ChunkStats{}, config::Config{}, c.out);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(s.has_value());
    // The error chain has a single entry holding only the operating system's message and error
    // number, with no added context such as the path.
    EXPECT_EQ(s.error().chain(), std::vector<std::string>{c.message});
    EXPECT_EQ(printed, "");
  }
}

TEST(ChunksReportText, PercentagesOfTheChunkCount) {
  struct Case {
    const char* name;
    std::uint64_t chunks, large, small;
    const char* line;
  };
  // Percentages of the chunk count are rounded half to even: 1/8 is 12.5% and gives 12, while 3/8
  // is 37.5% and gives 38. Zero chunks prints 0%. The bounds > 1200 and < 60 are the default
  // max_tokens and min_tokens.
  const std::vector<Case> cases = {
      {"all small", 4, 0, 4, "Large (>1200): 0 (0%) | Small (<60): 4 (100%)\n"},
      {"no chunks", 0, 0, 0, "Large (>1200): 0 (0%) | Small (<60): 0 (0%)\n"},
      {"one in eight is 12.5, a tie to even", 8, 1, 3,
       "Large (>1200): 1 (12%) | Small (<60): 3 (38%)\n"},
      {"thirds", 3, 1, 2, "Large (>1200): 1 (33%) | Small (<60): 2 (67%)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportArtifact a = minimal_artifact();
    a.chunks = c.chunks;
    ChunkStats stats;
    stats.chunks = c.chunks;
    // 12.25 is exact in binary, so printing one decimal meets a true tie and gives 12.2, the even
    // digit.
    stats.avg_tokens = 12.25f;
    stats.large_chunks = c.large;
    stats.small_chunks = c.small;
    a.chunk_stats = stats;
    // With no findings, the report ends with a blank line followed by the No findings line.
    std::string expected =
        "Chunk Diagnostics\n=================\n\nChunks: " + std::to_string(c.chunks) +
        "\nAvg tokens: 12.2\n" + c.line + "\nNo findings.\n";
    EXPECT_EQ(chunks_text(a, config::Config{}), expected);
  }
}

TEST(CorpusReportText, CoverageWithAndWithoutQueries) {
  std::vector<Finding> findings = {
      {Severity::Medium, "TOPIC_DOMINANCE", "billing topic dominates corpus (60%)", {}}};
  ReportArtifact a = minimal_artifact();
  a.findings = findings;
  // Without coverage, the report is titled Topic Coverage and holds only the findings. With
  // coverage, it becomes Retrieval Coverage and adds the counts and the config line.
  EXPECT_EQ(coverage_text(a, config::Config{}),
            "Topic Coverage\n==============\n\n- MEDIUM: billing topic dominates corpus (60%)\n");
  CoverageStats coverage{7, 4, 2, 1};
  a.findings = {};
  a.coverage = &coverage;
  EXPECT_EQ(
      coverage_text(a, config::Config{}),
      "Retrieval Coverage\n==================\n\nQueries: 7\nGood: 4  Weak: 2  None: 1\n"
      "Config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | embedder Null\n"
      "No findings.\n");
}

TEST(CorpusReportText, ReadinessShowsMeasuredTokenCounts) {
  std::vector<Finding> findings = {
      {Severity::High, "MISSING_METADATA", "2 docs missing region", {}},
      {Severity::Fail, "EXPECTATION_MISS", "Query q1 expected [\"a.md\"], not found in top 5", {}},
  };
  ReportArtifact a = minimal_artifact();
  a.findings = findings;
  // avg_tokens prints as 15.0 with one decimal, while min 10, max 20, p50 20 and p95 20 print as
  // integers.
  a.chunk_stats = ChunkStats{2, 5, 15.0f, 10, 20, 20, 20, 0, 5, 0};
  config::Config cfg;
  cfg.low_sim_threshold = 0.125f;   // an exact tie, to the even digit
  cfg.no_match_threshold = 0.015f;  // stored as 0.01499999..., so 0.01
  // Thresholds print with two decimals. The readiness text has no passes or fails line.
  EXPECT_EQ(readiness_text(a, cfg),
            "RAG Retrieval Readiness Report\n==============================\n\n"
            "Documents: 2\nChunks: 5\n\n"
            "Chunk config: size 400 overlap 40 | top_k 5 | thresholds low 0.12 no-match 0.01 | "
            "embedder Null\n"
            "Chunk size avg 15.0 | min 10 | max 20 | p50 20 | p95 20\n"
            "- HIGH: 2 docs missing region\n"
            "- FAIL: Query q1 expected [\"a.md\"], not found in top 5\n");
}

TEST(ReportTextPieces, TitleCountsCharactersAndLabelsEverySeverity) {
  // The underline counts characters, not bytes. Café takes five bytes in UTF-8 but gets four
  // equals signs.
  EXPECT_EQ(title_block("Caf\xC3\xA9"), "Caf\xC3\xA9\n====\n\n");
  std::vector<Finding> findings;
  // Labels are the upper-case severity names and follow the order of the findings, not any ranking
  // of severity.
  for (auto s : {Severity::High, Severity::Medium, Severity::Low, Severity::Info, Severity::Fail}) {
    findings.push_back({s, "C", "m", {}});
  }
  EXPECT_EQ(findings_block(findings), "- HIGH: m\n- MEDIUM: m\n- LOW: m\n- INFO: m\n- FAIL: m\n");
  EXPECT_EQ(findings_block({}), "No findings.\n");
}

// The buckets of the coverage report do not overlap: weak excludes the no-match queries.
TEST(CoverageBuckets, BoundariesEmptyListsAndNaN) {
  using retrieval::RetrievalResult;
  // Builds a result whose single ranked chunk carries the given top-1 score.
  auto top1 = [](float score) { return RetrievalResult{"q", "t", {{"a#0", score, 1}}}; };
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    float low, no_match;
    CoverageStats expected;
  };
  // A query is good when its top-1 score is at least low, weak when it is at least no_match but
  // below low, and none otherwise. In the first case 0.35 and 0.9 are good, 0.25 is weak and 0.2
  // is none.
  const std::vector<Case> cases = {
      {"equal to low is good, equal to no-match is weak",
       {top1(0.35f), top1(0.25f), top1(0.2f), top1(0.9f)},
       0.35f,
       0.25f,
       {4, 2, 1, 1}},
      {"no ranked chunks counts as 0.0",
       {RetrievalResult{"q", "t", {}}},
       0.35f,
       0.25f,
       {1, 0, 0, 1}},
      {"no ranked chunks with thresholds at 0",
       {RetrievalResult{"q", "t", {}}},
       0.0f,
       0.0f,
       {1, 1, 0, 0}},
      {"no ranked chunks, only no-match at 0",
       {RetrievalResult{"q", "t", {}}},
       0.5f,
       0.0f,
       {1, 0, 1, 0}},
      {"NaN is none", {top1(std::nanf(""))}, 0.35f, 0.25f, {1, 0, 0, 1}},
      {"no results", {}, 0.35f, 0.25f, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty ranked list is scored as 0.0, so its bucket depends only on where the thresholds
    // sit. NaN fails every comparison and falls to none. An empty result list gives all zeros.
    CoverageStats got = diagnostics::coverage_stats(c.results, c.low, c.no_match);
    EXPECT_EQ(got.queries, c.expected.queries);
    EXPECT_EQ(got.good, c.expected.good);
    EXPECT_EQ(got.weak, c.expected.weak);
    EXPECT_EQ(got.none, c.expected.none);
  }
}

}  // namespace
}  // namespace kelvane::report
