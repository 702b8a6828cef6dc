// The streaming report reader: numbers converted exactly, and the reader held to the DOM reader
// it replaces (tests/reference/report_reference.h) on every text that reader takes, through
// buffers small enough for every token to straddle them.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compare_runs/compare_runs.h"
#include "reference/report_reference.h"
#include "test_support.h"
#include "util/format.h"
#include "util/json_stream.h"

namespace kelvane::compare_runs {
namespace {

// Compares floats by bit pattern, so that -0 and +0 count as different and a one-step rounding
// difference cannot hide.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Buffer sizes from a single byte up to the default, so that every token and every UTF-8
// sequence straddles a boundary somewhere.
constexpr std::size_t BUFFER_SIZES[] = {1, 2, 3, 5, 8, 13, 64, REPORT_BUFFER_SIZE};

// Puts the number text as the score of the only ranked chunk of the only retrieval, which is where
// read_score looks for it at index 0 of each list.
std::string score_report(const std::string& number) {
  return R"({"retrievals": [{"ranked": [{"chunk_id": "a#0", "score": )" + number + "}]}]}";
}

// A score read through every buffer size, the same each time.
Result<float> read_score(const std::string& number) {
  // Holds the score from the previous buffer size. On the first size, value_or compares the score
  // with itself, so the real check starts at the second size and ties every later size to the same
  // bits.
  std::optional<float> first;
  for (std::size_t size : BUFFER_SIZES) {
    // A parse failure at any buffer size ends the loop and returns that error, so a text refused
    // at only some sizes still fails the caller's assertion.
    Result<JsonReport> report = parse_report(score_report(number), size);
    if (!report) {
      return fail(std::move(report.error()));
    }
    float score = report->retrievals.at(0).ranked.at(0).score;
    EXPECT_EQ(bits(score), bits(first.value_or(score))) << "buffer of " << size << " bytes";
    first = score;
  }
  // BUFFER_SIZES is not empty, so first is always set here; by now every size has given these
  // bits.
  return *first;
}

TEST(CompareRunsStreamTest, ScoresAreTheNearestFloatOfTheDecimalText) {
  // Floats next to 1 are 2^-23 apart, so 1 + 2^-24 lies exactly halfway between 1 (even,
  // 0x3F800000) and the next float (0x3F800001). The first case's text lies a little above this
  // tie. Read straight to float, it rounds up to 0x3F800001. Read first as a double, it becomes
  // exactly the tie, and ties-to-even then gives 0x3F800000.
  const std::string half_above_one = "1.000000059604644775390625";  // 1 + 2^-24, a tie
  // Three hundred zeros put the deciding digit, or the exponent balance, far past the digits that
  // decide most numbers.
  const std::string many_zeros(300, '0');
  struct Case {
    const char* name;
    std::string number;
    std::uint32_t bits;
  };
  // Worked examples: "0." + 300 zeros + "1e301" is 10^-301 * 10^301 = 1, and "1" + 300 zeros +
  // "e-300" is 10^300 * 10^-300 = 1, both 0x3F800000. 2^64 - 1 rounds to 2^64 (0x5F800000). The
  // halfway point between the largest float and 2^128 goes to infinity, while one below it gives
  // the largest float. The integer text "-0" reads as +0, while "-0.0" keeps its sign.
  const Case cases[] = {
      {"rounded once, not through a double", "1.0000000596046448", 0x3F800001u},
      {"an exact tie goes to even", half_above_one, 0x3F800000u},
      {"a tie broken by a digit far beyond the kept ones", half_above_one + many_zeros + "1",
       0x3F800001u},
      {"a tie followed only by zeros", half_above_one + many_zeros, 0x3F800000u},
      {"integer minus zero is the integer zero", "-0", 0x00000000u},
      {"a fraction keeps the sign of zero", "-0.0", 0x80000000u},
      {"integer beyond 64 bits", "123456789012345678901234567890", 0x6FC77488u},
      {"negative integer beyond 64 bits", "-340282356779733661637539395458142568447", 0xFF7FFFFFu},
      {"integer past the halfway point to 2^128", "340282356779733661637539395458142568448",
       0x7F800000u},
      {"beyond a double", "-1e400", 0xFF800000u},
      {"beyond the floats, within a double", "3.5e38", 0x7F800000u},
      {"just below the halfway point to 2^128", "3.4028235677973366e38", 0x7F7FFFFFu},
      {"an exponent of many digits", "1e99999999999999999999999999", 0x7F800000u},
      {"below half the smallest subnormal", "7.006492321624085e-46", 0x00000000u},
      {"above half the smallest subnormal", "7.0064923216240862e-46", 0x00000001u},
      {"a negative exponent of many digits", "-1e-99999999999999999999999999", 0x80000000u},
      {"below a double's range", "1e-400", 0x00000000u},
      {"zero digits with a huge exponent", "0.000e99999999999999999999", 0x00000000u},
      {"leading fraction zeros", "0." + many_zeros + "1e301", 0x3F800000u},
      {"digits balanced by the exponent", "1" + many_zeros + "e-300", 0x3F800000u},
      {"largest subnormal", "1.1754942e-38", 0x007FFFFFu},
      {"integer rounds to 2^64", "18446744073709551615", 0x5F800000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<float> score = read_score(c.number);
    // ASSERT stops the loop at the first case that fails to parse, since dereferencing the score
    // would then be wrong.
    ASSERT_TRUE(score) << score.error().describe();
    EXPECT_EQ(bits(*score), c.bits);
  }
}

// Every number written out from a random float, and random decimal texts, read as the C
// library's correctly rounded strtof reads them.
TEST(CompareRunsStreamTest, RandomNumberTextsReadAsStrtofReadsThem) {
  // A fixed seed makes the 3000 texts the same on every run, so a failure can be reproduced from
  // its trace.
  std::mt19937_64 gen(15);
  for (int i = 0; i < 3000; ++i) {
    // Each text has an optional sign and an integer part below 10^9. Half the texts also get a
    // fraction of two concatenated 64-bit values, tens of digits long. The exponent runs from -60
    // to 39, so results span underflow to zero, subnormals, normal floats and overflow to
    // infinity.
    std::string text = gen() % 2 == 0 ? "-" : "";
    text += std::to_string(gen() % 1000000000);
    if (gen() % 2 == 0) {
      text += "." + std::to_string(gen()) + std::to_string(gen());
    }
    text += "e" + std::to_string(static_cast<int>(gen() % 100) - 60);
    SCOPED_TRACE(text);
    // strtof is the oracle. The same text is then checked twice: by the number converter on its
    // own, and by the full reader at every buffer size.
    float want = std::strtof(text.c_str(), nullptr);
    EXPECT_EQ(bits(util::json_number_f32(text)), bits(want));
    Result<float> score = read_score(text);
    ASSERT_TRUE(score) << score.error().describe();
    EXPECT_EQ(bits(*score), bits(want));
  }
}

// A lone surrogate escape is well-formed JSON but no character: a kept text holds U+FFFD for it.
TEST(CompareRunsStreamTest, LoneSurrogatesInTextsReadAsReplacementCharacters) {
  // UTF-8 encoding of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string escaped;
    std::string text;
  };
  // A high surrogate followed by another escape, by raw UTF-8 or by a high-low pair does not
  // combine with what follows. Only a proper high-low pair becomes one four-byte character; each
  // lone half becomes its own U+FFFD.
  const Case cases[] = {
      {"lone high", R"(a\ud800#0)", "a" + fffd + "#0"},
      {"lone low", R"(\udc00)", fffd},
      {"low before high", R"(\udc00\ud800)", fffd + fffd},
      {"high before a pair", R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {"high before another escape", R"(\ud800\n\ud800\u0041)", fffd + "\n" + fffd + "A"},
      {"high before plain text", "\\ud800\xC3\xA9x", fffd + "\xC3\xA9x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size : BUFFER_SIZES) {
      Result<JsonReport> report =
          parse_report(R"({"retrievals": [{"ranked": [[")" + c.escaped + R"(", 1]]}]})", size);
      ASSERT_TRUE(report) << report.error().describe();
      EXPECT_EQ(report->retrievals.at(0).ranked.at(0).chunk_id, c.text) << "buffer of " << size;
    }
  }
}

std::vector<std::string> hand_made_texts() {
  // The four scalar summary fields, spliced into the summary object that lists frequencies and
  // query ids.
  const std::string summary =
      R"("queries": 2, "avg_top1_similarity": 0.5, "low_similarity_queries": 1, )"
      R"("no_match_queries": 0)";
  // Whether each text is accepted is not stated here. The test only requires the streaming reader
  // to agree with the DOM reader. The texts cover empty and top-level-array inputs, object and
  // array record forms, duplicate and unknown keys, rule breaks in different orders, and malformed
  // JSON after a broken rule. They also cover a trailing NUL, a byte-order mark, numbers JSON does
  // not allow, bad escapes and bad UTF-8.
  return {
      "{}",
      "  {}  ",
      "[null]",
      "[null, [], null]",
      "[]",
      "",
      " ",
      "{",
      "}",
      "{} x",
      "[1]",
      R"({"sim_summary": {)" + summary + R"(, "top1_freq": [{"doc_id": "a", "count": 2},
         ["b", 0]], "low_similarity_query_ids": ["q\n1", "\u00e9\ud83d\ude00"]}})",
      R"({"retrievals": [{"query_id": "q", "ranked": [{"chunk_id": "a#0", "score": 0.5,
         "rank": 1}, ["b", -3], {"score": 1e-3, "chunk_id": "c"}]}, {"ranked": []}]})",
      R"({"config": {"low_sim_threshold": 0.4, "chunk_size": 100}})",
      R"({"config": [0.4]})",
      R"({"config": [0.4, 0.2, 0.1]})",
      // broken value rules, one or several, in every order
      R"({"retrievals": null})",
      R"({"retrievals": [1]})",
      R"({"retrievals": [[]]})",
      R"({"retrievals": [{"ranked": [{"chunk_id": 1, "score": "x"}]}]})",
      R"({"retrievals": [{"ranked": [{"score": 1}, {"chunk_id": 1}]}]})",
      R"({"retrievals": [{"ranked": [], "ranked": null}]})",
      R"({"retrievals": null, "config": null, "config": null})",
      R"({"config": null, "config": null, "retrievals": null})",
      R"({"b": 1, "b": 2, "a": 1, "a": 2})",
      R"({"a": 1, "b": 2, "b": 3, "a": 4})",
      R"({"retrievals": [{"ranked": [], "x": 1, "x": 2}, {"ranked": null}]})",
      R"({"retrievals": [{"ranked": null}, {"ranked": [], "x": 1, "x": 2}]})",
      R"({"sim_summary": {"queries": -1, "queries": 2}})",
      R"({"sim_summary": {"queries": -1, "avg_top1_similarity": null}})",
      R"({"sim_summary": [1, 0.5, 1, 0, [["a", -2]]]})",
      R"({"sim_summary": [1, 0.5, 1, 0, 5]})",
      R"({"sim_summary": [1, 0.5, 1, 0, [], [], [], 1, "x"]})",
      R"({"sim_summary": {"queries": 1.5}})",
      R"({"sim_summary": {"queries": 1e2}})",
      R"({"sim_summary": {"queries": -9223372036854775808}})",
      R"({"sim_summary": {"queries": 18446744073709551615, "avg_top1_similarity": 1}})",
      R"({"sim_summary": true})",
      R"({"sim_summary": "x"})",
      R"({"sim_summary": -0.0})",
      R"([5])",
      R"(["x", 1])",
      R"({"retrievals": {}, "sim_summary": null})",
      // malformed JSON anywhere wins over a broken rule before it
      R"({"retrievals": null, "meta": [1,]})",
      R"({"retrievals": null} x)",
      R"({"retrievals": null, "retrievals": null)",
      R"({"config": 1, "meta": "\x"})",
      "{\"retrievals\": null, \"meta\": \"\xff\"}",
      "{\"meta\": \"a\x01\"}",
      R"({"a": 1,})",
      R"({"a" 1})",
      R"({"a": 1 "b": 2})",
      R"({"a": [1 2]})",
      R"({,})",
      R"({"a": tru})",
      R"({"a": falsey})",
      R"({"a": nulll})",
      std::string("{\"a\": 1}\0", 9),
      "\xEF\xBB\xBF{}",
      R"({"a": 01})",
      R"({"a": .5})",
      R"({"a": +1})",
      R"({"a": 1.e5})",
      R"({"a": 0x1})",
      R"({"a": NaN})",
      R"({"a": Infinity})",
      R"({"a": -})",
      R"({"a": "\u12g4"})",
      R"({"a": "unclosed)",
      R"({"a": "\)",
      "{\"a\": \"\xC3\"}",
      "{\"a\": \"\xF4\x90\x80\x80\"}",
      "{\"\xE2\x82\xAC\": 1, \"\xE2\x82\xAC\": 2}",
      "{\"meta\": \"\xF0\x9F\x98\x80\xC3\xA9\"}",
      R"({"meta": "\"\\\/\b\f\n\r\t\u0000\uD83D\uDE00"})",
      R"({"con\u0066ig": null, "config": null})",
      "{\n\t\"retrievals\"\r\n:\t[\n]\r}\n",
  };
}

// The test passes only when compare_report_readers returns an empty string at every buffer size.
// The trace goes through util::debug_text because several texts hold NUL, control or non-UTF-8
// bytes.
TEST(CompareRunsStreamTest, HandMadeTextsReadAsTheDomReaderReadsThem) {
  for (const std::string& text : hand_made_texts()) {
    SCOPED_TRACE(util::debug_text(text));
    for (std::size_t size : BUFFER_SIZES) {
      EXPECT_EQ(reference::compare_report_readers(text, size), "") << "buffer of " << size;
    }
  }
}

// Every kind of invalid UTF-8, and the edges of the valid forms, in keys and in string values,
// read or skipped, raw or beside escapes: refused as the DOM reader refuses them, through every
// buffer size, so that a sequence straddles the buffer end at each of its bytes.
TEST(CompareRunsStreamTest, InvalidUtf8IsRefusedInKeysAndStrings) {
  // The four scalar summary fields, placed before top1_freq so that the document id sits in an
  // otherwise complete summary.
  const std::string summary_head =
      R"("queries": 1, "avg_top1_similarity": 0.5, "low_similarity_queries": 0, )"
      R"("no_match_queries": 0, )";
  struct Context {
    const char* name;
    std::string before;
    std::string after;
  };
  // Each context splices the UTF-8 sample between its before and after text. With a valid sample,
  // every context is a report the reader accepts, as the check below requires. The contexts cover
  // keys, fields the reader keeps, and values it only skips.
  const Context contexts[] = {
      {"a key", R"({")", R"(": 1})"},
      {"a key after other characters", R"({"con)", R"(fig": null})"},
      {"a key inside a skipped value", R"({"meta": [{"a": 1, ")", R"(": null}]})"},
      {"a chunk id", R"({"retrievals": [{"ranked": [{"chunk_id": "a)", R"(#0", "score": 1}]}]})"},
      {"a chunk id in array form", R"({"retrievals": [{"ranked": [[")", R"(", 1]]}]})"},
      {"a document id", R"({"sim_summary": {)" + summary_head + R"("top1_freq": [{"doc_id": ")",
       R"(", "count": 1}]}})"},
      {"a skipped string", R"({"meta": ")", R"("})"},
      {"a skipped string after escapes", R"({"meta": "\n\u00e9)", R"(\t"})"},
      {"after a lone high surrogate escape", R"({"meta": "\ud800)", R"("})"},
  };
  for (const testing::Utf8Case& u : testing::utf8_cases()) {
    SCOPED_TRACE(u.name);
    for (const Context& c : contexts) {
      SCOPED_TRACE(c.name);
      const std::string text = c.before + u.bytes + c.after;
      for (std::size_t size : BUFFER_SIZES) {
        SCOPED_TRACE(::testing::Message() << "buffer of " << size);
        // Beyond agreeing with the DOM reader, the streaming reader's own outcome is fixed. Valid
        // samples must be accepted, and invalid ones must be refused with exactly this message in
        // every context.
        EXPECT_EQ(reference::compare_report_readers(text, size), "");
        Result<JsonReport> report = parse_report(text, size);
        if (u.valid) {
          // The streamed message runs only when the expectation fails, so error() is called only
          // on a failed result.
          EXPECT_TRUE(report) << report.error().describe();
        } else {
          // ASSERT first, so error() is never reached on a report that parsed.
          ASSERT_FALSE(report);
          EXPECT_EQ(report.error().describe(), "invalid UTF-8 in a string");
        }
      }
    }
  }
}

// A random report built from pieces that are right and pieces that break a rule, with unknown
// values of every kind between them.
class RandomReport {
 public:
  // All choices draw from m_gen, so a seed fixes the sequence of draws.
  explicit RandomReport(std::uint64_t seed) : m_gen(seed) {}

  // Between zero and four members, each independently a summary, a retrieval list, a config or an
  // unknown member (two chances in five). Known keys may therefore repeat or be missing.
  std::string report() {
    std::string out = "{";
    std::size_t members = pick(5);
    for (std::size_t i = 0; i < members; ++i) {
      out += i == 0 ? "" : ", ";
      switch (pick(5)) {
        case 0:
          out += R"("sim_summary": )" + summary();
          break;
        case 1:
          out += R"("retrievals": )" + list([this] { return retrieval(); });
          break;
        case 2:
          out += R"("config": )" + (pick(4) == 0 ? std::string("null") : config());
          break;
        default:
          out += unknown_member();
      }
    }
    return out + "}";
  }

 private:
  // n must be non-zero. Every caller passes a constant or fields.size() + 2.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(m_gen() % n); }

  std::string number() {
    // Integers, fractions, exponent forms in both cases, signed zeros, 2^64 - 1 and the
    // tie-adjacent text from the first test, so count fields and score fields both meet values
    // outside their kind.
    static const char* const numbers[] = {"0",
                                          "-0",
                                          "1",
                                          "2.5",
                                          "-3",
                                          "1e2",
                                          "0.1",
                                          "1e-3",
                                          "7",
                                          "-0.0",
                                          "1E+2",
                                          "3.0",
                                          "18446744073709551615",
                                          "0.30000001192092896",
                                          "1.0000000596046448",
                                          "4294967296"};
    return numbers[pick(std::size(numbers))];
  }

  std::string text() {
    static const char* const texts[] = {R"("a#0")",  R"("b")", R"("")",   R"("\u00e9#1")",
                                        R"("x\"y")", R"("#")", R"("c#2")"};
    return texts[pick(std::size(texts))];
  }

  // A value of any JSON kind, including a small array and a small object. It stands in where a
  // field gets the wrong kind and fills unknown members.
  std::string scalar() {
    switch (pick(6)) {
      case 0:
        return number();
      case 1:
        return text();
      case 2:
        return "null";
      case 3:
        return pick(2) == 0 ? "true" : "false";
      case 4:
        return "[" + number() + ", " + text() + "]";
      default:
        return R"({"k": )" + number() + "}";
    }
  }

  // Mostly a value of the right kind, sometimes any other.
  std::string maybe(const std::string& right) { return pick(8) == 0 ? scalar() : right; }

  // One time in ten a scalar replaces the array, breaking the list rule; otherwise the array holds
  // zero to three elements.
  template <typename Make>
  std::string list(Make make) {
    if (pick(10) == 0) {
      return scalar();
    }
    std::string out = "[";
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      out += (i == 0 ? "" : ", ") + make();
    }
    return out + "]";
  }

  std::string unknown_member() {
    // query_id and rank are field names elsewhere, but here they sit at the top level among
    // unknown keys.
    static const char* const keys[] = {"meta", "query_id", "rank", "top3_freq", "x"};
    return std::string("\"") + keys[pick(std::size(keys))] + "\": " + scalar();
  }

  // A record in object form (fields shuffled, some left out or repeated, unknown ones among
  // them) or in array form.
  std::string record(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Array form, one time in five. Its length runs from zero to two past the field count, padded
    // with scalars, so it can be short, exact or too long.
    if (pick(5) == 0) {
      std::string out = "[";
      std::size_t n = pick(fields.size() + 2);
      for (std::size_t i = 0; i < n; ++i) {
        out += (i == 0 ? "" : ", ") + (i < fields.size() ? fields[i].second : scalar());
      }
      return out + "]";
    }
    std::vector<std::string> members;
    for (const auto& [key, value] : fields) {
      // Each field is left out one time in ten and repeated with a random scalar one time in
      // twenty. Shuffling means the repeat can come before or after the original.
      if (pick(10) != 0) {
        members.push_back("\"" + key + "\": " + value);
      }
      if (pick(20) == 0) {
        members.push_back("\"" + key + "\": " + scalar());
      }
    }
    if (pick(3) == 0) {
      members.push_back(unknown_member());
    }
    // m_gen serves as the random engine here too, so the member order also follows the seed.
    std::shuffle(members.begin(), members.end(), m_gen);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i == 0 ? "" : ", ") + members[i];
    }
    return out + "}";
  }

  std::string chunk() { return record({{"chunk_id", maybe(text())}, {"score", maybe(number())}}); }

  std::string retrieval() {
    return record({{"ranked", list([this] { return chunk(); })}});
  }

  std::string freq() { return record({{"doc_id", maybe(text())}, {"count", maybe(number())}}); }

  std::string summary() {
    // One summary in six is null rather than a record.
    if (pick(6) == 0) {
      return "null";
    }
    return record({{"queries", maybe(number())},
                   {"avg_top1_similarity", maybe(number())},
                   {"low_similarity_queries", maybe(number())},
                   {"no_match_queries", maybe(number())},
                   {"top1_freq", list([this] { return freq(); })},
                   {"low_similarity_query_ids", list([this] { return text(); })},
                   {"no_match_query_ids", list([this] { return text(); })}});
  }

  std::string config() {
    return record(
        {{"low_sim_threshold", maybe(number())}, {"no_match_threshold", maybe(number())}});
  }

  std::mt19937_64 m_gen;
};

TEST(CompareRunsStreamTest, RandomReportsReadAsTheDomReaderReadsThem) {
  // A fixed seed, as above; the DOM reader decides which of these texts are accepted.
  RandomReport random(4101);
  std::size_t accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = random.report();
    SCOPED_TRACE(text);
    // Counts acceptances at the default buffer size. The agreement checks below cover the other
    // sizes.
    accepted += parse_report(text) ? 1u : 0u;
    // One byte, an odd small size and the default buffer size.
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, REPORT_BUFFER_SIZE}) {
      ASSERT_EQ(reference::compare_report_readers(text, size), "") << "buffer of " << size;
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 300u);
  // Bounds of 10% and 90% of 3000 keep the generator from drifting toward texts that are almost
  // all accepted or almost all refused. Without them, one of the two outcomes would go barely
  // tested.
  EXPECT_LT(accepted, 2700u);
}

// A file read through small buffers gives what the text gives.
TEST(CompareRunsStreamTest, FilesReadAsTheirTexts) {
  // Each report is written under the same file name in this directory, overwriting the previous
  // one.
  kelvane::testing::TempDir dir;
  RandomReport random(2);
  for (int i = 0; i < 200; ++i) {
    std::string text = random.report();
    SCOPED_TRACE(text);
    Result<JsonReport> from_text = parse_report(text);
    // A buffer of 3 bytes forces every token of the file across buffer reads.
    Result<JsonReport> from_file = read_report(dir.write("r.json", text), 3);
    ASSERT_EQ(from_text.has_value(), from_file.has_value());
    if (from_text) {
      // compare_report_records returns an empty string when the two parsed reports agree.
      EXPECT_EQ(reference::compare_report_records(*from_text, *from_file), "");
    } else {
      // A file error is the text error prefixed with "parsing ", the file's path and ": ".
      EXPECT_EQ("parsing " + (dir / "r.json").string() + ": " + from_text.error().describe(),
                from_file.error().describe());
    }
  }
}

}  // namespace
}  // namespace kelvane::compare_runs
