/*
 * Tests the number and text formatting helpers: float texts for plain output and JSON,
 * fixed-decimal rounding, signed and debug forms, padding, the two JsonWriter styles with runtime
 * JsonValue trees, and the UTF-8, white-space, word and case functions. The randomized tests build
 * texts from random pieces with fixed-seed mt19937 generators, so a failure reproduces. They
 * compare the fast routines with the simpler ones in reference::, and SCOPED_TRACE prints each
 * text that fails.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "reference/text_reference.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace kelvane::util {
namespace {

// plain is what format_float gives, and json is what json_f32 gives.
struct FloatCase {
  const char* name;
  float value;
  const char* plain;
  const char* json;
};

// format_float writes the shortest digits that read back as the float, never with an exponent,
// padding with zeros past those digits. json_f32 adds '.0' to whole values and writes their exact
// value, so 1e16f becomes 10000000272564224.0. It puts small values such as 1e-7 in exponent form
// and turns NaN and both infinities into null.
TEST(FormatTest, FloatTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      {"whole", 2.0f, "2", "2.0"},
      {"half", 1.5f, "1.5", "1.5"},
      {"zero", 0.0f, "0", "0.0"},
      {"negative zero", -0.0f, "-0", "-0.0"},
      {"point three", 0.3f, "0.3", "0.3"},
      {"point thirty-five", 0.35f, "0.35", "0.35"},
      {"tenth sum", 0.1f + 0.2f, "0.3", "0.3"},
      {"negative", -0.2f, "-0.2", "-0.2"},
      {"tiny", 1e-7f, "0.0000001", "1e-7"},
      {"small fraction", 1.5e-5f, "0.000015", "1.5e-5"},
      {"hundred thousand", 1e5f, "100000", "100000.0"},
      {"minus two hundred thousand", -2e5f, "-200000", "-200000.0"},
      {"ten million", 1e7f, "10000000", "10000000.0"},
      {"whole above two to the 24", 123456789.0f, "123456790", "123456792.0"},
      {"ten to the sixteen", 1e16f, "10000000000000000", "10000000272564224.0"},
      {"huge", 1e21f, "1000000000000000000000", "1000000020040877342720.0"},
      {"largest", std::numeric_limits<float>::max(), "340282350000000000000000000000000000000",
       "340282346638528859811704183484516925440.0"},
      {"most negative", -std::numeric_limits<float>::max(),
       "-340282350000000000000000000000000000000", "-340282346638528859811704183484516925440.0"},
      {"nan", std::nanf(""), "NaN", "null"},
      {"inf", inf, "inf", "null"},
      {"minus inf", -inf, "-inf", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_float(c.value), c.plain);
    EXPECT_EQ(json_f32(c.value), c.json);
  }
}

// A float widened to double keeps its exact value, so json_f64 shows the double's shortest digits,
// 0.30000001192092896, not 0.3.
TEST(FormatTest, Json64WidensExactly) {
  struct Case {
    const char* name;
    double value;
    const char* json;
  };
  const Case cases[] = {
      {"widened point three", static_cast<double>(0.3f), "0.30000001192092896"},
      {"half", 0.5, "0.5"},
      {"one", 1.0, "1.0"},
      {"nan", std::nan(""), "null"},
      {"tiny", 1e-7, "1e-7"},
      {"hundred thousand", 1e5, "100000.0"},
      {"minus two hundred thousand", -2e5, "-200000.0"},
      {"ten to the sixteen", 1e16, "10000000000000000.0"},
      {"ten to the twenty-two", 1e22, "10000000000000000000000.0"},
      {"widened largest float", static_cast<double>(std::numeric_limits<float>::max()),
       "340282346638528859811704183484516925440.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_f64(c.value), c.json);
  }
  // The largest double is written out in full: 309 digits and ".0".
  std::string largest = json_f64(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 311u);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  EXPECT_EQ(largest.substr(309), ".0");
  EXPECT_EQ(std::strtod(largest.c_str(), nullptr), std::numeric_limits<double>::max());
}

// Rounds the float's exact binary value, not its shortest decimal text. 2.675f is stored just
// below 2.675 and so gives 2.67, while exact ties go to the even digit: 12.5 gives 12, 13.5 gives
// 14 and 0.125 gives 0.12. A negative value keeps its sign even when it rounds to zero.
TEST(FormatTest, FixedDecimalsRoundTheExactValueHalfToEven) {
  struct Case {
    float value;
    int decimals;
    const char* text;
  } cases[] = {
      {12.5f, 0, "12"},    {13.5f, 0, "14"},   {37.5f, 0, "38"},    {0.125f, 2, "0.12"},
      {0.375f, 2, "0.38"}, {0.35f, 2, "0.35"}, {0.25f, 1, "0.2"},   {100.0f, 0, "100"},
      {0.3f, 1, "0.3"},    {-0.5f, 0, "-0"},   {2.675f, 2, "2.67"}, {1.0f, 3, "1.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text);
  }
}

TEST(FormatTest, SignedForms) {
  EXPECT_EQ(format_signed_fixed(0.0f, 3), "+0.000");
  EXPECT_EQ(format_signed_fixed(0.25f, 3), "+0.250");
  // -0.0625 is an exact tie at three decimals, so it goes to the even digit: -0.062.
  EXPECT_EQ(format_signed_fixed(-0.0625f, 3), "-0.062");
  EXPECT_EQ(format_signed(0), "+0");
  EXPECT_EQ(format_signed(2), "+2");
  EXPECT_EQ(format_signed(-1), "-1");
}

TEST(FormatTest, DebugForms) {
  EXPECT_EQ(debug_text("plain"), "\"plain\"");
  EXPECT_EQ(debug_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_text("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
  EXPECT_EQ(debug_text(std::string("z\0", 2)), "\"z\\0\"");
  EXPECT_EQ(debug_text("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_text("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_list({}), "[]");
  // debug_list quotes each item the same way, joins them with ', ' and wraps the result in
  // brackets.
  EXPECT_EQ(debug_list({"a.md", "b\"c"}), "[\"a.md\", \"b\\\"c\"]");
}

// Width is counted in UTF-8 characters, not bytes, and text already wider than the target is
// returned unchanged.
TEST(FormatTest, PaddingCountsCharacters) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // Two two-byte characters have width 2, so padding to 3 adds one space.
  EXPECT_EQ(pad_right("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9 ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(pad_left("\xCE\x94", 2), " \xCE\x94");
}

TEST(JsonWriterTest, PrettyAndCompact) {
  JsonWriter w;
  w.begin_object();
  w.member("a", std::uint64_t{1});
  w.key("b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.key("d");
  w.begin_array();
  w.value(0.5f);
  w.value("x\"\n\x01");
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    0.5,\n    "
            "\"x\\\"\\n\\u0001\"\n  ]\n}");

  // The compact style writes no spaces or newlines, and a whole float still gets '.0'.
  JsonWriter c(JsonWriter::Style::Compact);
  c.begin_object();
  c.key("k");
  c.begin_array();
  c.value(1.0f);
  c.value(-2.5f);
  c.end_array();
  c.end_object();
  EXPECT_EQ(c.take(), "{\"k\":[1.0,-2.5]}");
}

TEST(JsonWriterTest, RuntimeValuesWidenFloats) {
  JsonWriter w(JsonWriter::Style::Compact);
  JsonValue::Object data = {{"doc", "a.md"},
                            {"rate", JsonValue(0.3f)},
                            {"bad", JsonValue(std::numeric_limits<float>::infinity())},
                            {"ids", JsonValue(std::vector<std::string>{"q1"})}};
  write_json_value(w, JsonValue(data));
  EXPECT_EQ(w.take(),
            "{\"doc\":\"a.md\",\"rate\":0.30000001192092896,\"bad\":null,\"ids\":[\"q1\"]}");
}

// U+3000 and U+0085 count as white space, while U+FEFF and U+200B do not.
TEST(TextTest, WhiteSpaceAndWords) {
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x200B));
  // The no-break space between a and b separates words, so there are three words.
  EXPECT_EQ(count_words("  a\xC2\xA0"
                        "b\tc  "),
            3u);
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(trim("\xE3\x80\x80 x y \n"), "x y");
  // Lines split at LF with a CR right before it removed, so a lone final CR stays, and the empty
  // string between two LFs becomes an empty line.
  auto lines = split_lines("a\r\nb\n\nc\r");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c\r");
  EXPECT_TRUE(split_lines("").empty());
  // A final LF does not start an extra empty line, and empty text gives no lines at all.
  EXPECT_EQ(split_lines("x\n").size(), 1u);
}

TEST(TextTest, Utf8AndCase) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xE9t\xE9"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // Each invalid sequence becomes one replacement character.
  EXPECT_EQ(utf8_lossy("a\xE9z"), "a\xEF\xBF\xBDz");
  // A truncated sequence at the end never reads past the text.
  EXPECT_EQ(trim_start(" x\xE2\x85"), "x\xE2\x85");
  // The truncated bytes at the end count as a word of their own.
  EXPECT_EQ(count_words("a \xE2\x85"), 2u);
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_lower("Rate LIMITS"), "rate limits");
  // Capital sigma lower-cases to final sigma at the end of a word.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
  // U+0130 expands to two characters.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  // is_uppercase takes a code point, not a byte.
  EXPECT_TRUE(is_uppercase(U'A'));
  EXPECT_TRUE(is_uppercase(0x0394));
  EXPECT_FALSE(is_uppercase(U'a'));
}

// Lower-casing word by word equals lower-casing the whole text with ICU: final sigma next to
// letters, marks, apostrophes and white space, expanding mappings, bytes that are not UTF-8, and
// long ASCII runs around the non-ASCII words.
TEST(TextTest, LowerCasingWordByWordEqualsTheWholeText) {
  const std::vector<std::string> pieces = {
      "\xCE\xA3", "A", "b", " ", "\t", "\n", "\r\n", "'", ".", ":", "\xCC\x81", "\xC4\xB0",
      "\xE1\xBA\x9E", "\xFF", "\xC3", "\xE2\x82", "\xCE\x9F", "\xC2\xA0", "1", "-", "\xE2\x80\x8B",
      "Z", "\v", "\f",
      // Long ASCII runs, so that words with and without high bytes straddle 8-byte blocks.
      "Rate-LIMITS", "abcdefghijklmnopq"};
  // The fixed seed makes every run build the same texts. Each text has 0 to 19 pieces.
  std::mt19937 gen(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = gen() % 20;
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[gen() % pieces.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(to_lower(text), reference::to_lower(text));
  }
}

// The table-driven word scan and trimming against decoding every character: White_Space of
// both kinds, bytes that are not UTF-8 (a lone lead byte swallows the byte after it, as the
// decoder reads it, even a space), truncated sequences at the end, and long ASCII runs.
TEST(TextTest, WordsAndTrimmingEqualTheDecodingLoop) {
  const std::vector<std::string> pieces = {"a",
                                           "Zq",
                                           "word",
                                           "0123456789abcdefXYZ",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\v",
                                           "\f",
                                           "\xC2\xA0",
                                           "\xC2\x85",
                                           "\xE3\x80\x80",
                                           "\xE2\x80\xA8",
                                           "\x85",
                                           "\xA0",
                                           "\xC2",
                                           "\xE2\x80",
                                           "\xF0\x9F",
                                           "\xE2\x80\x8B",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "\xF0\x9F\x98\x80",
                                           "\x1F",
                                           "\x7F"};
  // A fixed seed and 0 to 13 pieces per text; for_each_word must visit exactly as many words as
  // count_words reports.
  std::mt19937 gen(17);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t count = gen() % 14;
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[gen() % pieces.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(count_words(text), reference::count_words(text));
    EXPECT_EQ(split_words(text), reference::split_words(text));
    EXPECT_EQ(trim_start(text), reference::trim_start(text));
    EXPECT_EQ(trim_end(text), reference::trim_end(text));
    std::size_t seen = 0;
    for_each_word(text, [&](std::string_view) { ++seen; });
    EXPECT_EQ(seen, count_words(text));
  }
}

// The same on long texts, so that every piece lands at every offset of the 16-byte blocks of
// the scan: blocks of ASCII only, blocks holding white space of three bytes that reaches into
// the next block, and invalid bytes that swallow a space of the next block. Stopping after n
// words gives the first n words.
TEST(TextTest, BlockWordScanEqualsTheDecodingLoop) {
  const std::vector<std::string> pieces = {"a",
                                           "bc",
                                           "word",
                                           "0123456789abcdefXYZ",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           "\v",
                                           "\f",
                                           "\xC2\xA0",
                                           "\xC2\x85",
                                           "\xE1\x9A\x80",
                                           "\xE2\x80\x8A",
                                           "\xE2\x80\xAF",
                                           "\xE2\x81\x9F",
                                           "\xE3\x80\x80",
                                           "\xE2\x80\xA9",
                                           "\xC3\xA9",
                                           "\xF0\x9F\x98\x80",
                                           "\xE2\x80\x8B",
                                           "\x85",
                                           "\xC2",
                                           "\xE2\x80",
                                           "\xF0\x9F",
                                           "\xFF",
                                           "\x1F",
                                           "\x7F",
                                           "\x08",
                                           "\x0E",
                                           "!",
                                           "#"};
  std::mt19937 gen(29);
  for (int round = 0; round < 3000; ++round) {
    // The first draw gives 0 to 16 leading 'x' bytes, and 0 to 119 pieces follow.
    std::string text(gen() % 17, 'x');  // shifts the pieces against the blocks
    const std::size_t count = gen() % 120;
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[gen() % pieces.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::vector<std::string_view> expected = reference::split_words(text);
    EXPECT_EQ(count_words(text), expected.size());
    EXPECT_EQ(split_words(text), expected);
    // The limit ranges from 0 to the word count plus one, so a limit past the last word is also
    // covered and yields every word.
    const std::size_t limit = gen() % (expected.size() + 2);
    std::vector<std::string_view> first;
    for_each_word_up_to(text, limit, [&](std::string_view word) { first.push_back(word); });
    EXPECT_EQ(first, std::vector<std::string_view>(
                         expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  limit, expected.size()))));
  }
}

// Validation that passes ASCII 16 bytes at a time against the table of well-formed sequences:
// every kind of ill-formed sequence (overlong, surrogate, past U+10FFFF, lone continuation,
// truncated, bad lead) at every offset of the blocks, between long runs of ASCII.
TEST(TextTest, Utf8ValidationEqualsTheTable) {
  const std::vector<std::string> pieces = {"a",
                                           "0123456789abcdefXYZ",
                                           " ",
                                           "\n",
                                           "\x7F",
                                           std::string(1, '\0'),
                                           "\xC3\xA9",
                                           "\xE2\x80\xA8",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80",
                                           "\xC0\x80",
                                           "\xC1\xBF",
                                           "\xE0\x80\x80",
                                           "\xE0\x9F\xBF",
                                           "\xED\xA0\x80",
                                           "\xF0\x80\x80\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF5\x80\x80\x80",
                                           "\xFF",
                                           "\x80",
                                           "\xBF",
                                           "\xC3",
                                           "\xE2\x80",
                                           "\xF0\x9F\x98"};
  std::mt19937 gen(53);
  for (int round = 0; round < 6000; ++round) {
    std::string text(gen() % 40, 'x');
    // An inner draw that is not divisible by four limits the choice to the first ten pieces, all
    // well formed.
    const std::size_t count = gen() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      // Mostly valid pieces, so that an ill-formed one is often alone in a long valid text.
      text += pieces[gen() % (gen() % 4 == 0 ? pieces.size() : 10)];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    // The whole text's verdict must match the reference, wherever in the blocks the ill-formed
    // piece lands.
    EXPECT_EQ(is_valid_utf8(text), reference::is_valid_utf8(text));
  }
}

}  // namespace
}  // namespace kelvane::util
