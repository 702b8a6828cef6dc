// Runs explain, compare-query, fix, optimize and self-test as a user would, over the small
// corpus under tests/fixtures/cmds copied into a fresh directory.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunResult;

// Fixture for the command tests: each test gets its own TempDir holding a copy of the cmds fixture
// tree. Every run starts in that directory, so relative arguments such as "docs", "queries.txt"
// and "out" resolve there, and files one test writes never reach another.
class CmdsCli : public ::testing::Test {
 protected:
  // Copying recursively into the existing temp dir puts the fixture's entries ("docs",
  // "empty_docs", "queries.txt", configs) at its top level. This runs before every test, so tests
  // may change or delete these files freely.
  void SetUp() override {
    fs::copy(testing::source_dir() / "tests" / "fixtures" / "cmds", tmp.path(),
             fs::copy_options::recursive);
  }

  // Runs the real binary with the temp dir as working directory and returns its exit code together
  // with the captured stdout and stderr.
  RunResult run(const std::vector<std::string>& args) const {
    testing::RunOptions opts;
    opts.cwd = tmp.path();
    return testing::run_kelvane(args, opts);
  }

  // Both helpers take paths relative to the temp dir, matching how the arguments given to run()
  // are resolved.
  bool exists(const std::string& rel) const { return fs::exists(tmp / rel); }
  std::string file(const std::string& rel) const { return read_file(tmp / rel); }

  testing::TempDir tmp;
};

// padded_string copies the text with the padding simdjson needs. The returned element points into
// the parser's buffers, so it stays valid only while that parser is alive and has not parsed
// again. This is why the tests use a separate parser for each document they keep.
simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& json) {
  return parser.parse(simdjson::padded_string(json));
}

// Splits on '\n' with no trailing empty entry: "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "",
// "b"}, and "" gives an empty vector. The fix and optimize tests depend on this when they check
// line counts and lines.back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When no newline remains, end is npos and end - start is huge, but substr clamps the count,
    // so the rest of the text becomes the last line.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    // If the newline was the last character, start now equals text.size() and the loop ends
    // without adding an empty line.
    start = end + 1;
  }
  return lines;
}

// The hit heading lines "{rank} {chunk id} (doc: {doc id})" are the only ones starting with a
// digit.
std::vector<std::string> hit_headings(const std::string& report) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(report)) {
    // The empty check comes first because line[0] on an empty string would read the terminator,
    // not a character of the line.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      out.push_back(line);
    }
  }
  return out;
}

// ---------------------------------------------------------------- explain and compare-query

TEST_F(CmdsCli, HitCountsFollowTopKAndCompareKeepsFive) {
  // With top_k 3 both commands show 3 hits. With top_k 10 explain shows 10 but compare-query stops
  // at 5, so compare-query shows at most five hits whatever top_k is.
  struct Case {
    const char* name;
    const char* config;
    std::size_t explain_hits;
    std::size_t compare_hits;
  } cases[] = {{"top_k 3", "small_top3.toml", 3, 3}, {"top_k 10", "small_top10.toml", 10, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate artifacts folder per config keeps the second case from reading files left by the
    // first in the same temp dir.
    const std::string dir = std::string("out_") + c.config;
    const RunResult explain = run({"explain", "docs", "--query", "rotate signing keys", "--config",
                                   c.config, "--artifacts-dir", dir});
    ASSERT_EQ(explain.exit_code, 0) << explain.err;
    EXPECT_EQ(explain.err, "");
    const RunResult compare = run({"compare-query", "docs", "--query", "rotate signing keys",
                                   "--config", c.config, "--artifacts-dir", dir});
    ASSERT_EQ(compare.exit_code, 0) << compare.err;

    const auto explain_heads = hit_headings(explain.out);
    const auto compare_heads = hit_headings(compare.out);
    ASSERT_EQ(explain_heads.size(), c.explain_hits);
    ASSERT_EQ(compare_heads.size(), c.compare_hits);
    // compare-query shows the head of the same ranking.
    for (std::size_t i = 0; i < compare_heads.size(); ++i) {
      EXPECT_EQ(compare_heads[i], explain_heads[i]);
      // rfind with position 0 only matches at the start, so this checks that the i-th heading
      // begins with its 1-based rank and a space, e.g. "1 ".
      EXPECT_EQ(compare_heads[i].rfind(std::to_string(i + 1) + " ", 0), 0u);
    }

    simdjson::dom::parser parser;
    const auto explain_json = parse(parser, file(dir + "/explain.json"));
    EXPECT_EQ(std::string_view(explain_json["meta"]["command"]), "explain");
    EXPECT_EQ(simdjson::dom::array(explain_json["report"]["ranked"]).size(), c.explain_hits);
    // A second parser keeps explain_json valid; parsing compare.json with the first parser would
    // invalidate it.
    simdjson::dom::parser parser2;
    const auto compare_json = parse(parser2, file(dir + "/compare.json"));
    EXPECT_EQ(std::string_view(compare_json["meta"]["command"]), "compare-query");
    EXPECT_EQ(simdjson::dom::array(compare_json["report"]["ranked"]).size(), c.compare_hits);

    const std::string explain_page = file(dir + "/explain.html");
    const std::string compare_page = file(dir + "/compare.html");
    // The page is written as a single line, which is why the tests below can search it for exact
    // tag sequences.
    EXPECT_EQ(explain_page.find('\n'), std::string::npos);
    // The page must end exactly with the closing tags: the last occurrence of the suffix sits at
    // size minus suffix length.
    EXPECT_EQ(explain_page.rfind("</tbody></table></body></html>"),
              explain_page.size() - std::string("</tbody></table></body></html>").size());
    // Counts body rows by their "<tr><td>" opening. Searching again from at + 1 finds each
    // occurrence once, so the count equals the number of ranked hits in the page.
    auto rows = [](const std::string& page) {
      std::size_t n = 0;
      for (std::size_t at = page.find("<tr><td>"); at != std::string::npos;
           at = page.find("<tr><td>", at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_EQ(rows(explain_page), c.explain_hits);
    EXPECT_EQ(rows(compare_page), c.compare_hits);
  }
}

TEST_F(CmdsCli, ExplainTextMatchesItsArtifact) {
  const RunResult r =
      run({"explain", "docs", "--query", "refund within thirty days", "--json-out", "e.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string json = file("e.json");
  // The JSON artifact ends with its closing brace and has no trailing newline.
  EXPECT_EQ(json.back(), '}');
  simdjson::dom::parser parser;
  const auto doc = parse(parser, json);
  std::string expected_heads;
  // Rebuilds the heading of each hit from rank, chunk_id and doc_id in array order, so the stdout
  // headings must match the artifact one for one and in the same order.
  for (auto hit : simdjson::dom::array(doc["report"]["ranked"])) {
    expected_heads += std::to_string(std::uint64_t(hit["rank"])) + " " +
                      std::string(std::string_view(hit["chunk_id"])) +
                      " (doc: " + std::string(std::string_view(hit["doc_id"])) + ")\n";
  }
  std::string heads;
  for (const auto& h : hit_headings(r.out)) {
    heads += h + "\n";
  }
  EXPECT_EQ(heads, expected_heads);
  // A hit heading follows the query line directly after one blank line, and the first one carries
  // rank 1.
  EXPECT_EQ(r.out.rfind("Retrieval Explanation\n=====================\n\n"
                        "Query: refund within thirty days\n\n1 ",
                        0),
            0u);
}

TEST_F(CmdsCli, QueryMarkupIsEscapedOnlyInThePage) {
  // The query holds all five characters HTML escapes: apostrophe, angle brackets, ampersand and
  // double quote.
  const std::string query = "can't <b>refund</b> & \"rotate\" keys'";
  const RunResult r = run({"explain", "docs", "--query", query, "--artifacts-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = file("out/explain.html");
  // In the page each one is replaced by its entity: ' by &#39;, < and > by &lt; and &gt;, & by
  // &amp;, and " by &quot;.
  EXPECT_NE(page.find("<strong>Query:</strong> can&#39;t &lt;b&gt;refund&lt;/b&gt; &amp; "
                      "&quot;rotate&quot; keys&#39;</p>"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // The document "r&d.md" gives chunk ids with an ampersand: escaped once in the page.
  EXPECT_NE(page.find("<code>r&amp;d.md#"), std::string::npos);
  EXPECT_NE(page.find("<code>r&amp;d.md</code>"), std::string::npos);
  // "&amp;amp;" would mean an already escaped ampersand was escaped a second time.
  EXPECT_EQ(page.find("&amp;amp;"), std::string::npos);
  EXPECT_EQ(page.find("r&d"), std::string::npos);

  // The JSON artifact keeps the query as typed; only the double quotes are backslash-escaped as
  // JSON requires.
  const std::string json = file("out/explain.json");
  EXPECT_NE(json.find("\"query\": \"can't <b>refund</b> & \\\"rotate\\\" keys'\""),
            std::string::npos);
  EXPECT_NE(json.find("\"doc_id\": \"r&d.md\""), std::string::npos);
  // The text report prints the query and the document id verbatim, without HTML escaping.
  EXPECT_NE(r.out.find("\nQuery: " + query + "\n\n"), std::string::npos);
  EXPECT_NE(r.out.find(" (doc: r&d.md)\n"), std::string::npos);
}

TEST_F(CmdsCli, QueryWithALineBreakStaysInsideItsParagraph) {
  // The query tries to close the paragraph and open a script element, and it contains a real
  // newline.
  const RunResult r = run({"compare-query", "docs", "--query", "x</p>\n<script>alert(1)</script>",
                           "--html-out", "page.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string page = file("page.html");
  // The newline stays as it is inside the escaped text, and the paragraph closes only where the
  // table begins.
  EXPECT_NE(page.find("<strong>Query:</strong> x&lt;/p&gt;\n&lt;script&gt;alert(1)&lt;/script&gt;"
                      "</p><table>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // --html-out alone writes only the page; no JSON artifact appears in the working directory.
  EXPECT_FALSE(exists("compare.json"));
}

TEST_F(CmdsCli, NoChunksGiveNoHits) {
  for (const char* command : {"explain", "compare-query"}) {
    SCOPED_TRACE(command);
    const bool is_explain = std::string(command) == "explain";
    // "empty_docs" yields no chunks, so both commands must still succeed with an empty ranking.
    const RunResult r = run({command, "empty_docs", "--query", "anything", "--artifacts-dir", "o"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no hits the text report stops after the title, its underline and the query line, each
    // followed by its blank line.
    EXPECT_EQ(r.out, is_explain
                         ? "Retrieval Explanation\n=====================\n\nQuery: anything\n\n"
                         : "Retrieval Compare\n=================\n\nQuery: anything\n\n");
    const std::string json = file(is_explain ? "o/explain.json" : "o/compare.json");
    // The ranked array is written as [] at the indentation it would have with entries.
    EXPECT_NE(json.find("\"report\": {\n    \"ranked\": []\n  }\n}"), std::string::npos) << json;
    const std::string page = file(is_explain ? "o/explain.html" : "o/compare.html");
    // The table keeps its header and an empty body.
    EXPECT_NE(page.find("</thead><tbody></tbody></table>"), std::string::npos);
  }
}

TEST_F(CmdsCli, HtmlOutWinsOverTheArtifactsDirForThePageOnly) {
  // --html-out moves only the page; the JSON still goes to the artifacts directory, and no page is
  // written there.
  const RunResult r = run({"explain", "docs", "--query", "shipping", "--html-out", "page.html",
                           "--artifacts-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(exists("out/explain.json"));
  EXPECT_TRUE(exists("page.html"));
  EXPECT_FALSE(exists("out/explain.html"));
  EXPECT_EQ(file("page.html").rfind("<!doctype html>", 0), 0u);
}

TEST_F(CmdsCli, DestinationsOfExplain) {
  // Without --json-out, --html-out or --artifacts-dir, nothing is written to the working
  // directory.
  const RunResult plain = run({"explain", "docs", "--query", "shipping"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  for (const char* name : {"explain.json", "explain.html", "compare.json"}) {
    EXPECT_FALSE(exists(name)) << name;
  }
  const RunResult nested =
      run({"explain", "docs", "--query", "shipping", "--json-out", "a/b/explain-out.json"});
  ASSERT_EQ(nested.exit_code, 0) << nested.err;
  EXPECT_TRUE(exists("a/b/explain-out.json"));
  // Writing an artifact does not change stdout.
  EXPECT_EQ(nested.out, plain.out);
}

TEST_F(CmdsCli, FailedArtifactWritePrintsNothing) {
  // A directory named "taken" makes a file write to that path fail.
  fs::create_directories(tmp / "taken");
  // The JSON write fails first, so the page is never written. Stdout stays empty because the
  // report is printed only after the artifacts are written.
  const RunResult json_fail =
      run({"explain", "docs", "--query", "q", "--json-out", "taken", "--html-out", "p.html"});
  EXPECT_EQ(json_fail.exit_code, 1);
  EXPECT_EQ(json_fail.out, "");
  EXPECT_EQ(json_fail.err.rfind("Error: ", 0), 0u);
  // The error message carries the operating system's error code.
  EXPECT_NE(json_fail.err.find("(os error "), std::string::npos);
  EXPECT_FALSE(exists("p.html"));

  const RunResult page_fail =
      run({"compare-query", "docs", "--query", "q", "--json-out", "c.json", "--html-out", "taken"});
  EXPECT_EQ(page_fail.exit_code, 1);
  EXPECT_EQ(page_fail.out, "");
  EXPECT_TRUE(exists("c.json"));
}

TEST_F(CmdsCli, MissingDocumentsFolder) {
  const RunResult r = run({"explain", "nowhere", "--query", "q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: documents path does not exist: nowhere\n");
  // The corpus is loaded before the embedder is built.
  const RunResult both = run({"compare-query", "nowhere", "--query", "q", "--embedder", "openai"});
  EXPECT_EQ(both.err, "Error: documents path does not exist: nowhere\n");
  // The documents exist here, so the failure comes from building the openai embedder. This expects
  // OPENAI_API_KEY to be absent from the run's environment.
  const RunResult no_key = run({"explain", "docs", "--query", "q", "--embedder", "openai"});
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_EQ(no_key.err, "Error: OPENAI_API_KEY not set for openai embedder\n");
  EXPECT_EQ(no_key.out, "");
}

// ---------------------------------------------------------------- fix

TEST_F(CmdsCli, FixReportAndArtifact) {
  // --artifacts-dir makes this run write out/fix.json, which the --json run below is compared
  // with.
  const RunResult text = run({"fix", "docs", "--queries", "queries.txt", "--artifacts-dir", "out"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const auto lines = lines_of(text.out);
  ASSERT_GE(lines.size(), 11u) << text.out;
  EXPECT_EQ(lines[0], "Retrieval Fix Advisor");
  EXPECT_EQ(lines[1], "=====================");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].rfind("Issue: ", 0), 0u);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Likely causes:");
  EXPECT_NE(text.out.find("\nThen rerun: kelvane simulate docs --queries queries.txt\n\nSignals: "
                          "avg_top1 "),
            std::string::npos);
  // The Signals line is the last line of the report.
  EXPECT_EQ(lines.back().rfind("Signals: avg_top1 ", 0), 0u);

  const RunResult json = run({"fix", "docs", "--queries", "queries.txt", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // --json prints the same JSON the artifact holds, plus a trailing newline. The file comes from
  // the first run, since this run names no destination.
  EXPECT_EQ(json.out, file("out/fix.json") + "\n");
  simdjson::dom::parser parser;
  const auto doc = parse(parser, file("out/fix.json"));
  EXPECT_EQ(std::string_view(doc["meta"]["command"]), "fix");
  EXPECT_EQ(std::string_view(doc["fix"]["rerun"]), "kelvane simulate docs --queries queries.txt");
  EXPECT_NE(text.out.find("Issue: " + std::string(std::string_view(doc["fix"]["issue"])) + "\n"),
            std::string::npos);
}

TEST_F(CmdsCli, FailOnFlagsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"explain", {"explain", "nowhere", "--query", "q", "--fail-on-weak", "1"}},
      {"compare-query", {"compare-query", "nowhere", "--query", "q", "--fail-on-no-match", "1"}},
      {"fix", {"fix", "nowhere", "--queries", "queries.txt", "--fail-on-weak", "1"}},
      {"optimize", {"optimize", "nowhere", "--queries", "queries.txt", "--fail-on-weak", "1"}},
      {"self-test", {"self-test", "--docs", "nowhere", "--fail-on-dominant", "0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: --fail-on-* flags are supported only for readiness/simulate (not " +
                         std::string(c.name) + ")\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---------------------------------------------------------------- optimize

TEST_F(CmdsCli, OptimizeGridIsSortedAndDeduplicated) {
  // Sizes 300,200,300 collapse to {200, 300}, and with overlaps {20, 40} that gives 2 x 2 = 4
  // pairs.
  const RunResult r = run({"optimize", "docs", "--queries", "queries.txt", "--chunk-sizes",
                           "300,200,300", "--chunk-overlaps", "40,20", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  simdjson::dom::parser parser;
  const auto doc = parse(parser, r.out);
  const auto opt = doc["optimize"];
  EXPECT_EQ(std::uint64_t(opt["considered"]), 4u);
  EXPECT_EQ(std::uint64_t(opt["skipped"]), 0u);
  EXPECT_EQ(std::string_view(opt["queries_file"]), "queries.txt");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (auto c : simdjson::dom::array(opt["candidates"])) {
    pairs.emplace_back(std::uint64_t(c["chunk_size"]), std::uint64_t(c["chunk_overlap"]));
  }
  std::sort(pairs.begin(), pairs.end());
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {200, 20}, {200, 40}, {300, 20}, {300, 40}};
  EXPECT_EQ(pairs, expected);
  // The best candidate is the first one in the list.
  EXPECT_EQ(std::uint64_t(opt["best"]["chunk_size"]),
            std::uint64_t(simdjson::dom::array(opt["candidates"]).at(0)["chunk_size"]));
}

TEST_F(CmdsCli, OptimizeTextAndSnippet) {
  // With size 40, overlap 20 is kept while 40 (equal to the size) and 80 are skipped: considered
  // 1, skipped 2.
  const RunResult r = run({"optimize", "docs", "--queries", "queries.txt", "--chunk-sizes", "40",
                           "--chunk-overlaps", "20,40,80", "--top-n", "3", "--write-config",
                           "conf/best.toml", "--artifacts-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The snippet holds the best pair under a fixed header comment.
  EXPECT_EQ(file("conf/best.toml"),
            "# generated by kelvane optimize\nchunk_size = 40\nchunk_overlap = 20\n");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[0], "Chunking Optimization");
  EXPECT_EQ(lines[3], "Queries file: queries.txt");
  EXPECT_EQ(lines[4], "Candidates: considered 1 | skipped 2");
  EXPECT_EQ(lines[5].rfind("Best: chunk_size=40 overlap=20 score=", 0), 0u);
  EXPECT_EQ(lines[6].rfind("  avg_top1_similarity ", 0), 0u);
  EXPECT_EQ(lines[7], "");
  // The heading counts the candidates actually shown, 1 here, although --top-n asked for 3.
  EXPECT_EQ(lines[8], "Top 1 candidates:");
  EXPECT_EQ(lines[9], "size  overlap  score   sim    weak  none  exp_fail  dom%");
  // Size is padded to six characters and overlap to eight before the score column.
  EXPECT_EQ(lines[10].rfind("40    20      ", 0), 0u);
  // Eight padded fields and seven blanks: the padding of the last field stays.
  EXPECT_EQ(lines[10].size(), 55u) << lines[10];
  EXPECT_EQ(r.out.back(), '\n');
  simdjson::dom::parser parser;
  const auto doc = parse(parser, file("out/optimize.json"));
  // The artifact keeps the requested top_n, not the number of candidates shown.
  EXPECT_EQ(std::uint64_t(doc["optimize"]["top_n"]), 3u);

  // The snippet is a configuration file the tool reads back.
  const RunResult reread = run({"explain", "docs", "--query", "q", "--config", "conf/best.toml"});
  EXPECT_EQ(reread.exit_code, 0) << reread.err;
}

TEST_F(CmdsCli, OptimizeWithEveryPairSkipped) {
  // Both overlaps, 20 and 40, are at least the size 20, so every pair is skipped.
  const RunResult r =
      run({"optimize", "docs", "--queries", "queries.txt", "--chunk-sizes", "20",
           "--chunk-overlaps", "20,40", "--write-config", "best.toml", "--artifacts-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The report ends at "No valid candidates."; no table or best line is printed.
  EXPECT_EQ(r.out,
            "Chunking Optimization\n=====================\n\nQueries file: queries.txt\n"
            "Candidates: considered 0 | skipped 2\nNo valid candidates.\n");
  // --write-config writes nothing when no candidate is valid.
  EXPECT_FALSE(exists("best.toml"));
  const std::string json = file("out/optimize.json");
  // The JSON keeps the keys, with an empty candidates list and best set to null.
  EXPECT_NE(json.find("\"candidates\": [],\n    \"best\": null\n"), std::string::npos) << json;
}

TEST_F(CmdsCli, OptimizeArgumentChecks) {
  const RunResult r = run({"optimize", "docs", "--queries", "queries.txt", "--top-n", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: top_n must be > 0\n");
  EXPECT_EQ(r.out, "");
  // The checks come before any file is read.
  const RunResult early = run({"optimize", "nowhere", "--queries", "none.txt", "--top-n", "0"});
  EXPECT_EQ(early.err, "Error: top_n must be > 0\n");
}

TEST_F(CmdsCli, OptimizeWritesTheSnippetBeforeTheArtifact) {
  // "taken" is a directory, so writing the JSON artifact there fails after the snippet is written.
  fs::create_directories(tmp / "taken");
  const RunResult r =
      run({"optimize", "docs", "--queries", "queries.txt", "--chunk-sizes", "100",
           "--chunk-overlaps", "10", "--write-config", "best.toml", "--json-out", "taken"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The snippet is complete despite the later failure and exit code 1.
  EXPECT_EQ(file("best.toml"),
            "# generated by kelvane optimize\nchunk_size = 100\nchunk_overlap = 10\n");
}

// Run twice from inside the documents folder, with the default cache and with a cache folder of
// another name: the cache the first run leaves below the root is not a document of the second,
// which sees the same documents, ranks alike and embeds nothing new.
TEST_F(CmdsCli, OptimizeFromInsideTheDocumentsFolderTwice) {
  for (const char* cache_dir : {".brenmoor-cache", "own-cache"}) {
    SCOPED_TRACE(cache_dir);
    testing::RunOptions in_docs;
    // The run starts inside the documents folder, which is also given as ".", so the cache folder
    // is created below the documents root.
    in_docs.cwd = tmp / "docs";
    // The queries file sits one level up, beside the docs folder.
    const std::vector<std::string> args = {"optimize",      ".",      "--queries", "../queries.txt",
                                           "--chunk-sizes", "40,100", "--json",    "--cache-dir",
                                           cache_dir};
    const RunResult first = testing::run_kelvane(args, in_docs);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const fs::path cache = tmp / "docs" / cache_dir / "embeddings.json";
    ASSERT_TRUE(fs::exists(cache));
    const std::string cached = read_file(cache);
    const RunResult second = testing::run_kelvane(args, in_docs);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    // Only the size is compared. A cache of the same size shows the second run added no new
    // embeddings.
    EXPECT_EQ(read_file(cache).size(), cached.size());
  }
}

// ---------------------------------------------------------------- self-test

class SelfTestCli : public CmdsCli {
 protected:
  // self-test reads examples/docs and examples/queries_structured.txt when no paths are given, as
  // the tests below show. This builds both from the fixture's docs and queries.txt.
  void SetUp() override {
    CmdsCli::SetUp();
    fs::create_directories(tmp / "examples");
    fs::copy(tmp / "docs", tmp / "examples" / "docs", fs::copy_options::recursive);
    fs::copy_file(tmp / "queries.txt", tmp / "examples" / "queries_structured.txt");
  }
};

TEST_F(SelfTestCli, PassingRunUsesTheDefaultPaths) {
  const RunResult r = run({"self-test", "--artifacts-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  simdjson::dom::parser parser;
  const auto doc = parse(parser, file("out/self_test.json"));
  // The chunk count depends on the chunker, so it is read from the artifact instead of fixed in
  // the expected text.
  EXPECT_TRUE(bool(doc["ok"]));
  const std::string chunks = std::to_string(std::uint64_t(doc["chunks"]));
  // The fixture corpus yields 4 documents and 3 queries, and every check passes.
  EXPECT_EQ(r.out, "Self-test\n=========\nDocuments: 4 | Chunks: " + chunks +
                       " | Queries: 3\n- PASS: documents_loaded (documents=4)\n"
                       "- PASS: chunks_produced (chunks=" +
                       chunks +
                       ")\n- PASS: queries_loaded (queries=3)\n"
                       "- PASS: expectations (failed_expectations=0)\n");
}

TEST_F(SelfTestCli, FailedExpectationPrintsThenExitsTwo) {
  const RunResult r =
      run({"self-test", "--queries", "queries_missing.txt", "--artifacts-dir", "out"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: Fail: self-test checks failed\n");
  EXPECT_NE(r.out.find("\n- FAIL: expectations (failed_expectations=1)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Queries: 2\n"), std::string::npos);
  const std::string json = file("out/self_test.json");
  EXPECT_NE(json.find("\"ok\": false,"), std::string::npos);

  const RunResult j = run({"self-test", "--queries", "queries_missing.txt", "--json"});
  EXPECT_EQ(j.exit_code, 2);
  // --json prints the same JSON the artifact held, plus a newline, and still exits 2 with the same
  // error.
  EXPECT_EQ(j.out, json + "\n");
  EXPECT_EQ(j.err, "Error: Fail: self-test checks failed\n");
}

TEST_F(SelfTestCli, EmptyQueriesFileFailsOnlyQueriesLoaded) {
  // A file holding only a comment line gives zero queries.
  tmp.write("none.txt", "# nothing here\n");
  const RunResult r = run({"self-test", "--queries", "none.txt"});
  EXPECT_EQ(r.exit_code, 2);
  // With no queries there are no expectations to fail, so only queries_loaded fails. No artifact
  // is written because no destination was given.
  EXPECT_NE(r.out.find("\n- FAIL: queries_loaded (queries=0)\n"
                       "- PASS: expectations (failed_expectations=0)\n"),
            std::string::npos);
  EXPECT_FALSE(exists("self_test.json"));
}

TEST_F(SelfTestCli, NoChunksFailsChunksProduced) {
  const RunResult r = run({"self-test", "--docs", "empty_docs"});
  EXPECT_EQ(r.exit_code, 2);
  // A folder with no chunks fails chunks_produced and still exits 2.
  EXPECT_NE(r.out.find("\n- FAIL: chunks_produced (chunks=0)\n"), std::string::npos);
}

TEST_F(SelfTestCli, MissingSampleCorpus) {
  // Without the sample corpus the default documents path is missing, which is a plain error (exit
  // 1) with no report, unlike a failed check (exit 2).
  fs::remove_all(tmp / "examples");
  const RunResult r = run({"self-test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: documents path does not exist: examples/docs\n");
}

}  // namespace
}  // namespace kelvane
