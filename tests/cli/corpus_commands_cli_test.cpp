// chunks, coverage and readiness as a user runs them, on the simulate fixture (two one-line
// documents of 11 words with full front matter; see simulate_cli_test.cpp for why every ranking
// is known) and on small corpora written by the tests.

#include <gtest/gtest.h>

#include <filesystem>

#include "../test_support.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own copy of the sim fixture, copied recursively into a fresh temp directory,
// so files a test writes or edits never reach the shared fixture. Relative arguments such as
// "docs", "queries.txt" and "arts" resolve against that copy because it is the working directory
// of every run.
struct Workdir {
  TempDir dir;
  Workdir() {
    fs::copy(source_dir() / "tests/fixtures/reports/sim", dir.path(), fs::copy_options::recursive);
  }
  RunResult run(const std::vector<std::string>& args) const {
    // Only the working directory is set; the remaining run options are left empty.
    return run_kelvane(args, {dir.path(), {}, {}, {}, {}});
  }
};

const char* const CONFIG_BLOCK = R"txt(  "config": {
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

// Each of the two documents is one chunk of 11 tokens, so avg, min, max, p50 and p95 are all 11.
// Both fall under min_tokens 60 (small_chunks 2) and none exceeds max_tokens 1200. There is no
// trailing comma or newline; callers append "\n}" when it ends the document or ",\n" when config
// follows.
const char* const CHUNK_STATS_BLOCK = R"txt(  "chunk_stats": {
    "documents": 2,
    "chunks": 2,
    "avg_tokens": 11.0,
    "min_tokens": 11,
    "max_tokens": 11,
    "p50_tokens": 11,
    "p95_tokens": 11,
    "large_chunks": 0,
    "small_chunks": 2,
    "duplicate_chunks": 0
  })txt";

// Opening shared by every report: the meta object naming the command, then the document and chunk
// counts. It ends with ",\n" so the next top-level key can be concatenated straight after it, e.g.
// meta_head("chunks") followed by "  \"findings\": [...".
std::string meta_head(const std::string& command) {
  return "{\n  \"meta\": {\n    \"schema_version\": \"1\",\n    \"tool_version\": \"0.1.1\",\n"
         "    \"command\": \"" +
         command + "\"\n  },\n  \"documents\": 2,\n  \"chunks\": 2,\n";
}

// The one finding expected from both chunks and readiness on this fixture, because both 11-token
// chunks are under min_tokens 60. It is indented for a findings array and has no trailing comma.
const char* const TINY_FINDING = R"txt(    {
      "severity": "Low",
      "code": "TINY_CHUNK",
      "message": "2 chunks below min_tokens 60",
      "data": {}
    })txt";

// In the text report, "Small (<60): 2 (100%)" is 2 of the 2 chunks, and the LOW line is the same
// finding that TINY_FINDING holds in JSON.
TEST(CorpusCommandsCli, ChunksTextAndJson) {
  Workdir w;
  RunResult r = w.run({"chunks", "docs"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Chunk Diagnostics\n=================\n\nChunks: 2\nAvg tokens: 11.0\n"
            "Large (>1200): 0 (0%) | Small (<60): 2 (100%)\n\n"
            "- LOW: 2 chunks below min_tokens 60\n");
  EXPECT_EQ(r.err, "");

  // With --json the same document goes both to the artifact and to stdout, and only stdout adds a
  // final newline. The chunks report ends after chunk_stats and carries no config block.
  r = w.run({"chunks", "docs", "--json", "--artifacts-dir", "arts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected = meta_head("chunks") + "  \"findings\": [\n" + TINY_FINDING + "\n  ],\n" +
                         CHUNK_STATS_BLOCK + "\n}";
  EXPECT_EQ(read_file(w.dir / "arts/chunks.json"), expected);
  EXPECT_EQ(r.out, expected + "\n");
  // chunks builds no embedder and so writes no embedding cache.
  EXPECT_FALSE(fs::exists(w.dir / ".brenmoor-cache"));
}

// With no --queries, coverage reports topic coverage: every document falls in the one "general"
// topic (100%), which yields a MEDIUM dominance finding. --json-out writes the JSON to a file
// while stdout keeps the text report.
TEST(CorpusCommandsCli, CoverageWithoutQueriesIsTopicCoverage) {
  Workdir w;
  RunResult r = w.run({"coverage", "docs", "--json-out", "cov.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Topic Coverage\n==============\n\n- MEDIUM: general topic dominates corpus (100%)\n");
  // The topic-coverage JSON has only findings and config: no passes, fails, coverage or
  // chunk_stats keys.
  EXPECT_EQ(read_file(w.dir / "cov.json"),
            meta_head("coverage") +
                "  \"findings\": [\n    {\n      \"severity\": \"Medium\",\n"
                "      \"code\": \"TOPIC_DOMINANCE\",\n"
                "      \"message\": \"general topic dominates corpus (100%)\",\n"
                "      \"data\": {}\n    }\n  ],\n" +
                CONFIG_BLOCK);
}

// With --queries each query goes into a good, weak or none bucket, and the artifact is named after
// the command (a/coverage.json).
TEST(CorpusCommandsCli, CoverageWithQueriesCountsBuckets) {
  Workdir w;
  RunResult r =
      w.run({"coverage", "docs", "--queries", "queries.txt", "--json", "--artifacts-dir", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // qa, qb and qa2 score above 1; the empty query qe scores 0.08, below both thresholds.
  std::string expected =
      meta_head("coverage") +
      "  \"passes\": 3,\n  \"fails\": 1,\n  \"findings\": [],\n"
      "  \"coverage\": {\n    \"queries\": 4,\n    \"good\": 3,\n    \"weak\": 0,\n"
      "    \"none\": 1\n  },\n" +
      CONFIG_BLOCK;
  EXPECT_EQ(read_file(w.dir / "a/coverage.json"), expected);
  EXPECT_EQ(r.out, expected + "\n");

  // With no_match_threshold 0 the empty query (0.08) moves from none to weak.
  r = w.run({"coverage", "docs", "--queries", "queries.txt", "--no-match-threshold", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The override passes validation because 0 is at or below low_sim_threshold 0.35. The config
  // line prints the no-match threshold with two decimals (0.00), and an empty findings list prints
  // "No findings.".
  EXPECT_EQ(
      r.out,
      "Retrieval Coverage\n==================\n\nQueries: 4\nGood: 3  Weak: 1  None: 0\n"
      "Config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.00 | embedder Null\n"
      "No findings.\n");
}

// Banner and counts that start every readiness text report on the fixture, ending in the blank
// line before the chunk config line.
const char* const READINESS_HEAD = R"txt(RAG Retrieval Readiness Report
==============================

Documents: 2
Chunks: 2

)txt";

// Without queries readiness reports only what it can learn from the corpus itself: the config
// line, the chunk size summary and the chunk findings. Its JSON holds findings, chunk_stats and
// config, with no coverage or sim_summary.
TEST(CorpusCommandsCli, ReadinessWithoutQueries) {
  Workdir w;
  RunResult r = w.run({"readiness", "docs", "--artifacts-dir", "arts"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string(READINESS_HEAD) +
                "Chunk config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | "
                "embedder Null\n"
                "Chunk size avg 11.0 | min 11 | max 11 | p50 11 | p95 11\n"
                "- LOW: 2 chunks below min_tokens 60\n");
  EXPECT_EQ(read_file(w.dir / "arts/readiness.json"),
            meta_head("readiness") + "  \"findings\": [\n" + TINY_FINDING + "\n  ],\n" +
                CHUNK_STATS_BLOCK + ",\n" + CONFIG_BLOCK);
  // As with chunks, no embedding cache is written when no queries are given.
  EXPECT_FALSE(fs::exists(w.dir / ".brenmoor-cache"));
}

// Without queries readiness builds no embedder: an OpenAI embedder without a key still works.
TEST(CorpusCommandsCli, ReadinessWithoutQueriesNeedsNoEmbedder) {
  // The config names an openai embedder with a local base_url. Without queries the run succeeds
  // and the embedder is still described in both reports; in JSON the quotes inside that
  // description are escaped.
  Workdir w;
  w.dir.write(
      "brenmoor.toml",
      "[embedder]\nprovider = \"openai\"\nmodel = \"m1\"\nbase_url = \"http://127.0.0.1:9/v1\"\n");
  RunResult r = w.run({"readiness", "docs", "--json-out", "r.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(
      r.out.find("| embedder OpenAI { model: \"m1\", base_url: \"http://127.0.0.1:9/v1\" }\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(read_file(w.dir / "r.json")
                .find("\"embedder\": \"OpenAI { model: \\\"m1\\\", base_url: "
                      "\\\"http://127.0.0.1:9/v1\\\" }\""),
            std::string::npos);

  // Once --queries is given the embedder must be built; this test expects the key to be absent, so
  // the run fails with exit 1, prints nothing on stdout and writes no r2.json.
  r = w.run({"readiness", "docs", "--queries", "queries.txt", "--json-out", "r2.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: OPENAI_API_KEY not set for openai embedder\n");
  EXPECT_FALSE(fs::exists(w.dir / "r2.json"));
}

// Each gate flag without --queries is refused before the documents path is read: "no-such-dir"
// does not exist, yet the error is about --queries, and no artifact is written. The refusal holds
// even for values that could never trip a gate, such as weak 0 or dominant 1.
TEST(CorpusCommandsCli, ReadinessRefusesGatesWithoutQueriesBeforeLoading) {
  Workdir w;
  for (const std::vector<std::string>& flag : {std::vector<std::string>{"--fail-on-weak", "0"},
                                               {"--fail-on-no-match", "3"},
                                               {"--fail-on-dominant", "1"}}) {
    SCOPED_TRACE(flag[0]);
    std::vector<std::string> args = {"readiness", "no-such-dir", "--artifacts-dir", "arts"};
    // The gate flag and its value go after the positional path and --artifacts-dir.
    args.insert(args.end(), flag.begin(), flag.end());
    RunResult r = w.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: --fail-on-* flags for readiness require --queries\n");
    EXPECT_FALSE(fs::exists(w.dir / "arts/readiness.json"));
  }
}

const char* const READINESS_QUERY_FINDINGS =
    "- LOW: 2 chunks below min_tokens 60\n"
    "- HIGH: a.md appears as top-1 in 75% of queries (top-k 100%)\n"
    "- FAIL: Query qe expected [\"c.md\"], not found in top 5\n"
    "- MEDIUM: a.md dominance likely driven by: broad lexical coverage across many queries\n"
    "- MEDIUM: b.md dominance likely driven by: broad lexical coverage across many queries\n";

// qe scores 0.08, below low_sim_threshold 0.35, so the gate counts one weak query; 1 > 0 trips
// --fail-on-weak 0. A tripped gate still prints the full report on stdout, puts the gate message
// on stderr and exits with 2 rather than 1.
TEST(CorpusCommandsCli, ReadinessWithQueriesAddsRetrievalFindingsAndGates) {
  Workdir w;
  RunResult r = w.run({"readiness", "docs", "--queries", "queries.txt", "--fail-on-weak", "0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            std::string(READINESS_HEAD) +
                "Chunk config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | "
                "embedder Null\n"
                "Chunk size avg 11.0 | min 11 | max 11 | p50 11 | p95 11\n" +
                READINESS_QUERY_FINDINGS);
  EXPECT_EQ(r.err, "Error: Fail: weak queries 1 > threshold 0 (low_sim_threshold 0.35)\n");
}

// The top-1 dominant rate 3/4 = 0.75 exceeds 0.5, so the run exits 2, yet the JSON is still
// written to the artifact and printed.
TEST(CorpusCommandsCli, ReadinessJsonWithQueriesCarriesSummaryAndCoverageButNoRetrievals) {
  Workdir w;
  RunResult r = w.run({"readiness", "docs", "--queries", "queries.txt", "--json", "--artifacts-dir",
                       "arts", "--fail-on-dominant", "0.5"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: Fail: dominant doc rate 0.75 > threshold 0.50\n");
  std::string file = read_file(w.dir / "arts/readiness.json");
  EXPECT_EQ(r.out, file + "\n");
  // Collects the top-level keys in order. Only top-level keys sit at exactly two spaces of
  // indentation (nested ones have four), so "\n  \"" matches them alone; pos + 4 skips the
  // newline, two spaces and the opening quote, e.g. "\n  \"meta\"" yields "meta". The expected
  // list shows that no per-query retrieval key is emitted.
  std::vector<std::string> keys;
  for (std::size_t pos = 0; (pos = file.find("\n  \"", pos)) != std::string::npos;) {
    std::size_t end = file.find('"', pos + 4);
    keys.push_back(file.substr(pos + 4, end - pos - 4));
    pos = end;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "documents", "chunks", "findings", "coverage",
                                            "chunk_stats", "sim_summary", "config"}));
  // coverage, chunk_stats and sim_summary must appear back to back, with sim_summary counting all
  // 4 queries.
  EXPECT_NE(file.find("  \"coverage\": {\n    \"queries\": 4,\n    \"good\": 3,\n    \"weak\": 0,\n"
                      "    \"none\": 1\n  },\n" +
                      std::string(CHUNK_STATS_BLOCK) +
                      ",\n  \"sim_summary\": {\n"
                      "    \"queries\": 4,\n"),
            std::string::npos)
      << file;
}

// A corpus written by the test instead of the fixture. max_tokens 5 and min_tokens 1 make both
// 8-token chunks too large and neither too small, while chunk size and thresholds keep their
// defaults. x.md has no front matter and y.md has product and version only, so product and version
// are missing from one document each and region from both.
TEST(CorpusCommandsCli, ReadinessPutsMetadataFindingsBeforeChunkFindings) {
  TempDir dir;
  dir.write("brenmoor.toml", "max_tokens = 5\nmin_tokens = 1\n");
  dir.write("docs/x.md", "one two three four five six seven eight.\n");
  dir.write("docs/y.md",
            "---\nproduct: demo\nversion: \"1\"\n---\nnine ten eleven twelve thirteen fourteen "
            "fifteen sixteen.\n");
  RunResult r = run_kelvane({"readiness", "docs"}, {dir.path(), {}, {}, {}, {}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Metadata findings come before the chunk finding, and they keep the product, region, version
  // order shown.
  EXPECT_EQ(r.out,
            std::string(READINESS_HEAD) +
                "Chunk config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | "
                "embedder Null\n"
                "Chunk size avg 8.0 | min 8 | max 8 | p50 8 | p95 8\n"
                "- LOW: 1 docs missing product\n"
                "- HIGH: 2 docs missing region\n"
                "- LOW: 1 docs missing version\n"
                "- MEDIUM: 2 chunks exceed max_tokens 5\n");
}

// For each command out.json is made a directory, so writing the artifact fails. The run exits 1
// with nothing on stdout even with --json, and stderr holds just the OS error text after "Error:
// ", with no path or command added. A fresh Workdir is used for each command.
TEST(CorpusCommandsCli, UnwritableArtifactIsTheBareOsError) {
  for (const char* command : {"chunks", "coverage", "readiness"}) {
    SCOPED_TRACE(command);
    Workdir w;
    fs::create_directories(w.dir / "out.json");
    RunResult r = w.run({command, "docs", "--json-out", "out.json", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
  }
}

}  // namespace
}  // namespace kelvane::testing
