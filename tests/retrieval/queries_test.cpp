/*
 * Tests how query specs are read: parse_query_lines handles plain and tab-separated lines,
 * parse_expect_docs splits the comma list, auto_queries builds specs from documents, and
 * load_queries picks the YAML or line form for a file. With no path, load_queries falls back to
 * automatic queries instead. The file tests write each case into a fresh temporary folder and
 * compare the whole spec list, or only the error message when reading or parsing must fail. The
 * last tests push nesting, alias expansion and line count, and the readers must still return a
 * result or an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieval/run.h"
#include "test_support.h"
#include "util/files.h"

namespace kelvane::retrieval {
namespace {

using Specs = std::vector<QuerySpec>;

// A line is trimmed before it is split, so a leading tab leaves a plain line, and a line that then
// starts with '#' is a comment while a later '#' stays. A tab line gives an id, a query and an
// optional third column that keeps further tabs. Plain lines get ids q1, q2 and so on by position
// among all kept lines, so in the mixed case the third line is q3 although the second carried its
// own id.
TEST(QueriesLinesTest, PlainAndTabSeparatedLines) {
  struct Case {
    const char* name;
    std::string text;
    Specs expected;
  };
  const std::vector<Case> cases = {
      {"comment and blank line skipped",
       "# smoke set\n\nhow do I rotate keys\n",
       {{"q1", "how do I rotate keys", {}}}},
      {"three columns",
       "q7\treset password\tguide.md, faq.md ,",
       {{"q7", "reset password", {"guide.md", "faq.md"}}}},
      {"leading tab trimmed into a plain line", "\treset password", {{"q1", "reset password", {}}}},
      {"empty query column", "x\t\ta.md", {{"x", "", {"a.md"}}}},
      {"third column keeps further tabs", "q1\tfoo\ta.md\tb.md", {{"q1", "foo", {"a.md\tb.md"}}}},
      {"two columns", " id2 \t  two words \r\n", {{"id2", "two words", {}}}},
      {"numbering counts kept lines only",
       "# a\nfirst\n  # b\nsecond\n\n",
       {{"q1", "first", {}}, {"q2", "second", {}}}},
      {"mixed forms share the numbering",
       "plain one\nid\tq two\nplain three",
       {{"q1", "plain one", {}}, {"id", "q two", {}}, {"q3", "plain three", {}}}},
      {"carriage returns and unicode white space trimmed",
       "a\r\n\xC2\xA0 b \xE3\x80\x80\r\n",
       {{"q1", "a", {}}, {"q2", "b", {}}}},
      {"empty text", "", {}},
      {"only comments and blanks", "#\n \n\t\n# x", {}},
      {"hash inside a line is kept", "what is c# ?", {{"q1", "what is c# ?", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_query_lines(c.text), c.expected);
  }
}

// The second line is a cut-short multi-byte sequence and the third ends in one, yet all three come
// back as specs. The lone invalid byte in the third id is replaced rather than dropped or taken as
// a line end.
TEST(QueriesLinesTest, InvalidUtf8NeverBreaksTheLineReader) {
  Specs specs = parse_query_lines("ok\n\xE2\x85\nx\xFF\t\xC2");
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].query, "ok");
  EXPECT_EQ(specs[2].id, "x\xEF\xBF\xBD");
}

// Pieces are trimmed at their ends only, empty ones are dropped and repeats stay in order: five
// pieces give three names in the third case.
TEST(QueriesLinesTest, ExpectDocs) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only separators", " , ,, ", {}},
      {"trimmed, empty pieces dropped, duplicates kept",
       " a.md ,, b.md , a.md,",
       {"a.md", "b.md", "a.md"}},
      {"inner spaces kept", "my doc.md", {"my doc.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_expect_docs(c.text), c.expected);
  }
}

// i % 3 picks a real title, an explicitly empty one or none at all, so the auto-query test can
// tell an empty title from a missing one.
std::vector<loader::Document> documents(std::size_t n) {
  std::vector<loader::Document> docs;
  for (std::size_t i = 0; i < n; ++i) {
    loader::Document d;
    d.id = "doc" + std::to_string(i) + ".md";
    if (i % 3 == 0) {
      d.title = "Title " + std::to_string(i);
    } else if (i % 3 == 1) {
      d.title = "";
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Only the first 16 of 20 documents become queries, each expecting its own document. An empty
// title is used as the text as it is (auto_1), and a missing one falls back to the id (auto_2).
TEST(QueriesAutoTest, AtMostSixteenFromTitlesOrIds) {
  Specs specs = auto_queries(documents(20));
  ASSERT_EQ(specs.size(), 16u);
  EXPECT_EQ(specs[0], (QuerySpec{"auto_0", "Title 0", {"doc0.md"}}));
  EXPECT_EQ(specs[1], (QuerySpec{"auto_1", "", {"doc1.md"}}));
  EXPECT_EQ(specs[2], (QuerySpec{"auto_2", "doc2.md", {"doc2.md"}}));
  EXPECT_EQ(specs[15], (QuerySpec{"auto_15", "Title 15", {"doc15.md"}}));
  EXPECT_EQ(auto_queries(documents(3)).size(), 3u);
  EXPECT_TRUE(auto_queries({}).empty());
  auto loaded = load_queries(std::nullopt, documents(2));
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ(*loaded, auto_queries(documents(2)));
}

// Unknown keys at both levels are ignored, the number 12 comes back as the id "12", and the quoted
// ' y.md' keeps its leading space, unlike pieces in the line form.
const char* const YAML_QUERIES =
    "queries:\n"
    "  - id: a\n"
    "    query: hello world\n"
    "    expect_docs: [x.md, ' y.md']\n"
    "    note: ignored\n"
    "  - id: 12\n"
    "    query: \"quoted: text\"\n"
    "owner: ignored too\n";

const Specs YAML_SPECS = {{"a", "hello world", {"x.md", " y.md"}}, {"12", "quoted: text", {}}};

struct FileCase {
  const char* name;
  std::string file_name;
  std::string content;
  Specs expected;
  bool yaml_error = false;
};

// An empty document list means a file with no queries gives an empty result, never automatic ones.
void check_file_cases(const std::vector<FileCase>& cases) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.write(c.file_name, c.content);
    auto result = load_queries(path, {});
    if (c.yaml_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "parsing YAML queries in " + util::path_text(path));
    } else {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

// Names ending in .yaml or .yml, in any letter case, are parsed as YAML. Here other names are
// parsed as YAML when the text is one mapping with a queries key, even after a comment. YAML
// without that key, broken YAML under another key and text with a second document are read as
// lines, where --- becomes a query of its own.
TEST(QueriesFileTest, ChoiceOfForm) {
  check_file_cases({
      {"yaml by extension", "q.yaml", YAML_QUERIES, YAML_SPECS},
      {"extension in any letter case", "q.YmL", YAML_QUERIES, YAML_SPECS},
      {"yaml content in a txt file after a comment", "q.txt",
       "# my set\n" + std::string(YAML_QUERIES), YAML_SPECS},
      {"yaml content in a file without extension", "queries", YAML_QUERIES, YAML_SPECS},
      {"empty queries list", "q.yml", "queries: []\n", {}},
      {"expect_docs null is empty",
       "q.yml",
       "queries:\n  - {id: a, query: b, expect_docs: }\n",
       {{"a", "b", {}}}},
      {"valid yaml without queries in a txt file is read as lines",
       "q.txt",
       "title: rotate keys\n",
       {{"q1", "title: rotate keys", {}}}},
      {"broken yaml in a txt file is read as lines",
       "q.txt",
       "how do I: [rotate\nq2\tkeys\n",
       {{"q1", "how do I: [rotate", {}}, {"q2", "keys", {}}}},
      {"several yaml documents in a txt file are read as lines",
       "q.txt",
       "# c\nqueries: []\n---\nqueries: []\n",
       {{"q1", "queries: []", {}}, {"q2", "---", {}}, {"q3", "queries: []", {}}}},
      {"empty txt file", "q.txt", "", {}},
      {"tab columns in a txt file",
       "q.txt",
       "q7\treset password\tguide.md, faq.md ,\n",
       {{"q7", "reset password", {"guide.md", "faq.md"}}}},
  });
}

// A byte-order mark opening the file is dropped before the file is read in any form; one
// anywhere else is text like any other.
TEST(QueriesFileTest, ByteOrderMarkAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  // Each form is checked with and without a mark, so any difference comes from the mark alone. The
  // broken case shows the mark does not hide the queries key that sends a .txt file to YAML.
  check_file_cases({
      {"plain lines", "q.txt", "# my queries\nalpha\n", {{"q1", "alpha", {}}}},
      {"plain lines after a mark", "q.txt", bom + "# my queries\nalpha\n", {{"q1", "alpha", {}}}},
      {"first line a query after a mark",
       "q.txt",
       bom + "alpha\nbeta\n",
       {{"q1", "alpha", {}}, {"q2", "beta", {}}}},
      {"tab-separated", "q.txt", "k1\talpha\ta.md\n", {{"k1", "alpha", {"a.md"}}}},
      {"tab-separated after a mark",
       "q.txt",
       bom + "k1\talpha\ta.md\n",
       {{"k1", "alpha", {"a.md"}}}},
      {"yaml by extension", "q.yaml", YAML_QUERIES, YAML_SPECS},
      {"yaml by extension after a mark", "q.yaml", bom + YAML_QUERIES, YAML_SPECS},
      {"yaml by its first key after a mark", "q.txt", bom + YAML_QUERIES, YAML_SPECS},
      {"broken yaml by its first key after a mark", "q.txt", bom + "queries: [\n", {}, true},
      {"only the first mark goes", "q.txt", bom + bom + "alpha\n", {{"q1", bom + "alpha", {}}}},
      {"a mark inside a line stays",
       "q.txt",
       "al" + bom + "pha\n",
       {{"q1", "al" + bom + "pha", {}}}},
      {"a mark on a later line stays",
       "q.txt",
       "alpha\n" + bom + "beta\n",
       {{"q1", "alpha", {}}, {"q2", bom + "beta", {}}}},
  });
}

// Once a file is taken as YAML, every mismatch is an error, never a fall back to lines. A null
// queries value fails, although a null expect_docs was read as empty above. A .txt file still
// counts as YAML with a blank line and indentation before queries.
TEST(QueriesFileTest, YamlRejections) {
  check_file_cases({
      {"syntax error", "queries.YML", "how do I: [rotate\n", {}, true},
      {"empty yaml file", "q.yaml", "", {}, true},
      {"only a comment", "q.yaml", "# nothing\n", {}, true},
      {"missing queries key", "q.yml", "other: []\n", {}, true},
      {"queries not a sequence", "q.yml", "queries: {id: a, query: b}\n", {}, true},
      {"queries null", "q.yml", "queries:\n", {}, true},
      {"query not a mapping", "q.yml", "queries: [hello]\n", {}, true},
      {"missing id", "q.yml", "queries:\n  - query: b\n", {}, true},
      {"missing query", "q.yml", "queries:\n  - id: a\n", {}, true},
      {"null id", "q.yml", "queries:\n  - {id: ~, query: b}\n", {}, true},
      {"query a sequence", "q.yml", "queries:\n  - {id: a, query: [b]}\n", {}, true},
      {"expect_docs not a sequence",
       "q.yml",
       "queries:\n  - {id: a, query: b, expect_docs: x}\n",
       {},
       true},
      {"expect_docs entry not a text",
       "q.yml",
       "queries:\n  - {id: a, query: b, expect_docs: [[x]]}\n",
       {},
       true},
      {"not a mapping", "q.yaml", "- a\n- b\n", {}, true},
      {"txt beginning with queries: counts as yaml", "q.txt", "  \n queries: [\n", {}, true},
      {"two documents", "q.yaml", "queries: []\n---\nqueries: []\n", {}, true},
  });
}

// A missing file, a file with invalid UTF-8 and a folder all get the reading message, kept apart
// from the parsing one. The whole file is refused here, although parse_query_lines replaces bad
// bytes in text it is given directly.
TEST(QueriesFileTest, UnreadableFiles) {
  testing::TempDir dir;
  auto missing = dir / "missing.txt";
  auto result = load_queries(missing, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading queries file " + util::path_text(missing));

  auto latin1 = dir.write("latin1.yaml", "queries: caf\xE9\n");
  result = load_queries(latin1, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading queries file " + util::path_text(latin1));

  result = load_queries(dir.path(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "reading queries file " + util::path_text(dir.path()));
}

// Under queries: in a .yaml file each deep body must come back as an error of any message, not a
// crash. Alone in a .txt file the body does not start with queries:, so it is one plain line whose
// query is the whole body.
TEST(QueriesFileTest, DeepNestingFailsCleanly) {
  testing::TempDir dir;
  const std::string open(100000, '[');
  const std::string closed = std::string(450, '[') + std::string(450, ']');
  for (const std::string& body : {open, closed, std::string(5000, '{')}) {
    auto yaml = load_queries(dir.write("deep.yaml", "queries: " + body), {});
    EXPECT_FALSE(yaml);
    auto lines = load_queries(dir.write("deep.txt", body), {});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().query, body);
  }
}

TEST(QueriesFileTest, AliasesExpandWithinALimit) {
  // One anchored list of expected documents, named again by every later query.
  auto reused_list = [](std::size_t items, std::size_t queries) {
    // The expansion totals items times queries names: 160,000 for 400 by 400, and 25 million for
    // the refused 5000 by 5000.
    std::string text = "queries:\n- {id: q0, query: x, expect_docs: &d [";
    for (std::size_t i = 0; i < items; ++i) {
      text += "guide-" + std::to_string(i) + ".md,";
    }
    text += "]}\n";
    for (std::size_t i = 1; i < queries; ++i) {
      text += "- {id: q" + std::to_string(i) + ", query: x, expect_docs: *d}\n";
    }
    return text;
  };
  // A long text in a list in a query, each named a hundred or a thousand times: a small file
  // that would expand to about 100 MB of texts.
  std::string laughs = "s: &s " + std::string(1000, 'x') + "\nl: &l [";
  // Expanded, each of the 1000 queries holds 102 copies of the 1000-byte text: one as id, one as
  // query and 100 in expect_docs.
  for (int i = 0; i < 100; ++i) {
    laughs += "*s,";
  }
  laughs += "]\nq: &q {id: *s, query: *s, expect_docs: *l}\nqueries: [";
  for (int i = 0; i < 1000; ++i) {
    laughs += "*q,";
  }
  laughs += "]\n";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::size_t queries;  // 0: refused as YAML
    std::size_t expected_docs;
  };
  const Case cases[] = {
      {"a few aliases", "few.yaml", reused_list(10, 3), 3, 10},
      {"a list of hundreds reused by hundreds of queries", "reused.yaml", reused_list(400, 400),
       400, 400},
      {"the same text in a .txt file", "reused.txt", reused_list(400, 400), 400, 400},
      {"tens of thousands of aliases of a long list", "many.yaml", reused_list(5000, 5000), 0, 0},
      {"nested aliases of a long text", "laughs.yaml", laughs, 0, 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = load_queries(dir.write(c.file, c.text), {});
    if (c.queries == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "parsing YAML queries in " + util::path_text(dir / c.file));
      continue;
    }
    ASSERT_TRUE(result) << result.error().describe();
    ASSERT_EQ(result->size(), c.queries);
    // The last query's id and the last name in its list show the aliases were expanded in full.
    EXPECT_EQ(result->back().id, "q" + std::to_string(c.queries - 1));
    EXPECT_EQ(result->back().expect_docs.size(), c.expected_docs);
    EXPECT_EQ(result->back().expect_docs.back(),
              "guide-" + std::to_string(c.expected_docs - 1) + ".md");
  }
  // The accepted 400-by-400 file is under 25,000 bytes, so a small file that grows to 160,000
  // names is not refused.
  EXPECT_LT(reused_list(400, 400).size(), 25000u);
}

// Ids repeat 500,000 times and are accepted. Index 999998 is the 999,999th kept line, hence
// q999999, and the last spec is a tab line.
TEST(QueriesFileTest, MillionLines) {
  std::string text;
  for (int i = 0; i < 1000000; ++i) {
    text += i % 2 == 0 ? "k\n" : "i\tq\ta\n";
  }
  testing::TempDir dir;
  auto result = load_queries(dir.write("big.txt", text), {});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1000000u);
  EXPECT_EQ(result->back(), (QuerySpec{"i", "q", {"a"}}));
  EXPECT_EQ(result->at(999998).id, "q999999");
}

}  // namespace
}  // namespace kelvane::retrieval
