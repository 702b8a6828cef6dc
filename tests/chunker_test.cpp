/*
 * Tests the chunker with fixed cases for budgets, overlap carrying and heading paths, and with a
 * randomized comparison against reference::chunk_document. Further tests cover numbering across
 * documents and the helpers that split heading paths and sentences, pack pieces, build word
 * windows, take the overlap tail, count words and parse chunk ids. Small builders make a Config
 * with only chunk_size and chunk_overlap set and a Document with only id and text. seen turns
 * chunks into comparable records with newlines shown as " / ". Each chunking call advances a
 * caller-owned counter once per chunk, and chunk ids are the doc id, '#' and that counter's value.
 */
#include "chunker.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "loader/corpus.h"
#include "reference/chunker_reference.h"

namespace kelvane::chunker {
namespace {

// Only the two fields the cases vary are set; the rest keep Config's defaults.
config::Config sized(std::uint64_t size, std::uint64_t overlap) {
  config::Config c;
  c.chunk_size = size;
  c.chunk_overlap = overlap;
  return c;
}

loader::Document doc(std::string id, std::string text) {
  loader::Document d;
  d.id = std::move(id);
  d.text = std::move(text);
  return d;
}

// A chunk as the cases write it: lines separated by " / ", its token count and heading path.
struct Seen {
  // Because newlines become " / ", a literal " / " inside a line, as in a heading title, reads the
  // same as a line break.
  std::string lines;
  std::uint64_t tokens;
  std::vector<std::string> headings;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen in failure messages in the same shape the cases are written.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "{\"" << s.lines << "\", " << s.tokens << ", [";
  for (const auto& h : s.headings) {
    os << '"' << h << "\" ";
  }
  return os << "]}";
}

std::vector<Seen> seen(const std::vector<Chunk>& chunks) {
  std::vector<Seen> out;
  for (const Chunk& c : chunks) {
    std::string lines = c.text;
    // The search resumes at p + 3, just past the inserted " / ", so replaced text is not scanned
    // again.
    for (std::size_t p = lines.find('\n'); p != std::string::npos; p = lines.find('\n', p + 3)) {
      lines.replace(p, 1, " / ");
    }
    out.push_back({lines, c.token_count, c.headings});
  }
  return out;
}

struct ChunkCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t overlap;
  std::string text;
  std::vector<Seen> want;
};

TEST(ChunkerTest, BudgetOverlapAndHeadings) {
  // Trace of "last line always carried" with budget 5 and overlap 2: "a b c" (3) plus "d e f" (3)
  // exceeds 5, so the first chunk is "a b c". That line is carried although 3 > 2, and "d e f" is
  // added regardless, giving 6. Then "d e f" is carried and "g h" added, giving 5.
  const ChunkCase cases[] = {
      {"overlap of one line",
       6,
       2,
       "a b\nc d\ne f\ng h\n",
       {{"a b / c d / e f", 6, {}}, {"e f / g h", 4, {}}}},
      {"carried lines total exactly the overlap",
       6,
       4,
       "a b\nc d\ne f\ng h\n",
       {{"a b / c d / e f", 6, {}}, {"c d / e f / g h", 6, {}}}},
      {"last line always carried, next piece added regardless",
       5,
       2,
       "a b c\nd e f\ng h",
       {{"a b c", 3, {}}, {"a b c / d e f", 6, {}}, {"d e f / g h", 5, {}}}},
      {"no overlap repeats nothing", 5, 0, "a b c\nd e f", {{"a b c", 3, {}}, {"d e f", 3, {}}}},
      {"exactly the budget stays together",
       4,
       0,
       "a b\nc d\ne",
       {{"a b / c d", 4, {}}, {"e", 1, {}}}},
      {"carrying stops at the first line that does not fit",
       5,
       3,
       "a\nb c d\ne\nf",
       {{"a / b c d / e", 5, {}}, {"e / f", 2, {}}}},
      {"empty lines add nothing", 10, 0, "a\n\n   \n\t\nb\r\n", {{"a / b", 2, {}}}},
      {"lines are trimmed", 10, 0, "\u00A0 a b \t\n  c\u3000", {{"a b / c", 3, {}}}},
      {"two headings", 6, 2, "# A\n# B\n", {{"# A", 2, {"A"}}, {"# B", 2, {"B"}}}},
      {"sections and heading path",
       20,
       5,
       "Some text here.\n# Intro\n## Install / macOS\nmore text",
       {{"Some text here.", 3, {}},
        {"# Intro", 2, {"Intro"}},
        {"## Install / macOS / more text", 6, {"Install", "macOS"}}}},
      {"hashtag line opens a section",
       10,
       2,
       "a b\n#hashtag\nc",
       {{"a b", 2, {}}, {"#hashtag / c", 2, {"hashtag"}}}},
      {"line of only marks empties the path",
       10,
       2,
       "# T\na b\n###\nc",
       {{"# T / a b", 4, {"T"}}, {"### / c", 2, {}}}},
      {"nothing carries into a new section",
       3,
       2,
       "a b c\n# H\nd",
       {{"a b c", 3, {}}, {"# H / d", 3, {"H"}}}},
      {"a heading line is never cut",
       2,
       0,
       "# a b c d\nx",
       {{"# a b c d", 5, {"a b c d"}}, {"x", 1, {"a b c d"}}}},
      {"long line cut into sentences and windows",
       4,
       0,
       "One two three. Four five six seven eight nine. Ten!",
       {{"One two three.", 3, {}}, {"Four five six seven", 4, {}}, {"eight nine. / Ten!", 3, {}}}},
      {"long line without end marks becomes windows",
       3,
       0,
       "a  b\tc d e f g",
       {{"a b c", 3, {}}, {"d e f", 3, {}}, {"g", 1, {}}}},
      {"cut window may begin with a mark", 2, 0, "x y # z", {{"x y", 2, {}}, {"# z", 2, {}}}},
      {"only white space", 5, 1, " \n\t\n\u2028\n", {}},
      {"empty", 5, 1, "", {}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t counter = 0;
    // Each case starts the counter at 0, so it must end equal to the number of chunks.
    auto chunks = chunk_document(doc("d.md", c.text), sized(c.size, c.overlap), counter);
    EXPECT_EQ(seen(chunks), c.want);
    EXPECT_EQ(counter, c.want.size());
    for (const Chunk& chunk : chunks) {
      // token_count must equal a fresh count over the joined text, whose newlines count as white
      // space.
      EXPECT_EQ(chunk.token_count, word_count(chunk.text));
      EXPECT_EQ(chunk.doc_id, "d.md");
    }
  }
}

// Counting each piece once and carrying the counts gives the chunks of recounting every piece
// and every carried line: random documents of headings, short and long lines (cut into
// sentences and word windows), blank lines and non-ASCII white space, over several budgets.
TEST(ChunkerTest, CarriedCountsEqualRecounting) {
  // The vocabulary mixes the end marks . ; ! ? that force sentence splits, a bare '#' that may
  // open a line as a heading, and U+00A0 and U+3000 as non-ASCII White_Space.
  const std::vector<std::string> words = {"a",  "bb", "ccc.", "d;",       "e!",          "#",
                                          "f?", "g",  "h",    "\xC2\xA0", "\xE3\x80\x80"};
  // A fixed seed makes every run generate the same 400 documents, so a failure reproduces.
  std::mt19937 gen(29);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t lines = gen() % 30;
    for (std::size_t l = 0; l < lines; ++l) {
      // About one line in six is a heading whose title holds " / ", exercising the heading path
      // split.
      if (gen() % 6 == 0) {
        text += "## Part " + std::to_string(l) + " / sub";
      } else {
        const std::size_t n = gen() % 14;
        for (std::size_t w = 0; w < n; ++w) {
          text += words[gen() % words.size()];
          text += gen() % 5 == 0 ? "\t" : " ";
        }
      }
      // Some lines end in CR LF followed by an empty line, covering CR stripping and blank lines.
      text += gen() % 7 == 0 ? "\r\n\n" : "\n";
    }
    // Budgets run from 1 to 12. Overlap is 0 in about a third of rounds and otherwise 0..7, so it
    // may exceed the budget, as with size 1 and overlap 7.
    const std::uint64_t size = 1 + gen() % 12;
    const std::uint64_t overlap = gen() % 3 == 0 ? 0 : gen() % 8;
    SCOPED_TRACE(::testing::PrintToString(text) + " size " + std::to_string(size) + " overlap " +
                 std::to_string(overlap));
    // Both counters start at 5 rather than 0, so the check also covers advancing from a nonzero
    // start.
    std::uint64_t fast_counter = 5;
    std::uint64_t plain_counter = 5;
    const auto fast = chunk_document(doc("r.md", text), sized(size, overlap), fast_counter);
    const auto plain =
        reference::chunk_document(doc("r.md", text), sized(size, overlap), plain_counter);
    EXPECT_EQ(seen(fast), seen(plain));
    EXPECT_EQ(fast_counter, plain_counter);
  }
}

TEST(ChunkerTest, NumberingRunsAcrossDocuments) {
  // The white-space-only document yields no chunk and uses no number. "c#/x.md" holds a '#' to
  // show that doc_id keeps the whole id.
  std::vector<loader::Document> docs = {doc("a.md", "a b c\nd e f"), doc("empty.md", "  \n"),
                                        doc("b.md", "g"), doc("c#/x.md", "h")};
  std::uint64_t counter = 0;
  auto chunks = chunk_all_documents(docs, sized(3, 0), counter);
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const Chunk& c : chunks) {
    ids.push_back(c.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a.md#0", "a.md#1", "b.md#2", "c#/x.md#3"}));
  EXPECT_EQ(counter, 4u);
  EXPECT_EQ(chunks[3].doc_id, "c#/x.md");

  // Starting at 10 numbers the four chunks 10 through 13 and leaves the counter at 14.
  std::uint64_t later = 10;
  auto again = chunk_all_documents(docs, sized(3, 0), later);
  EXPECT_EQ(again.front().id, "a.md#10");
  EXPECT_EQ(later, 14u);
}

TEST(ChunkerTest, MakeChunkCopiesAndAdvances) {
  std::uint64_t counter = 7;
  std::vector<std::string> path = {"A"};
  Chunk c = make_chunk("x.md", "t", 1, path, counter);
  // Changing path afterwards must not reach the chunk, which holds its own headings.
  path.push_back("B");
  EXPECT_EQ(c.id, "x.md#7");
  EXPECT_EQ(c.headings, (std::vector<std::string>{"A"}));
  EXPECT_EQ(counter, 8u);
}

TEST(ChunkerTest, SplitHeadingPath) {
  struct Case {
    const char* name;
    const char* title;
    std::vector<std::string> want;
  };
  // Titles split on '/', each part is trimmed of White_Space, and empty parts are dropped.
  const Case cases[] = {
      {"two parts", "Install / macOS", {"Install", "macOS"}},
      {"doubled slashes", "a//b", {"a", "b"}},
      {"leading and trailing slashes", "/a/ ", {"a"}},
      {"empty", "", {}},
      {"only slashes and spaces", " / / ", {}},
      {"unicode white space trimmed", "a\u3000/\u00A0b", {"a", "b"}},
      {"no slash", "  Getting started  ", {"Getting started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_heading_path(c.title), c.want);
  }
}

TEST(ChunkerTest, SplitSentences) {
  struct Case {
    const char* name;
    const char* line;
    std::vector<std::string> want;
  };
  // A mark ends a sentence only where White_Space follows it. ':' and U+3002 are not marks, and a
  // closing quote after the mark keeps the sentence going.
  const Case cases[] = {
      {"decimal point", "Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"e.g. followed by a space", "see e.g. this", {"see e.g.", "this"}},
      {"mark inside a word", "a.b c", {"a.b c"}},
      {"closing quote after the mark",
       "He said \"stop.\" Then left",
       {"He said \"stop.\" Then left"}},
      {"all four marks", "Why? Yes! a; b. c", {"Why?", "Yes!", "a;", "b.", "c"}},
      {"colon and ideographic stop are not marks", "a: b\u3002 c", {"a: b\u3002 c"}},
      {"unicode white space after the mark", "a.\u00A0b", {"a.", "b"}},
      {"ellipsis of full stops", "wait... go", {"wait...", "go"}},
      {"lone mark", "a . b", {"a .", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_sentences(c.line), c.want);
  }
}

TEST(ChunkerTest, PackSentencesAndLinePieces) {
  // Windows of an over-long sentence stand alone, never packed with their neighbours.
  EXPECT_EQ(pack_sentences({"a b.", "c d e f.", "g."}, 3),
            (std::vector<std::string>{"a b.", "c d e", "f.", "g."}));
  // Budget 3: "a." plus "b." is 2, and adding "c d." would make 4, so a new piece starts. "c d."
  // plus "e." is exactly 3.
  EXPECT_EQ(pack_sentences({"a.", "b.", "c d.", "e."}, 3),
            (std::vector<std::string>{"a. b.", "c d. e."}));
  EXPECT_EQ(pack_sentences({}, 3), std::vector<std::string>{});
  // A line within the budget is kept as it stands, inner white space included.
  EXPECT_EQ(line_pieces("a  b. c", 3), std::vector<std::string>{"a  b. c"});
  // Four words exceed 3, so the line is cut at its sentence end, and each sentence keeps its own
  // spacing.
  EXPECT_EQ(line_pieces("a  b. c d", 3), (std::vector<std::string>{"a  b.", "c d"}));
}

TEST(ChunkerTest, JoinWordWindows) {
  std::vector<std::string_view> words = {"a", "b", "c", "d", "e"};
  // Windows of n words in order, the last one shorter, each joined by single spaces.
  EXPECT_EQ(join_word_windows(words, 2), (std::vector<std::string>{"a b", "c d", "e"}));
  EXPECT_EQ(join_word_windows(words, 5), std::vector<std::string>{"a b c d e"});
  EXPECT_EQ(join_word_windows(words, 1), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(join_word_windows({}, 3), std::vector<std::string>{});
}

TEST(ChunkerTest, OverlapTail) {
  struct Case {
    const char* name;
    std::uint64_t overlap;
    std::vector<std::string_view> want;
  };
  const std::string buffer = "a b\nc\nd e f\n";
  // Walks back from the last line, adding counts. With limit 5, "d e f" (3) plus "c" (1) is 4, and
  // adding "a b" would make 6, so it stops there.
  const Case cases[] = {
      {"last line even above the limit", 1, {"d e f"}},
      {"earlier line fits", 4, {"c", "d e f"}},
      {"all lines", 6, {"a b", "c", "d e f"}},
      {"stops at the first misfit", 5, {"c", "d e f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlap_tail(buffer, c.overlap), c.want);
  }
}

TEST(ChunkerTest, WordCount) {
  EXPECT_EQ(word_count(""), 0u);
  EXPECT_EQ(word_count(" \t\n\u3000"), 0u);
  EXPECT_EQ(word_count("## a, b."), 3u);
  EXPECT_EQ(word_count("a\u00A0b\u2028c"), 3u);
  EXPECT_EQ(word_count("a\u200Bb\uFEFFc"), 1u);  // neither is White_Space
}

TEST(ChunkerTest, ChunkOrdinal) {
  constexpr std::uint64_t MAX_NESTING = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* id;
    std::uint64_t want;
  };
  // The ordinal is the digits after the last '#', with one leading '+' allowed and leading zeros
  // ignored. No digits, a '-', a second '+', a space or a value past 2^64 - 1 give the uint64
  // maximum instead.
  const Case cases[] = {
      {"a.md#12", 12},
      {"a.md#+7", 7},
      {"a#b#3", 3},
      {"a.md#007", 7},
      {"a.md#18446744073709551614", 18446744073709551614u},
      {"a.md#18446744073709551615", MAX_NESTING},
      {"a.md", MAX_NESTING},
      {"a.md#", MAX_NESTING},
      {"a.md#-1", MAX_NESTING},
      {"a.md#+", MAX_NESTING},
      {"a.md#++1", MAX_NESTING},
      {"a.md# 1", MAX_NESTING},
      {"a.md#1 ", MAX_NESTING},
      {"a.md#18446744073709551616", MAX_NESTING},
      {"a.md#100000000000000000000", MAX_NESTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(chunk_ordinal(c.id), c.want);
  }
}

TEST(ChunkerTest, DocIdOfChunk) {
  EXPECT_EQ(doc_id_of_chunk("guides/a.md#4"), "guides/a.md");
  EXPECT_EQ(doc_id_of_chunk("plain"), "plain");
  // Cuts at the first '#': "c#/intro.md#3" gives "c", whereas chunk_ordinal reads after the last
  // '#'.
  EXPECT_EQ(doc_id_of_chunk("c#/intro.md#3"), "c");
  EXPECT_EQ(doc_id_of_chunk("#1"), "");
}

TEST(ChunkerTest, VeryLongLineDoesNotBreak) {
  std::string line;
  // 200000 "w" words plus "end" on one line. There are no end marks, so the line is cut into
  // 1000-word windows, 201 of them.
  for (int i = 0; i < 200000; ++i) {
    line += "w ";
  }
  line += "end";
  std::uint64_t counter = 0;
  auto chunks = chunk_document(doc("big.md", line), sized(1000, 100), counter);
  // Every window is carried whole into the next chunk, since the last line always is.
  ASSERT_EQ(chunks.size(), 201u);
  // The last chunk is window 200 (1000 words), carried, plus window 201 ("end"), giving 1001
  // tokens.
  EXPECT_EQ(chunks.back().token_count, 1001u);
  EXPECT_EQ(chunks.back().text.substr(chunks.back().text.size() - 5), "w\nend");
}

}  // namespace
}  // namespace kelvane::chunker
