// simulate as a user runs it: the text report, simulation.json and its destinations, the gates
// after the output, and a destination that cannot be written; and a queries file that repeats an
// id, through simulate, self-test and fix.
//
// The fixture corpus has two one-line documents sharing no word (so their null-embedding cosine
// is 0): qa repeats a.md's text and ranks a.md first, qb repeats b.md's text, qe is an empty
// query (score 0.08 for both chunks, tied, so corpus order) and qa2 repeats qa without
// expectations. Every line of the text report is therefore known without running the binary.

#include <gtest/gtest.h>

#include <filesystem>

#include "../test_support.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// A working directory holding a copy of the simulate fixture: docs/ and queries.txt.
struct SimWorkdir {
  TempDir dir;
  SimWorkdir() {
    fs::copy(source_dir() / "tests/fixtures/reports/sim", dir.path(), fs::copy_options::recursive);
  }
  RunResult run(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"simulate", "docs", "--queries", "queries.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kelvane(args, {dir.path(), {}, {}, {}, {}});
  }
};

const char* const SIM_TEXT = R"txt(RAG Retrieval Simulation
========================

Queries: 4
Documents: 2
Chunks: 2
Config: size 400 overlap 40 | top_k 5 | thresholds low 0.35 no-match 0.25 | embedder Null
PASS: 2  FAIL: 1

Expectations (top-3 preview):
query        stat   best_rank  expected             top3
qa           PASS   1          ["a.md"]             ["a.md", "b.md"]
qb           PASS   1          ["a.md", "b.md"]     ["b.md", "a.md"]
qe           FAIL   -          ["c.md"]             ["a.md", "b.md"]

Weak/no-match queries:
  weak (0.35): ["qe"]
  no-match (0.25): ["qe"]

- HIGH: a.md appears as top-1 in 75% of queries (top-k 100%)
- FAIL: Query qe expected ["c.md"], not found in top 5
- MEDIUM: a.md dominance likely driven by: broad lexical coverage across many queries
- MEDIUM: b.md dominance likely driven by: broad lexical coverage across many queries
)txt";

// The expectations block of simulation.json holds no score, so it is known exactly.
const char* const EXPECTATIONS_JSON = R"txt(  "expectations": [
    {
      "query_id": "qa",
      "expected": [
        "a.md"
      ],
      "best_rank": 1,
      "top_docs": [
        "a.md",
        "b.md"
      ],
      "status": "PASS",
      "top_doc_ranks": [
        {
          "doc": "a.md",
          "rank": 1
        },
        {
          "doc": "b.md",
          "rank": 2
        }
      ],
      "expected_ranks": [
        {
          "doc": "a.md",
          "rank": 1
        }
      ]
    },
    {
      "query_id": "qb",
      "expected": [
        "a.md",
        "b.md"
      ],
      "best_rank": 1,
      "top_docs": [
        "b.md",
        "a.md"
      ],
      "status": "PASS",
      "top_doc_ranks": [
        {
          "doc": "b.md",
          "rank": 1
        },
        {
          "doc": "a.md",
          "rank": 2
        }
      ],
      "expected_ranks": [
        {
          "doc": "a.md",
          "rank": 2
        },
        {
          "doc": "b.md",
          "rank": 1
        }
      ]
    },
    {
      "query_id": "qe",
      "expected": [
        "c.md"
      ],
      "best_rank": null,
      "top_docs": [
        "a.md",
        "b.md"
      ],
      "status": "FAIL",
      "top_doc_ranks": [
        {
          "doc": "a.md",
          "rank": 1
        },
        {
          "doc": "b.md",
          "rank": 2
        }
      ],
      "expected_ranks": []
    }
  ],
)txt";

std::vector<std::string> top_level_keys(const std::string& json) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while ((pos = json.find("\n  \"", pos)) != std::string::npos) {
    std::size_t end = json.find('"', pos + 4);
    keys.push_back(json.substr(pos + 4, end - pos - 4));
    pos = end;
  }
  return keys;
}

// Every entry below `dir` except the embedding cache, as relative paths.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (rel.rfind(".brenmoor-cache", 0) != 0) {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> FIXTURE_FILES = {"docs", "docs/a.md", "docs/b.md", "queries.txt"};

TEST(SimulateCli, TextReportAndNoArtifactWithoutDestination) {
  SimWorkdir w;
  RunResult r = w.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SIM_TEXT);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files_below(w.dir.path()), FIXTURE_FILES);
}

TEST(SimulateCli, JsonPrintsTheArtifactTextWithOneLineFeed) {
  SimWorkdir w;
  RunResult r = w.run({"--json", "--artifacts-dir", "arts/run1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string file = read_file(w.dir / "arts/run1/simulation.json");
  EXPECT_EQ(r.out, file + "\n");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(top_level_keys(file),
            (std::vector<std::string>{"meta", "documents", "chunks", "passes", "fails", "findings",
                                      "retrievals", "expectations", "sim_summary", "config"}));
  EXPECT_NE(file.find("  \"documents\": 2,\n  \"chunks\": 2,\n  \"passes\": 2,\n  \"fails\": 1,\n"),
            std::string::npos);
  EXPECT_NE(file.find(EXPECTATIONS_JSON), std::string::npos) << file;
  EXPECT_NE(file.find("    \"low_similarity_query_ids\": [\n      \"qe\"\n    ],\n"
                      "    \"no_match_query_ids\": [\n      \"qe\"\n    ]\n  },\n"),
            std::string::npos);
  // The empty query ties at 0.08 on both chunks.
  EXPECT_NE(
      file.find(
          "      \"query_id\": \"qe\",\n      \"query_text\": \"\",\n      \"ranked\": [\n"
          "        {\n          \"chunk_id\": \"a.md#0\",\n          \"score\": 0.08,\n"
          "          \"rank\": 1\n        },\n        {\n          \"chunk_id\": \"b.md#1\",\n"
          "          \"score\": 0.08,\n          \"rank\": 2\n        }\n      ]\n"),
      std::string::npos);
  EXPECT_NE(file.find("\"embedder\": \"Null\",\n    \"seed\": 42\n  }\n}"), std::string::npos);
}

TEST(SimulateCli, JsonOutBeatsArtifactsDirAndCreatesParents) {
  SimWorkdir w;
  RunResult r = w.run({"--json-out", "out/deep/sim.json", "--artifacts-dir", "arts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SIM_TEXT);
  std::string file = read_file(w.dir / "out/deep/sim.json");
  EXPECT_EQ(file.rfind("{\n  \"meta\": {\n    \"schema_version\": \"1\",\n    \"tool_version\": "
                       "\"0.1.1\",\n    \"command\": \"simulate\"\n  },\n",
                       0),
            0u);
  EXPECT_TRUE(fs::is_directory(w.dir / "arts"));
  EXPECT_TRUE(fs::is_empty(w.dir / "arts"));
}

TEST(SimulateCli, BareJsonOutLandsInTheWorkingDirectory) {
  SimWorkdir w;
  RunResult r = w.run({"--json-out", "sim.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(w.dir / "sim.json"));
}

TEST(SimulateCli, TrippedGatesExitTwoAfterTheOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    bool json;
  };
  const std::vector<Case> cases = {
      {"weak gate after the text report",
       {"--fail-on-weak", "0"},
       "Error: Fail: weak queries 1 > threshold 0 (low_sim_threshold 0.35)\n",
       false},
      {"no-match gate",
       {"--fail-on-no-match", "0", "--fail-on-weak", "1"},
       "Error: Fail: no-match queries 1 > threshold 0 (no_match_threshold 0.25)\n",
       false},
      {"dominant gate after the JSON",
       {"--fail-on-dominant", "0.5", "--json"},
       "Error: Fail: dominant doc rate 0.75 > threshold 0.50\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorkdir w;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--artifacts-dir", "arts"});
    RunResult r = w.run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    std::string file = read_file(w.dir / "arts/simulation.json");
    EXPECT_EQ(r.out, c.json ? file + "\n" : std::string(SIM_TEXT));
  }
}

TEST(SimulateCli, GatesThatHoldExitZero) {
  SimWorkdir w;
  RunResult r =
      w.run({"--fail-on-weak", "1", "--fail-on-no-match", "1", "--fail-on-dominant", "0.75"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, SIM_TEXT);
}

TEST(SimulateCli, UnwritableDestinationPrintsNothingAndSkipsTheGates) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"--json-out names a directory",
       {"--json-out", "docs"},
       "Error: Is a directory (os error 21)\n"},
      {"simulation.json is a directory in --artifacts-dir",
       {"--artifacts-dir", "taken", "--json"},
       "Error: Is a directory (os error 21)\n"},
      {"--json-out below a regular file",
       {"--json-out", "queries.txt/sim.json"},
       "Error: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorkdir w;
    fs::create_directories(w.dir / "taken/simulation.json");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--fail-on-weak", "0"});
    RunResult r = w.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SimulateCli, QueryRunErrorsEndTheCommandBeforeAnyOutput) {
  SimWorkdir w;
  RunResult r =
      run_kelvane({"simulate", "docs", "--queries", "missing.txt", "--artifacts-dir", "arts"},
                  {w.dir.path(), {}, {}, {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: reading queries file missing.txt\n");
  EXPECT_FALSE(fs::exists(w.dir / "arts/simulation.json"));
}

// Run from inside the documents folder with the default cache_dir, the cache lands below the
// root: the next run must not read it as a document, so the report and the cache file stay the
// same from run to run.
TEST(SimulateCli, CacheInsideTheDocumentsFolderIsNotADocument) {
  SimWorkdir w;
  const RunOptions in_docs{w.dir / "docs", {}, {}, {}, {}};
  const std::vector<std::string> args = {"simulate", ".", "--queries", "../queries.txt"};
  RunResult first = run_kelvane(args, in_docs);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("\nDocuments: 2\nChunks: 2\n"), std::string::npos) << first.out;
  const fs::path cache = w.dir / "docs/.brenmoor-cache/embeddings.json";
  ASSERT_TRUE(fs::exists(cache));
  const auto size = fs::file_size(cache);
  RunResult second = run_kelvane(args, in_docs);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(fs::file_size(cache), size);
}

// Eight one-chunk documents of 1,000 words (each a single word repeated, none the query's):
// every chunk scores below zero (cosine 0, the length penalty), and the ranking still holds
// top_k of them, so the query is weak and no-match and its top documents dominate.
TEST(SimulateCli, ChunksThatAllScoreBelowZeroAreStillRanked) {
  TempDir dir;
  const char* const names[] = {"apple", "berry", "cherry", "damson",
                               "elder", "fig",   "grape",  "hazel"};
  for (const char* name : names) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text += (i > 0 ? " " : "") + std::string(name);
    }
    dir.write(std::string("docs/") + name + ".md", text + "\n");
  }
  dir.write("brenmoor.toml", "chunk_size = 1200\n");
  dir.write("queries.txt", "zebra\n");
  RunResult r = run_kelvane({"simulate", "docs", "--queries", "queries.txt", "--json"},
                            {dir.path(), {}, {}, {}, {}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // (0 - (1000 - 800) / 800) for each chunk, in corpus order.
  std::string ranked = "      \"ranked\": [\n";
  for (int i = 0; i < 5; ++i) {
    ranked += std::string(i > 0 ? ",\n" : "") + "        {\n          \"chunk_id\": \"" + names[i] +
              ".md#" + std::to_string(i) +
              "\",\n          \"score\": -0.25,\n          \"rank\": " + std::to_string(i + 1) +
              "\n        }";
  }
  EXPECT_NE(r.out.find(ranked + "\n      ]\n"), std::string::npos) << r.out;
  RunResult text =
      run_kelvane({"simulate", "docs", "--queries", "queries.txt"}, {dir.path(), {}, {}, {}, {}});
  EXPECT_NE(text.out.find("  weak (0.35): [\"q1\"]\n  no-match (0.25): [\"q1\"]\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("- HIGH: apple.md appears as top-1 in 100% of queries (top-k 100%)\n"),
            std::string::npos)
      << text.out;
}

// `make run` simulates the sample corpus; every one of its expectations must hold.
TEST(SimulateCli, SampleCorpusMeetsEveryExpectation) {
  TempDir dir;
  fs::copy(source_dir() / "examples", dir.path() / "examples", fs::copy_options::recursive);
  RunResult r =
      run_kelvane({"simulate", "examples/docs", "--queries", "examples/queries_structured.txt"},
                  {dir.path(), {}, {}, {}, {}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nPASS: 11  FAIL: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  FAIL   "), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- repeated query ids

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What simulate --json, self-test and fix --json print for one queries file, each run in a fresh
// folder of the same layout: three one-line documents sharing no word, and top_k 1, so a query
// repeating a document's text ranks that document alone and a query judged by another query's
// ranking misses its document.
struct IdRuns {
  RunResult simulate;
  RunResult self_test;
  RunResult fix;
};

IdRuns run_queries_file(const std::string& name, const std::string& queries) {
  TempDir dir;
  dir.write("docs/a.md", "alpha widgets rotate keys daily\n");
  dir.write("docs/b.md", "billing invoices arrive monthly\n");
  dir.write("docs/c.md", "coral reefs shelter tiny fish\n");
  dir.write("brenmoor.toml", "top_k = 1\n");
  dir.write(name, queries);
  const RunOptions opts{dir.path(), {}, {}, {}, {}};
  return {run_kelvane({"simulate", "docs", "--queries", name, "--json"}, opts),
          run_kelvane({"self-test", "--docs", "docs", "--queries", name}, opts),
          run_kelvane({"fix", "docs", "--queries", name, "--json"}, opts)};
}

// A file whose later queries repeat the id of an earlier one reports exactly what the same file
// with unique ids reports, once the unique ids are written as the repeated one.
TEST(RepeatedQueryIdsCli, EachQueryIsJudgedByItsOwnRanking) {
  struct Case {
    const char* name;
    const char* file;
    std::string queries;  // "{2}" and "{3}" stand for the ids of the second and third query
    std::string id;       // the id they repeat
    std::uint64_t passes;
    std::uint64_t fails;
    int self_test_exit;
  };
  const std::vector<Case> cases = {
      {"YAML with an id used twice", "queries.yaml",
       "queries:\n"
       "  - id: dup\n    query: alpha widgets rotate keys daily\n    expect_docs: [a.md]\n"
       "  - id: {2}\n    query: billing invoices arrive monthly\n    expect_docs: [b.md]\n",
       "dup", 2, 0, 0},
      {"YAML with an id used three times, the third query missing its document", "queries.yaml",
       "queries:\n"
       "  - id: dup\n    query: alpha widgets rotate keys daily\n    expect_docs: [a.md]\n"
       "  - id: {2}\n    query: billing invoices arrive monthly\n    expect_docs: [b.md]\n"
       "  - id: {3}\n    query: coral reefs shelter tiny fish\n    expect_docs: [a.md]\n",
       "dup", 2, 1, 2},
      {"a plain line, then a tab-separated line with its id", "queries.txt",
       "alpha widgets rotate keys daily\n{2}\tbilling invoices arrive monthly\tb.md\n", "q1", 1, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdRuns repeated =
        run_queries_file(c.file, replace_all(replace_all(c.queries, "{2}", c.id), "{3}", c.id));
    const IdRuns unique = run_queries_file(
        c.file, replace_all(replace_all(c.queries, "{2}", "x-second"), "{3}", "x-third"));
    auto as_repeated = [&](const std::string& out) {
      return replace_all(replace_all(out, "x-second", c.id), "x-third", c.id);
    };

    ASSERT_EQ(repeated.simulate.exit_code, 0) << repeated.simulate.err;
    ASSERT_EQ(unique.simulate.exit_code, 0) << unique.simulate.err;
    EXPECT_NE(repeated.simulate.out.find("  \"passes\": " + std::to_string(c.passes) +
                                         ",\n  \"fails\": " + std::to_string(c.fails) + ",\n"),
              std::string::npos)
        << repeated.simulate.out;
    // The whole artifact: expectation rows, counts, findings, retrievals and summary.
    EXPECT_EQ(repeated.simulate.out, as_repeated(unique.simulate.out));

    EXPECT_EQ(repeated.self_test.exit_code, c.self_test_exit) << repeated.self_test.err;
    EXPECT_EQ(unique.self_test.exit_code, c.self_test_exit) << unique.self_test.err;
    EXPECT_NE(repeated.self_test.out.find("(failed_expectations=" + std::to_string(c.fails) + ")"),
              std::string::npos)
        << repeated.self_test.out;
    EXPECT_EQ(repeated.self_test.out, unique.self_test.out);
    EXPECT_EQ(repeated.self_test.err, unique.self_test.err);

    ASSERT_EQ(repeated.fix.exit_code, 0) << repeated.fix.err;
    EXPECT_NE(repeated.fix.out.find("\"expectation_failures\": " + std::to_string(c.fails) + ","),
              std::string::npos)
        << repeated.fix.out;
    EXPECT_EQ(repeated.fix.out, unique.fix.out);
  }
}

}  // namespace
}  // namespace kelvane::testing
