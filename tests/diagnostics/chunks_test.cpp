/*
 * Tests chunk diagnostics. analyze_chunks takes a Corpus and a Config and returns ChunkStats
 * together with Findings in a fixed order. Several of the underlying checks (seam_overlap,
 * ends_mid_sentence, is_multi_topic_chunk and the two size lists) are also called directly. The
 * helpers make each chunk's document the id before '#' and its token count its word count, so
 * grouping and thresholds follow from the ids and texts alone. seam_overlap is also compared with
 * reference::seam_overlap on random text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"
#include "reference/overlap_reference.h"
#include "util/text.h"

namespace kelvane::diagnostics {
namespace {

// doc_id is taken before id is moved from. An id with no '#' becomes its own doc_id, since find
// returns npos and substr keeps the whole string.
chunker::Chunk make_chunk(std::string id, std::string text) {
  chunker::Chunk c;
  c.doc_id = id.substr(0, id.find('#'));
  c.id = std::move(id);
  c.token_count = util::count_words(text);
  c.text = std::move(text);
  return c;
}

// Sets token_count apart from the text, so size tests control counts directly. The text
// "t<tokens>" differs per size, so chunks of different sizes are never duplicates.
chunker::Chunk sized_chunk(std::string id, std::uint64_t tokens) {
  chunker::Chunk c = make_chunk(std::move(id), "t" + std::to_string(tokens));
  c.token_count = tokens;
  return c;
}

// Only the number of documents matters: they are default-constructed and counted into
// stats.documents, while each chunk carries its own doc_id.
loader::Corpus corpus_of(std::vector<chunker::Chunk> chunks, std::size_t documents = 1) {
  loader::Corpus corpus;
  corpus.documents.resize(documents);
  corpus.chunks = std::move(chunks);
  return corpus;
}

std::vector<std::string> codes_of(const std::vector<Finding>& findings) {
  std::vector<std::string> codes;
  codes.reserve(findings.size());
  for (const auto& f : findings) {
    codes.push_back(f.code);
  }
  return codes;
}

// Returns the first finding with that code, or nullptr; the pointer is valid only while findings
// lives.
const Finding* find_code(const std::vector<Finding>& findings, const std::string& code) {
  for (const auto& f : findings) {
    if (f.code == code) {
      return &f;
    }
  }
  return nullptr;
}

// words(3) gives "w0 w1 w2": every word is distinct, so no two chunks share words by accident.
std::string words(std::size_t n, const std::string& stem = "w") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += (i ? " " : "") + stem + std::to_string(i);
  }
  return out;
}

TEST(DiagnosticsChunksTest, SeverityNamesAndLabels) {
  struct Case {
    Severity severity;
    const char* name;
    const char* label;
  };
  const Case cases[] = {{Severity::High, "High", "HIGH"},
                        {Severity::Medium, "Medium", "MEDIUM"},
                        {Severity::Low, "Low", "LOW"},
                        {Severity::Info, "Info", "INFO"},
                        {Severity::Fail, "Fail", "FAIL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(severity_name(c.severity), c.name);
    EXPECT_EQ(severity_label(c.severity), c.label);
  }
}

// The expectations follow index = p·(n−1), halves rounded up, into the sorted counts, which here
// equal their index. For example, n=20 gives 0.95·19 = 18.05 → 18, n=11 gives 0.95·10 = 9.5 → 10,
// and n=2 gives 0.5·1 → 1.
TEST(DiagnosticsChunksTest, PercentileIndexes) {
  struct Case {
    std::size_t n;
    std::uint64_t p50;
    std::uint64_t p95;
  };
  const Case cases[] = {{2, 1, 1}, {4, 2, 3}, {10, 5, 9}, {11, 5, 10}, {20, 10, 18}, {100, 50, 94}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Token counts equal to their sorted index, given in reverse so the sort matters.
    std::vector<chunker::Chunk> chunks;
    // i-- > 0 runs i from n−1 down to 0 and stops before the unsigned counter could wrap.
    for (std::size_t i = c.n; i-- > 0;) {
      chunks.push_back(sized_chunk("d#" + std::to_string(i), i));
    }
    const ChunkStats stats = analyze_chunks(corpus_of(std::move(chunks)), config::Config{}).stats;
    EXPECT_EQ(stats.p50_tokens, c.p50);
    EXPECT_EQ(stats.p95_tokens, c.p95);
    EXPECT_EQ(stats.min_tokens, 0u);
    EXPECT_EQ(stats.max_tokens, c.n - 1);
  }
}

// The sorted counts are [10, 20]; both percentiles land on index 1 and so on 20, and the mean is
// 15.
TEST(DiagnosticsChunksTest, TwoChunkStatistics) {
  config::Config config;
  config.min_tokens = 10;
  config.max_tokens = 20;
  const auto corpus = corpus_of({sized_chunk("a#0", 20), sized_chunk("b#1", 10)}, 2);
  const ChunkStats stats = analyze_chunks(corpus, config).stats;
  EXPECT_EQ(stats.documents, 2u);
  EXPECT_EQ(stats.chunks, 2u);
  EXPECT_EQ(stats.avg_tokens, 15.0f);
  EXPECT_EQ(stats.min_tokens, 10u);
  EXPECT_EQ(stats.max_tokens, 20u);
  EXPECT_EQ(stats.p50_tokens, 20u);
  EXPECT_EQ(stats.p95_tokens, 20u);
  // Equal to the thresholds is neither large nor small.
  EXPECT_EQ(stats.large_chunks, 0u);
  EXPECT_EQ(stats.small_chunks, 0u);
}

// With no chunks every count is zero, the average is 0 rather than a division by zero, and no
// finding is made despite three documents.
TEST(DiagnosticsChunksTest, DocumentsWithoutChunks) {
  const ChunkAnalysis analysis = analyze_chunks(corpus_of({}, 3), config::Config{});
  EXPECT_EQ(analysis.stats.documents, 3u);
  EXPECT_EQ(analysis.stats.chunks, 0u);
  EXPECT_EQ(analysis.stats.avg_tokens, 0.0f);
  EXPECT_EQ(analysis.stats.p95_tokens, 0u);
  EXPECT_EQ(analysis.stats.max_tokens, 0u);
  EXPECT_TRUE(analysis.findings.empty());
}

// Each check fires exactly once. big#0 has 11 words against max 10, and tiny#1 has two against min
// 3. tiny#1 lacks a stop but is no cut, since counts at or below min_tokens are not checked.
// multi#2 holds three headings, and the seam document gives seams of 0 and 3 words, where 3
// exceeds chunk_overlap·2 = 2. dup2#8 repeats dup1#7 byte for byte.
TEST(DiagnosticsChunksTest, AllSevenFindingsInOrder) {
  config::Config config;
  config.min_tokens = 3;
  config.max_tokens = 10;
  config.chunk_overlap = 1;
  const auto corpus = corpus_of({
      make_chunk("big#0", words(11) + "."),
      make_chunk("tiny#1", "hi there"),
      make_chunk("multi#2", "# A\n# B\n# C\nend."),
      make_chunk("cut#3", "one two three four,"),
      make_chunk("seam#4", "a b c d."),
      make_chunk("seam#5", "e f g h."),
      make_chunk("seam#6", "f g h. x y z."),
      make_chunk("dup1#7", "same text here."),
      make_chunk("dup2#8", "same text here."),
  });
  const ChunkAnalysis analysis = analyze_chunks(corpus, config);
  struct Expected {
    Severity severity;
    const char* code;
    const char* message;
  };
  // cv is the deviation over the mean: 1.5 / 1.5 = 1.00.
  const std::vector<Expected> expected = {
      {Severity::Medium, "OVERSIZED_CHUNK", "1 chunks exceed max_tokens 10"},
      {Severity::Low, "TINY_CHUNK", "1 chunks below min_tokens 3"},
      {Severity::Medium, "MULTI_TOPIC_CHUNK",
       "1 chunks contain 3+ headings (possible multi-topic)"},
      {Severity::Low, "SENTENCE_CUT", "1 chunks end mid-sentence (consider overlap/tokens)"},
      // Overlaps [0, 3]: mean 1.5, population deviation 1.5.
      {Severity::Medium, "OVERLAP_VARIANCE",
       "Chunk overlap variance high (mean 1.5 tokens, cv 1.00)"},
      {Severity::Low, "OVERLAP_EXCESS", "Some chunk overlaps exceed configured overlap*2"},
      {Severity::Medium, "DUPLICATE_CHUNK", "1 duplicate chunks detected"},
  };
  ASSERT_EQ(analysis.findings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(analysis.findings[i].severity, expected[i].severity);
    EXPECT_EQ(analysis.findings[i].code, expected[i].code);
    EXPECT_EQ(analysis.findings[i].message, expected[i].message);
    // None of these findings carries extra data.
    EXPECT_TRUE(analysis.findings[i].data.empty());
  }
  EXPECT_EQ(analysis.stats.large_chunks, 1u);
  EXPECT_EQ(analysis.stats.small_chunks, 1u);
  EXPECT_EQ(analysis.stats.duplicate_chunks, 1u);
}

// Sections of one template, numbered in the middle line.
std::vector<std::string> templated_sections(const std::vector<int>& numbers) {
  std::vector<std::string> texts;
  for (int n : numbers) {
    const std::string digits = std::to_string(1000000 + n);
    texts.push_back("# Section with a fixed long title here\nmiddle " + digits +
                    "\nthe very same closing line for all chunks here.");
  }
  return texts;
}

// The count is copies beyond the first: three identical texts give 2, and two pairs give 2. Texts
// must match byte for byte, so differences in case or blanks make no duplicate. Equal length with
// equal ends is not enough either. In the templated case, 1 and 3 each repeat once, giving 2.
TEST(DiagnosticsChunksTest, Duplicates) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::uint64_t duplicates;
  };
  const Case cases[] = {
      {"three identical", {"same words", "same words", "same words"}, 2},
      {"two pairs", {"x y", "p q", "x y", "p q"}, 2},
      {"case and blanks differ", {"same words", "Same words", " same words", "same words "}, 0},
      // Long texts of one length whose first and last 40 bytes agree.
      {"long texts differing only in the middle",
       {words(20) + " left " + words(20), words(20) + " rite " + words(20),
        words(20) + " left " + words(20)},
       1},
      // Templated sections: one length, the same first and last lines, a number in the middle;
      // two of them repeat.
      {"templated sections", templated_sections({0, 1, 2, 3, 1, 4, 5, 6, 7, 3}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chunker::Chunk> chunks;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      // Each chunk gets its own document, so duplicates are found across documents.
      chunks.push_back(make_chunk("d" + std::to_string(i) + "#" + std::to_string(i), c.texts[i]));
    }
    const ChunkAnalysis analysis = analyze_chunks(corpus_of(std::move(chunks)), config::Config{});
    EXPECT_EQ(analysis.stats.duplicate_chunks, c.duplicates);
    const Finding* f = find_code(analysis.findings, "DUPLICATE_CHUNK");
    if (c.duplicates == 0) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->message, std::to_string(c.duplicates) + " duplicate chunks detected");
    }
  }
}

TEST(DiagnosticsChunksTest, NeighbourOverlap) {
  // One word 300 times: every length up to 300 would match at the seam.
  std::string long_text = "same";
  for (int i = 1; i < 300; ++i) {
    long_text += " same";
  }
  struct Case {
    const char* name;
    std::vector<chunker::Chunk> chunks;
    std::uint64_t chunk_overlap;
    std::vector<std::string> codes;  // the overlap findings expected
    const char* variance_message;
  };
  // Overlap is measured only between consecutive chunks of one document. They are ordered by the
  // number after '#' (9 before 10), or by id bytes when there is none; reversed, the last two
  // cases would have a seam of 0. Words match case-sensitively, and a seam counts at most 200.
  // OVERLAP_EXCESS appears once however many seams exceed twice chunk_overlap, and doubling 2^63
  // must not wrap to 0. In the capped case the seams are 200 and 0: mean 100, cv 1.00, and 200 is
  // not above 2·100.
  const Case cases[] = {
      {"all overlaps zero",
       {make_chunk("a#0", "a b"), make_chunk("a#1", "c d"), make_chunk("b#2", "e f"),
        make_chunk("b#3", "g h")},
       0,
       {},
       ""},
      {"one shared word with no configured overlap",
       {make_chunk("a#0", "a b"), make_chunk("a#1", "b c")},
       0,
       {"OVERLAP_EXCESS"},
       ""},
      {"excess reported once",
       {make_chunk("a#0", "a b c"), make_chunk("a#1", "b c d"), make_chunk("a#2", "c d e")},
       0,
       {"OVERLAP_EXCESS"},
       ""},
      {"twice a huge configured overlap does not wrap around",
       {make_chunk("a#0", "a b"), make_chunk("a#1", "b c")},
       std::uint64_t{1} << 63,
       {},
       ""},
      {"overlap is case-sensitive",
       {make_chunk("a#0", "a b"), make_chunk("a#1", "B c")},
       0,
       {},
       ""},
      {"single-chunk documents add nothing",
       {make_chunk("a#0", "a b"), make_chunk("b#1", "b c")},
       0,
       {},
       ""},
      {"overlap capped at 200 words",
       {make_chunk("a#0", long_text), make_chunk("a#1", long_text), make_chunk("b#2", "x"),
        make_chunk("b#3", "y")},
       100,
       {"OVERLAP_VARIANCE"},
       "Chunk overlap variance high (mean 100.0 tokens, cv 1.00)"},
      {"ordinal 9 before 10",
       {make_chunk("d#10", "c d e"), make_chunk("d#9", "a b c")},
       0,
       {"OVERLAP_EXCESS"},
       ""},
      {"no ordinal sorts by id bytes",
       {make_chunk("d#y", "c d e"), make_chunk("d#x", "a b c")},
       0,
       {"OVERLAP_EXCESS"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.chunk_overlap = c.chunk_overlap;
    const ChunkAnalysis analysis = analyze_chunks(corpus_of(c.chunks), config);
    std::vector<std::string> overlap_codes;
    for (const auto& code : codes_of(analysis.findings)) {
      // rfind from position 0 only looks at position 0, making this a prefix test for OVERLAP_.
      if (code.rfind("OVERLAP_", 0) == 0) {
        overlap_codes.push_back(code);
      }
    }
    EXPECT_EQ(overlap_codes, c.codes);
    // The variance message is checked only in cases where that finding appears.
    if (const Finding* f = find_code(analysis.findings, "OVERLAP_VARIANCE")) {
      EXPECT_EQ(f->message, c.variance_message);
    }
  }
}

// The seam against splitting both texts whole: second texts that start with the last words of
// the first (cut at any byte, so also inside a word or a longer sequence), texts longer than
// the part of the first that is scanned first, with few words or many, and bytes that are not
// UTF-8 (a lone lead byte swallows the space after it).
TEST(DiagnosticsChunksTest, SeamOverlapEqualsSplittingBothTexts) {
  const std::vector<std::string> pieces = {"a",        "be",   "word",     "verylongwordofprose",
                                           " ",        " ",    "  ",       "\n",
                                           "\t",       "\r\n", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xC3\xA9", "\xC2", "\xE2\x80", "\xFF",
                                           "\xF0\x9F", "\x85", "x.",       "#"};
  // A fixed seed gives the same 2000 rounds of text on every run.
  std::mt19937 gen(41);
  auto random_text = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[gen() % pieces.size()];
    }
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    // One text in three is under 40 pieces and the rest up to 2499, so both short texts and texts
    // longer than the scanned tail occur.
    const std::string a = random_text(gen() % 3 == 0 ? gen() % 40 : gen() % 2500);
    // The cut may fall at any byte from 0 to a.size(), inside a multi-byte sequence or a word, or
    // leave an empty tail.
    const std::size_t cut = a.empty() ? 0 : gen() % (a.size() + 1);
    // One case in four drops a's tail, so b then shares words with a only by chance.
    std::string b = gen() % 4 == 0 ? std::string() : a.substr(cut);
    b += random_text(gen() % 30);
    // Prints both texts escaped so a failing round can be reproduced.
    SCOPED_TRACE(::testing::PrintToString(a) + " | " + ::testing::PrintToString(b));
    EXPECT_EQ(seam_overlap(a, b), reference::seam_overlap(a, b));
  }
}

TEST(DiagnosticsChunksTest, SeamOverlapAtTheEdgesOfTheTailScan) {
  std::string words_8;  // 200 words of 8 bytes with their spaces: 1600 bytes
  for (int i = 0; i < 200; ++i) {
    words_8 += "abcdefg ";
  }
  // 1700 bytes, longer than the 1600 of words_8.
  const std::string long_word(1700, 'q');
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    std::uint64_t overlap;
  };
  // With "z ", all 200 words of b match a's last 200. When a lead byte takes the following space,
  // a's first word becomes a glued pair, so only 199 match. The long-word case must reach back
  // past 1700 bytes to x149, giving 2. A text without white space is one word, and an empty b
  // gives 0.
  const Case cases[] = {
      // The lone lead byte swallows the space, so the first word is "\xC3 abcdefg".
      {"a space a lone lead byte swallows starts no scan", "\xC3 " + words_8, words_8, 199},
      {"nor one a lead byte of three swallows", "\xE3z " + words_8, words_8, 199},
      {"nor one a lead byte of four swallows", "\xF0zz " + words_8, words_8, 199},
      {"the same after ASCII", "z " + words_8, words_8, 200},
      {"few words near the end: the whole text is scanned", words(150, "x") + " " + long_word,
       "x149 " + long_word + " y", 2},
      {"no white space at all", long_word, long_word, 1},
      {"empty second text", words_8, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seam_overlap(c.a, c.b), c.overlap);
    // The reference must give each expected value too.
    EXPECT_EQ(reference::seam_overlap(c.a, c.b), c.overlap);
  }
}

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// A trailing comma, colon or semicolon is a cut; a full stop, exclamation or question mark is not,
// and trailing blanks are ignored. A final stop after e.g., i.e., Mrs., Dr. or vs. still cuts: the
// lower-cased last word is checked for ending with one, so thei.e. counts but m rs. does not.
// Otherwise text is no cut when a capital, ASCII or not, follows the last stop within the
// look-back. A closing curly quote or guillemet ends a sentence; straight quotes, apostrophes and
// parentheses do not.
TEST(DiagnosticsChunksTest, MidSentence) {
  // 40 capitalised words, more than 200 characters
  const std::string filler = words(40, "Word") + " ";
  struct Case {
    const char* name;
    std::string text;
    bool cut;
    std::uint64_t min_tokens = 0;
  };
  // For "Word.B" + 198 z, the stop is the 200th character from the end with B after it, so there
  // is no cut; with BB it is the 201st and falls outside. 198 two-byte letters are 396 bytes, yet
  // the stop still counts as the 200th.
  const Case cases[] = {
      {"comma", "ends with a comma,", true},
      {"colon", "ends with a colon:", true},
      {"semicolon", "ends with a semicolon;", true},
      {"semicolon after an earlier sentence end", "One. Two;", true},
      {"full stop", "A full stop.", false},
      {"exclamation", "Wow!", false},
      {"question", "Why?", false},
      {"trailing blanks ignored", "A full stop.  \n\t", false},
      {"comma at min_tokens is not checked", "three words here,", false, 3},
      {"e.g.", "see for example e.g.", true},
      {"E.G. upper case", "See E.G.", true},
      {"i.e. without word boundary", "thei.e.", true},
      {"Mrs.", "ask Mrs.", true},
      {"Dr.", "ask DR.", true},
      {"vs.", "cats vs.", true},
      {"abbreviation is the whole text", "DR.", true},
      {"abbreviation after a vertical tab", "cats\vVS.", true},
      {"abbreviation split by a space", "ask m rs.", false},
      {"non-ASCII last word lower-cased in full", "\u00c9E.G.", true},
      {"non-ASCII words before the abbreviation", "\u00dcBER \u03a3\u03a3 DR.", true},
      {"right double quotation mark", "He said \u201chi.\u201d", false},
      {"right guillemet", "Il a dit \u00abnon\u00bb", false},
      {"capital after last stop", "First sentence. Then words without stop", false},
      {"lower case after last stop", "First sentence. then words without stop", true},
      {"non-ASCII capital after stop", "Fin. \u00dcber alles", false},
      {"non-ASCII lower case after stop", "Fin. \u00fcber alles", true},
      {"no-break space before capital", "Fin.\u00a0Then more", false},
      {"no stop at all", "just words and more words", true},
      {"no stop within 200 characters", "Start. " + filler + "End", true},
      {"capital after stop within 200 characters", "Start. " + words(10, "Word"), false},
      // The look-back holds exactly the last 200 characters, counted as characters, not bytes.
      {"stop the 200th character from the end", "Word.B" + std::string(198, 'z'), false},
      {"stop the 201st character from the end", "Word.BB" + std::string(198, 'z'), true},
      {"stop the 200th two-byte character from the end", "Word.B" + repeated("\u00e9", 198), false},
      {"stop the 201st two-byte character from the end", "Word.B" + repeated("\u00e9", 199), true},
      {"straight double quote after stop", "He said \"no.\"", true},
      {"straight quote after capital", "Stop. And \"quoted\"", false},
      {"apostrophe", "the dogs'", true},
      {"closing parenthesis after stop", "Done. (see above)", true},
      {"closing parenthesis after capital", "Done. See (above)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.min_tokens = c.min_tokens;
    // min_tokens is set per case and is 0 unless given, so nearly every chunk is checked.
    EXPECT_EQ(ends_mid_sentence(make_chunk("d#0", c.text), config), c.cut);
  }
}

// Whitespace-only text above min_tokens is no cut: nothing remains to end mid-sentence.
TEST(DiagnosticsChunksTest, MidSentenceBlankTextWithTokens) {
  config::Config config;
  config.min_tokens = 0;
  chunker::Chunk chunk = make_chunk("d#0", "  \n ");
  chunk.token_count = 5;
  EXPECT_FALSE(ends_mid_sentence(chunk, config));
}

// A line is a heading when its first non-blank character is '#', with or without text after it.
// This holds after indentation, a carriage return or a Unicode blank; a '#' later in a line does
// not count. Three headings are needed, and chunks at or below min_tokens are skipped: "# a\n#
// b\n# c" has 6 words, so min 6 gives false and min 5 gives true.
TEST(DiagnosticsChunksTest, MultiTopic) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t min_tokens;
    bool multi;
  };
  const Case cases[] = {
      {"bare, indented and glued headings", "#\n  ##\n#word\nbody text", 2, true},
      {"carriage returns", "# a\r\n# b\r\n# c\r\n", 2, true},
      {"blank lines and a lone carriage return between", "\r\n# a\n\n\r# b\n\n\n# c", 2, true},
      {"third heading on the last line without a line feed", "x y\n# a\n# b\n# c", 2, true},
      {"unicode blank before heading", "\u00a0# a\n# b\n# c", 2, true},
      {"two headings", "# a\nbody\n# b\nmore body text", 2, false},
      {"hash inside lines", "a # b\nc # d\ne # f\ng", 2, false},
      {"token count equal to min_tokens", "# a\n# b\n# c", 6, false},
      {"token count one above min_tokens", "# a\n# b\n# c", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.min_tokens = c.min_tokens;
    EXPECT_EQ(is_multi_topic_chunk(make_chunk("d#0", c.text), config), c.multi);
  }
}

// Both lists keep corpus order and compare strictly: 10 at max_tokens and 5 at min_tokens are in
// neither. The results point into chunks, so chunks must outlive them.
TEST(DiagnosticsChunksTest, SizeListsKeepCorpusOrder) {
  config::Config config;
  config.min_tokens = 5;
  config.max_tokens = 10;
  const std::vector<chunker::Chunk> chunks = {sized_chunk("a#0", 11), sized_chunk("a#1", 4),
                                              sized_chunk("a#2", 10), sized_chunk("a#3", 5),
                                              sized_chunk("a#4", 30), sized_chunk("a#5", 0)};
  const auto large = chunks_above_max_tokens(chunks, config);
  const auto small = chunks_below_min_tokens(chunks, config);
  ASSERT_EQ(large.size(), 2u);
  EXPECT_EQ(large[0]->id, "a#0");
  EXPECT_EQ(large[1]->id, "a#4");
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0]->id, "a#1");
  EXPECT_EQ(small[1]->id, "a#5");
}

}  // namespace
}  // namespace kelvane::diagnostics
