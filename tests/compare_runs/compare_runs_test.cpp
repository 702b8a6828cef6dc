/*
 * Tests the compare-runs path from JSON report to verdict. parse_report and read_report turn text
 * or a file into a JsonReport. summarize_report reduces that report to a RunSummary, either from
 * the stored sim_summary or by recomputing from the retrievals. compare_summaries sets two
 * summaries side by side as per-document rows, improved and regressed metrics, and a verdict.
 * check_compare_gates turns that comparison into a pass or an exit-3 failure. The reader tests pin
 * a strict JSON grammar, the record shapes accepted as objects or arrays, and the error wording;
 * the later tests build summaries directly with run and gate_report.
 */
#include "compare_runs/compare_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_support.h"

namespace kelvane::compare_runs {
namespace {

using kelvane::testing::TempDir;

// One reader case: the JSON text, and whether parse_report should accept it.
struct ReaderCase {
  const char* name;
  std::string json;
  bool ok;
};

// Wraps one ranked-chunk object in a minimal report.
std::string with_chunk(const std::string& chunk) {
  return R"({"retrievals": [{"ranked": [)" + chunk + "]}]}";
}

// Wraps one summary object in a minimal report.
std::string with_summary(const std::string& summary) {
  return R"({"sim_summary": )" + summary + "}";
}

// Wraps one top1_freq entry in a summary whose other required fields are all present, so a case
// can fail only because of the entry.
std::string with_freq(const std::string& entry) {
  return with_summary(R"({"queries": 1, "avg_top1_similarity": 0.5, "low_similarity_queries": 0,
                          "no_match_queries": 0, "top1_freq": [)" +
                      entry + "]}");
}

// These cases check only accept or refuse; the message wording is tested further down. The report
// must be one JSON object, or its array form, with only whitespace after it. UTF-8 and the JSON
// grammar are enforced even inside values under unknown keys, which are skipped.
TEST(CompareRunsReaderTest, ValueRules) {
  // The first three required summary fields; cases append no_match_queries and any other fields
  // after them.
  const std::string summary_head =
      R"("queries": 2, "avg_top1_similarity": 0.5, "low_similarity_queries": 1)";
  // Counts take only plain non-negative integers up to 2^64-1. Scores take any JSON number,
  // including integers beyond 64 bits and values beyond double range. sim_summary and config may
  // be null, which reads as absent, but lists and required fields may not. Any key repeated within
  // one object is refused, even when an escape spells the same key.
  const ReaderCase cases[] = {
      {"empty object", "{}", true},
      {"whitespace after the value", "{} \n\t ", true},
      {"text after the value", "{} x", false},
      {"second value after the value", "{} {}", false},
      {"empty text", "", false},
      {"truncated", R"({"retrievals": [{"ranked": [)", false},
      {"top-level number", "3", false},
      {"top-level null", "null", false},
      {"top-level string", R"("report")", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8 in a skipped string", "{\"meta\": \"\xff\"}", false},
      {"unescaped control character", "{\"meta\": \"a\x01\"}", false},
      // unsigned integer fields
      {"count integer", with_freq(R"({"doc_id": "a", "count": 3})"), true},
      {"count largest u64", with_freq(R"({"doc_id": "a", "count": 18446744073709551615})"), true},
      {"count beyond 64 bits", with_freq(R"({"doc_id": "a", "count": 18446744073709551616})"),
       false},
      {"count negative", with_freq(R"({"doc_id": "a", "count": -1})"), false},
      {"count with fraction", with_freq(R"({"doc_id": "a", "count": 2.0})"), false},
      {"count with exponent", with_freq(R"({"doc_id": "a", "count": 1e2})"), false},
      {"count as text", with_freq(R"({"doc_id": "a", "count": "3"})"), false},
      {"count null", with_freq(R"({"doc_id": "a", "count": null})"), false},
      {"count boolean", with_freq(R"({"doc_id": "a", "count": true})"), false},
      {"count missing", with_freq(R"({"doc_id": "a"})"), false},
      // 32-bit float fields
      {"score integer", with_chunk(R"({"chunk_id": "a#0", "score": 1})"), true},
      {"score negative integer", with_chunk(R"({"chunk_id": "a#0", "score": -2})"), true},
      {"score exponent", with_chunk(R"({"chunk_id": "a#0", "score": 1.5e-3})"), true},
      {"score huge integer", with_chunk(R"({"chunk_id": "a#0", "score": 18446744073709551615})"),
       true},
      {"score null", with_chunk(R"({"chunk_id": "a#0", "score": null})"), false},
      {"score text", with_chunk(R"({"chunk_id": "a#0", "score": "0.5"})"), false},
      {"score missing", with_chunk(R"({"chunk_id": "a#0"})"), false},
      // text fields
      {"chunk id number", with_chunk(R"({"chunk_id": 7, "score": 0.5})"), false},
      {"chunk id null", with_chunk(R"({"chunk_id": null, "score": 0.5})"), false},
      {"doc id array", with_freq(R"({"doc_id": ["a"], "count": 1})"), false},
      // list fields
      {"retrievals null", R"({"retrievals": null})", false},
      {"retrievals object", R"({"retrievals": {}})", false},
      {"retrievals empty", R"({"retrievals": []})", true},
      {"ranked null", R"({"retrievals": [{"ranked": null}]})", false},
      {"ranked missing", R"({"retrievals": [{"query_id": "q1"}]})", false},
      {"top1_freq null", with_summary("{" + summary_head + R"(, "no_match_queries": 0,
                                      "top1_freq": null})"),
       false},
      {"id list of numbers", with_summary("{" + summary_head + R"(, "no_match_queries": 0,
                                          "no_match_query_ids": [1]})"),
       false},
      {"id list of texts", with_summary("{" + summary_head + R"(, "no_match_queries": 0,
                                        "low_similarity_query_ids": ["q1"]})"),
       true},
      // records and null
      {"summary null", R"({"sim_summary": null})", true},
      {"config null", R"({"config": null})", true},
      {"summary number", R"({"sim_summary": 5})", false},
      {"config text", R"({"config": "x"})", false},
      {"retrieval number", R"({"retrievals": [3]})", false},
      {"doc freq null", with_freq("null"), false},
      {"summary missing a required field", with_summary("{" + summary_head + "}"), false},
      {"config threshold null", R"({"config": {"low_sim_threshold": null}})", false},
      // unknown keys
      {"unknown keys at every depth",
       R"({"meta": {"schema_version": "1", "deep": [[[{"x": null}]], true, -1.5e300]},
           "sim_summary": {)" +
           summary_head + R"(, "no_match_queries": 0, "top3_freq": [{"doc_id": "a"}],
           "extra": {"a": [1, 2]}},
           "retrievals": [{"query_id": "q", "ranked": [{"chunk_id": "a#0", "score": 0.5,
                           "rank": 1, "other": {}}]}],
           "config": {"chunk_size": 200, "embedder": "Null", "seed": 0}})",
       true},
      {"malformed unknown value", R"({"meta": [1, }, "retrievals": []})", false},
      // well-formed JSON the whole-text parser used to refuse
      {"integer beyond 64 bits in an unknown key",
       R"({"meta": [123456789012345678901234567890, -99999999999999999999]})", true},
      {"number beyond a double in an unknown key", R"({"meta": {"x": -1e400, "y": 1e99999}})",
       true},
      {"lone surrogate in an unknown string", R"({"meta": ["\ud800", "\udfff\ud800x"]})", true},
      {"lone surrogate in an unknown key", R"({"\ud800": 1, "\udbff": 2})", true},
      {"lone surrogate in a chunk id", with_chunk(R"({"chunk_id": "a\ud800#0", "score": 1})"),
       true},
      {"score beyond a double", with_chunk(R"({"chunk_id": "a#0", "score": -1e400})"), true},
      {"score integer beyond 64 bits",
       with_chunk(R"({"chunk_id": "a#0", "score": 123456789012345678901234567890})"), true},
      {"count negative beyond 64 bits",
       with_freq(R"({"doc_id": "a", "count": -99999999999999999999})"), false},
      {"1,024 levels of nesting in an unknown key",
       "{\"meta\": " + std::string(1024, '[') + std::string(1024, ']') + "}", true},
      // malformed values in unknown keys
      {"unknown number with a leading zero", R"({"meta": 01})", false},
      {"unknown number without fraction digits", R"({"meta": 1.})", false},
      {"unknown number without exponent digits", R"({"meta": 1e+})", false},
      {"unknown lone minus", R"({"meta": -})", false},
      {"unknown invalid escape", R"({"meta": "\x"})", false},
      {"unknown short unicode escape", R"({"meta": "\u12"})", false},
      {"unknown misspelt literal", R"({"meta": nul})", false},
      {"unknown unclosed nesting", "{\"meta\": " + std::string(1024, '[') + "}", false},
      {"unknown mismatched brackets", R"({"meta": [{"a": 1]}})", false},
      {"unknown object with a number key", R"({"meta": {1: 2}})", false},
      {"unknown overlong UTF-8", "{\"meta\": \"\xC0\x80\"}", false},
      {"unknown encoded surrogate", "{\"meta\": \"\xED\xA0\x80\"}", false},
      // repeated keys
      {"summary repeated after null",
       R"({"sim_summary": null, "sim_summary": {)" + summary_head + R"(, "no_match_queries": 0}})",
       false},
      {"retrievals repeated", R"({"retrievals": [], "retrievals": []})", false},
      {"score repeated", with_chunk(R"({"chunk_id": "a#0", "score": 0.5, "score": 0.5})"), false},
      {"count repeated", with_freq(R"({"doc_id": "a", "count": 1, "count": 1})"), false},
      {"threshold repeated", R"({"config": {"low_sim_threshold": 1, "low_sim_threshold": 1}})",
       false},
      {"unknown key repeated", R"({"meta": 1, "meta": 2})", false},
      {"escaped key repeats a plain one", R"({"config": null, "con\u0066ig": null})", false},
      // records written as arrays
      {"report as empty array", "[]", false},
      {"report as array with null summary", "[null]", true},
      {"report as array with null retrievals", "[null, null]", false},
      {"report as full array", R"([null, [], {"low_sim_threshold": 0.5}])", true},
      {"report as array with too many elements", "[null, [], null, 1]", false},
      {"summary as array", R"({"sim_summary": [2, 0.5, 1, 0]})", true},
      {"summary as full array", R"({"sim_summary": [2, 0.5, 1, 0, [["a", 2]], ["q1"], []]})", true},
      {"summary as short array", R"({"sim_summary": [2, 0.5, 1]})", false},
      {"summary as long array", R"({"sim_summary": [2, 0.5, 1, 0, [], [], [], 1]})", false},
      {"doc freq as array", with_freq(R"(["a", 1])"), true},
      {"doc freq as short array", with_freq(R"(["a"])"), false},
      {"chunk as array", with_chunk(R"(["a#0", 0.5])"), true},
      {"chunk as array with rank", with_chunk(R"(["a#0", 0.5, 1])"), false},
      {"retrieval as array", R"({"retrievals": [[[["a#0", 0.5]]]]})", true},
      {"retrieval as empty array", R"({"retrievals": [[]]})", false},
      {"config as empty array", R"({"config": []})", true},
      {"config as array of two", R"({"config": [0.5, 0.1]})", true},
      {"config as array of three", R"({"config": [0.5, 0.1, 0.2]})", false},
  };
  // Records may also be written as arrays with fields by position. A report takes one to three
  // elements: sim_summary, then retrievals, then config. A summary takes four to seven elements, a
  // top1_freq entry a doc id and a count, and a ranked chunk an id and a score with no rank. A
  // retrieval needs its ranked list, and config takes at most two elements. Too few required
  // fields or too many elements are refused.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonReport> report = parse_report(c.json);
    EXPECT_EQ(report.has_value(), c.ok) << (report ? "" : report.error().describe());
  }
}

// 0.30000001192092896 is the double that 0.3f widens to, so it reads back as exactly 0.3f. A
// one-element config array sets low_sim_threshold and leaves no_match_threshold at its default of
// 0.25. Object and array entries can be mixed in one top1_freq list.
TEST(CompareRunsReaderTest, ReadsValues) {
  Result<JsonReport> report = parse_report(R"({
    "sim_summary": {"queries": 18446744073709551615, "avg_top1_similarity": 0.1,
                    "low_similarity_queries": 0, "no_match_queries": 4,
                    "top1_freq": [{"doc_id": "b", "count": 1}, ["a", 2]]},
    "retrievals": [{"ranked": [{"chunk_id": "d#1", "score": 1}, ["e#2", 0.30000001192092896]]},
                   {"ranked": []}],
    "config": [0.5]
  })");
  ASSERT_TRUE(report) << report.error().describe();
  ASSERT_TRUE(report->sim_summary);
  EXPECT_EQ(report->sim_summary->queries, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(report->sim_summary->avg_top1_similarity, 0.1f);
  EXPECT_EQ(report->sim_summary->no_match_queries, 4u);
  ASSERT_EQ(report->sim_summary->top1_freq.size(), 2u);
  EXPECT_EQ(report->sim_summary->top1_freq[1].doc_id, "a");
  EXPECT_EQ(report->sim_summary->top1_freq[1].count, 2u);
  ASSERT_EQ(report->retrievals.size(), 2u);
  ASSERT_EQ(report->retrievals[0].ranked.size(), 2u);
  EXPECT_EQ(report->retrievals[0].ranked[0].score, 1.0f);
  EXPECT_EQ(report->retrievals[0].ranked[1].chunk_id, "e#2");
  EXPECT_EQ(report->retrievals[0].ranked[1].score, 0.3f);
  EXPECT_TRUE(report->retrievals[1].ranked.empty());
  ASSERT_TRUE(report->config);
  EXPECT_EQ(report->config->low_sim_threshold, 0.5f);
  EXPECT_EQ(report->config->no_match_threshold, 0.25f);
}

// A fraction, or an integer outside both the signed and unsigned 64-bit ranges, is worded as an
// invalid type. A negative integer that fits in a signed 64-bit value is an invalid value, and the
// message quotes the number. A repeated key is reported ahead of any other error in the same
// object. Of several repeated keys, the smallest is named, not the first seen, and a repeated lone
// surrogate escape still counts as a duplicate.
TEST(CompareRunsReaderTest, ReaderDescriptionsNameTheField) {
  struct Case {
    const char* name;
    std::string json;
    std::string cause;
  };
  const Case cases[] = {
      {"repeated key", R"({"sim_summary": null, "sim_summary": null})",
       "duplicate field `sim_summary`"},
      {"missing field", with_chunk(R"({"chunk_id": "a#0"})"), "missing field `score`"},
      {"negative count", with_freq(R"({"doc_id": "a", "count": -1})"), "invalid value"},
      {"count with fraction", with_freq(R"({"doc_id": "a", "count": 3.0})"), "invalid type"},
      {"count beyond 64 bits", with_freq(R"({"doc_id": "a", "count": 18446744073709551616})"),
       "invalid type: integer beyond 64 bits, expected an unsigned 64-bit integer"},
      {"count below the signed range",
       with_freq(R"({"doc_id": "a", "count": -9223372036854775809})"),
       "invalid type: integer beyond 64 bits, expected an unsigned 64-bit integer"},
      {"most negative count", with_freq(R"({"doc_id": "a", "count": -9223372036854775808})"),
       "invalid value: -9223372036854775808, expected an unsigned 64-bit integer"},
      {"repeated key after a broken value", R"({"retrievals": null, "config": 1, "config": 2})",
       "duplicate field `config`"},
      {"smallest repeated key", R"({"zeta": 1, "zeta": 2, "alpha": [], "alpha": {}})",
       "duplicate field `alpha`"},
      {"repeated lone surrogate key", R"({"\ud800": 1, "\ud800": 2})",
       "duplicate field `\xEF\xBF\xBD`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonReport> report = parse_report(c.json);
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().describe().find(c.cause), std::string::npos)
        << report.error().describe();
  }
}

// A null sim_summary or config is the same as leaving the key out, and a missing retrievals key
// gives an empty list.
TEST(CompareRunsReaderTest, NullSummaryAndConfigAreAbsent) {
  Result<JsonReport> report = parse_report(R"({"sim_summary": null, "config": null})");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->sim_summary);
  EXPECT_FALSE(report->config);
  EXPECT_TRUE(report->retrievals.empty());
}

// Unknown values are skipped without recursion, so nesting is bounded only by well-formedness;
// the file reader goes through the same path in small pieces.
TEST(CompareRunsReaderTest, DeepNestingIsSkipped) {
  // mixed alternates 50,000 arrays and 50,000 objects, so each closer must match the kind of its
  // opener, as the last check below shows. Before it come 100,000 plain brackets under meta.
  std::string mixed;
  for (int i = 0; i < 50000; ++i) {
    mixed += R"([{"k": )";
  }
  mixed += "null";
  for (int i = 0; i < 50000; ++i) {
    mixed += "}]";
  }
  const std::string deep = "{\"meta\": " + std::string(100000, '[') + std::string(100000, ']') +
                           ", \"more\": " + mixed +
                           R"(, "retrievals": [{"ranked": [["a#0", 0.5]]}]})";
  Result<JsonReport> report = parse_report(deep);
  ASSERT_TRUE(report) << report.error().describe();
  ASSERT_EQ(report->retrievals.size(), 1u);
  TempDir dir;
  Result<JsonReport> from_file = read_report(dir.write("deep.json", deep), 7);
  ASSERT_TRUE(from_file) << from_file.error().describe();
  EXPECT_EQ(from_file->retrievals.size(), 1u);
  // One closing bracket short, or one of the wrong kind, at the very bottom.
  EXPECT_FALSE(
      parse_report("{\"meta\": " + std::string(100000, '[') + std::string(99999, ']') + "}"));
  EXPECT_FALSE(parse_report("{\"more\": " + mixed.substr(0, mixed.size() - 1) + "}}"));
}

// A file that cannot be opened fails with "opening <path>", plus a second chain entry holding the
// OS cause. A path that opens but is not a valid report fails with "parsing <path>" and no exit
// code. That covers a directory, an empty file, binary bytes, top-level nested arrays and a broken
// field rule.
TEST(CompareRunsReaderTest, FileErrorsCarryTheOuterContext) {
  TempDir dir;
  const auto missing = dir / "missing.json";
  Result<JsonReport> report = read_report(missing);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "opening " + missing.string());
  ASSERT_EQ(report.error().chain().size(), 2u);
  // Error 2 is the operating system's code for a file that does not exist.
  EXPECT_NE(report.error().chain()[1].find("(os error 2)"), std::string::npos);

  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  // A directory named like a report counts as a parse failure, not an open failure.
  std::filesystem::create_directory(dir / "folder.json");
  const Case cases[] = {
      {"directory", dir / "folder.json"},
      {"empty file", dir.write("empty.json", "")},
      {"truncated", dir.write("truncated.json", R"({"retrievals": [{"ranked": [{"chunk_)")},
      {"binary", dir.write("binary.json", std::string("\x00\x01\xfe\xff{}", 6))},
      {"deeply nested", dir.write("deep.json", std::string(5000, '[') + std::string(5000, ']'))},
      {"rule broken", dir.write("rule.json", R"({"retrievals": null})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonReport> parsed = read_report(c.path);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "parsing " + c.path.string());
    EXPECT_FALSE(parsed.error().exit_code());
  }
}

// Twenty thousand retrievals, each with unknown query_id and rank keys to skip, must all come back
// whole when the file is read in blocks.
TEST(CompareRunsReaderTest, ReadsALargeFileInBlocks) {
  TempDir dir;
  std::string json = R"({"retrievals": [)";
  for (int i = 0; i < 20000; ++i) {
    json += (i == 0 ? "" : ",");
    json += R"({"query_id": "q", "ranked": [{"chunk_id": "doc#)" + std::to_string(i) +
            R"(", "score": 0.5, "rank": 1}]})";
  }
  json += "]}";
  Result<JsonReport> report = read_report(dir.write("large.json", json));
  ASSERT_TRUE(report) << report.error().describe();
  EXPECT_EQ(report->retrievals.size(), 20000u);
}

// For text the test expects to be valid: a parse failure is recorded, and an empty report is
// returned so the test carries on.
JsonReport parsed(const std::string& json) {
  Result<JsonReport> report = parse_report(json);
  EXPECT_TRUE(report) << report.error().describe();
  return report ? *report : JsonReport{};
}

// Flattens a top1_freq list into pairs, keeping order and repeats, so a whole list compares in one
// EXPECT_EQ.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const std::vector<DocFreq>& freq) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(freq.size());
  for (const DocFreq& f : freq) {
    out.emplace_back(f.doc_id, f.count);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// With no summary and no retrievals, every count is zero, and the average is 0 even though there
// are no queries to divide by.
TEST(CompareRunsSummaryTest, EmptyReportSummarisesToZero) {
  RunSummary s = summarize_report(parsed("{}"));
  EXPECT_EQ(s.queries, 0u);
  EXPECT_EQ(s.weak, 0u);
  EXPECT_EQ(s.no_match, 0u);
  EXPECT_EQ(s.avg_top1_similarity, 0.0f);
  EXPECT_TRUE(s.top1_freq.empty());
}

// A present sim_summary is taken as stored. The retrievals, which would recompute to one query,
// and the config threshold of 1.0 are both ignored. top1_freq keeps its order and its repeated z
// entries.
TEST(CompareRunsSummaryTest, StoredSummaryWins) {
  RunSummary s = summarize_report(parsed(R"({
    "sim_summary": {"queries": 7, "avg_top1_similarity": 0.25, "low_similarity_queries": 3,
                    "no_match_queries": 2,
                    "top1_freq": [{"doc_id": "z", "count": 1}, {"doc_id": "a", "count": 5},
                                  {"doc_id": "z", "count": 4}]},
    "retrievals": [{"ranked": [{"chunk_id": "q#0", "score": 0.9}]}],
    "config": {"low_sim_threshold": 1.0}
  })"));
  EXPECT_EQ(s.queries, 7u);
  EXPECT_EQ(s.weak, 3u);
  EXPECT_EQ(s.no_match, 2u);
  EXPECT_EQ(s.avg_top1_similarity, 0.25f);
  EXPECT_EQ(pairs(s.top1_freq), (Pairs{{"z", 1}, {"a", 5}, {"z", 4}}));
}

// Without a stored summary, each retrieval is one query whose top-1 score is its first ranked
// entry, not its highest, so the first retrieval scores 0.4, not 0.9. An empty ranking scores 0.
// With default thresholds, the scores 0.4, 0.3, 0, 0.6, 0.2, 1 give three weak (0.3, 0, 0.2) and
// two no-match (0, 0.2). Each count uses its own threshold.
TEST(CompareRunsSummaryTest, RecomputesFromRetrievals) {
  struct Case {
    const char* name;
    std::string json;
    std::uint64_t queries;
    std::uint64_t weak;
    std::uint64_t no_match;
    float avg;
    Pairs freq;
  };
  const std::string retrievals = R"("retrievals": [
      {"ranked": [{"chunk_id": "b#3", "score": 0.4}, {"chunk_id": "a#1", "score": 0.9}]},
      {"ranked": [{"chunk_id": "a#0", "score": 0.3}]},
      {"ranked": []},
      {"ranked": [{"chunk_id": "whole", "score": 0.6}]},
      {"ranked": [{"chunk_id": "#x", "score": 0.2}]},
      {"ranked": [{"chunk_id": "B#0", "score": 1}]}])";
  // The expected average adds the scores left to right in float, with the empty ranking adding 0.
  // The comparison is exact, and a different summation order could change the last bit.
  const float avg = (((((0.4f + 0.3f) + 0.0f) + 0.6f) + 0.2f) + 1.0f) / 6.0f;
  // A document id is the chunk id before '#': "b#3" gives b, "#x" gives the empty id, and "whole",
  // with no '#', stays whole. Only top-1 entries count, and the empty ranking adds none. The list
  // is in byte order, so "" and "B" come before "a".
  const Pairs freq = {{"", 1}, {"B", 1}, {"a", 1}, {"b", 1}, {"whole", 1}};
  // With low 0.5, the score 0.4 also becomes weak, giving 4. With no-match 0.35, the score 0.3
  // also becomes no-match, giving 3. With low 0.1 and no-match 0.5, only the empty ranking is
  // weak, while four scores are no-match.
  const Case cases[] = {
      {"summary absent, default thresholds", "{" + retrievals + "}", 6, 3, 2, avg, freq},
      {"summary null", R"({"sim_summary": null, )" + retrievals + "}", 6, 3, 2, avg, freq},
      {"config null", R"({"config": null, )" + retrievals + "}", 6, 3, 2, avg, freq},
      {"only the low threshold", R"({"config": {"low_sim_threshold": 0.5}, )" + retrievals + "}", 6,
       4, 2, avg, freq},
      {"only the no-match threshold",
       R"({"config": {"no_match_threshold": 0.35}, )" + retrievals + "}", 6, 3, 3, avg, freq},
      {"no-match threshold above the low one",
       R"({"config": {"low_sim_threshold": 0.1, "no_match_threshold": 0.5}, )" + retrievals + "}",
       6, 1, 4, avg, freq},
      {"empty ranking only", R"({"retrievals": [{"ranked": []}]})", 1, 1, 1, 0.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSummary s = summarize_report(parsed(c.json));
    EXPECT_EQ(s.queries, c.queries);
    EXPECT_EQ(s.weak, c.weak);
    EXPECT_EQ(s.no_match, c.no_match);
    EXPECT_EQ(s.avg_top1_similarity, c.avg);
    EXPECT_EQ(pairs(s.top1_freq), c.freq);
  }
}

// Hits are grouped by document across chunks, so guide#2 and guide#7 add up to 2. api#1 adds
// nothing, because it is not the first ranked chunk of its retrieval.
TEST(CompareRunsSummaryTest, RecomputedHitsAreCountedPerDocument) {
  RunSummary s = summarize_report(parsed(R"({"retrievals": [
      {"ranked": [{"chunk_id": "guide#2", "score": 0.5}]},
      {"ranked": [{"chunk_id": "api#0", "score": 0.5}]},
      {"ranked": [{"chunk_id": "guide#7", "score": 0.5}, {"chunk_id": "api#1", "score": 0.4}]}]})"));
  EXPECT_EQ(pairs(s.top1_freq), (Pairs{{"api", 1}, {"guide", 2}}));
}

// The dominant document is the entry with the largest count, with ties going to the id smaller in
// byte order. Its rate is that count over the query count, not clamped, so 5 of 2 queries gives
// 2.5. Zero queries or an empty list give no document and a rate of 0, but all-zero counts still
// name a document. Repeated entries are weighed separately, so a wins with 5 of 10, not 7.
TEST(CompareRunsDominantTest, LargestCountThenSmallestId) {
  struct Case {
    const char* name;
    Pairs freq;
    std::uint64_t queries;
    std::optional<std::string> doc;
    float rate;
  };
  const Case cases[] = {
      {"tie goes to the smaller id", {{"b", 3}, {"a", 3}}, 6, "a", 0.5f},
      {"no queries", {{"b", 3}, {"a", 3}}, 0, std::nullopt, 0.0f},
      {"empty list", {}, 4, std::nullopt, 0.0f},
      {"largest count wins", {{"a", 1}, {"c", 3}, {"b", 2}}, 4, "c", 0.75f},
      {"all counts zero", {{"b", 0}, {"a", 0}}, 2, "a", 0.0f},
      {"proper prefix is smaller", {{"ab", 2}, {"a", 2}}, 4, "a", 0.5f},
      {"byte order, upper case first", {{"a", 1}, {"B", 1}}, 3, "B", 1.0f / 3.0f},
      {"duplicates weighed on their own", {{"a", 5}, {"b", 3}, {"a", 2}}, 10, "a", 0.5f},
      {"rate not clamped", {{"a", 5}}, 2, "a", 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DocFreq> freq;
    for (const auto& [id, count] : c.freq) {
      freq.push_back(DocFreq{id, count});
    }
    DominantDoc d = dominant_doc(freq, c.queries);
    EXPECT_EQ(d.doc_id, c.doc);
    EXPECT_EQ(d.rate, c.rate);
  }
}

// Builds a RunSummary directly, bypassing the reader; the average defaults to 0.5.
RunSummary run(const Pairs& freq, std::uint64_t queries, std::uint64_t weak = 0,
               std::uint64_t no_match = 0, float avg = 0.5f) {
  RunSummary s;
  for (const auto& [id, count] : freq) {
    s.top1_freq.push_back(DocFreq{id, count});
  }
  s.queries = queries;
  s.weak = weak;
  s.no_match = no_match;
  s.avg_top1_similarity = avg;
  return s;
}

// A DocDelta flattened so whole row lists can be compared; delta is after minus before.
struct Row {
  std::string doc_id;
  std::uint64_t before;
  std::uint64_t after;
  std::int64_t delta;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const CompareRunsReport& r) {
  std::vector<Row> out;
  for (const DocDelta& d : r.top1_docs) {
    out.push_back(Row{d.doc_id, d.before, d.after, d.delta});
  }
  return out;
}

// Each document seen in either run gets a row, with 0 for the run it is missing from: a drops from
// 2 to 0, and c rises from 0 to 3.
TEST(CompareRunsCompareTest, DocumentRows) {
  CompareRunsReport r =
      compare_summaries(run({{"a", 2}, {"b", 1}}, 6), run({{"b", 3}, {"c", 3}}, 6));
  EXPECT_EQ(rows(r), (std::vector<Row>{{"b", 1, 3, 2}, {"c", 0, 3, 3}, {"a", 2, 0, -2}}));

  // The last entry of a document stays in the rows; the dominant document sees every entry.
  CompareRunsReport last = compare_summaries(run({}, 10), run({{"a", 5}, {"b", 3}, {"a", 2}}, 10));
  // a's row holds 2, the last of its counts 5 and 2, while dominance weighs the 5 against 10
  // queries for 0.5.
  EXPECT_EQ(rows(last), (std::vector<Row>{{"b", 0, 3, 3}, {"a", 0, 2, 2}}));
  EXPECT_EQ(last.top1_dominant_doc_after, "a");
  EXPECT_EQ(last.top1_dominant_rate_after, 0.5f);
}

// Zero queries on both sides must neither count as a mismatch nor move any metric.
TEST(CompareRunsCompareTest, EmptyRunsAreNeutral) {
  CompareRunsReport r =
      compare_summaries(summarize_report(parsed("{}")), summarize_report(parsed("{}")));
  EXPECT_TRUE(r.top1_docs.empty());
  EXPECT_FALSE(r.top1_dominant_doc_before);
  EXPECT_FALSE(r.top1_dominant_doc_after);
  EXPECT_EQ(r.top1_dominant_rate_before, 0.0f);
  EXPECT_EQ(r.verdict, "NEUTRAL");
  EXPECT_FALSE(r.query_count_mismatch);
  EXPECT_TRUE(r.improved_metrics.empty());
  EXPECT_TRUE(r.regressed_metrics.empty());
}

// Metrics are listed in a fixed order: average similarity, weak matches, no matches, dominant
// rate. A higher average, fewer weak or no-match queries and a lower dominant rate count as
// improvements. The verdict is IMPROVED with only improvements, REGRESSED with only regressions,
// and NEUTRAL with none or with both.
TEST(CompareRunsCompareTest, MetricsAndVerdict) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    RunSummary before;
    RunSummary after;
    Names improved;
    Names regressed;
    const char* verdict;
  };
  // The average must move by more than a small tolerance: a rise of 5e-7 or a drop of about 3e-7
  // from 0.5 counts as no change, while 0.01 either way counts.
  const float half = 0.5f;
  const Case cases[] = {
      {"identical", run({{"a", 2}}, 4, 1, 1), run({{"a", 2}}, 4, 1, 1), {}, {}, "NEUTRAL"},
      {"average rise below the tolerance",
       run({}, 4, 0, 0, half),
       run({}, 4, 0, 0, half + 5e-7f),
       {},
       {},
       "NEUTRAL"},
      {"average rise by 0.01",
       run({}, 4, 0, 0, half),
       run({}, 4, 0, 0, half + 0.01f),
       {"avg_top1_similarity"},
       {},
       "IMPROVED"},
      {"average drop by about 3e-7",
       run({}, 4, 0, 0, half),
       run({}, 4, 0, 0, half - 3e-7f),
       {},
       {},
       "NEUTRAL"},
      {"average drop by 0.01",
       run({}, 4, 0, 0, half),
       run({}, 4, 0, 0, half - 0.01f),
       {},
       {"avg_top1_similarity"},
       "REGRESSED"},
      {"weak down, no-match up",
       run({}, 4, 3, 1),
       run({}, 4, 2, 2),
       {"weak_matches"},
       {"no_matches"},
       "NEUTRAL"},
      {"dominant rate falls",
       run({{"a", 5}}, 10),
       run({{"a", 4}}, 10),
       {"top1_dominant_rate"},
       {},
       "IMPROVED"},
      {"dominant rate rises",
       run({{"a", 4}}, 10),
       run({{"a", 5}}, 10),
       {},
       {"top1_dominant_rate"},
       "REGRESSED"},
      {"all four in test order",
       run({{"a", 5}}, 10, 3, 3, 0.4f),
       run({{"a", 4}}, 10, 2, 2, 0.6f),
       {"avg_top1_similarity", "weak_matches", "no_matches", "top1_dominant_rate"},
       {},
       "IMPROVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompareRunsReport r = compare_summaries(c.before, c.after);
    EXPECT_EQ(r.improved_metrics, c.improved);
    EXPECT_EQ(r.regressed_metrics, c.regressed);
    EXPECT_EQ(r.verdict, c.verdict);
  }
}

// A different query count is flagged but does not stop the comparison: weak going from 3 to 4 is
// still a regression.
TEST(CompareRunsCompareTest, QueryCountMismatchStillComparesEverything) {
  CompareRunsReport r = compare_summaries(run({}, 10, 3), run({}, 12, 4));
  EXPECT_TRUE(r.query_count_mismatch);
  EXPECT_EQ(r.queries_before, 10u);
  EXPECT_EQ(r.queries_after, 12u);
  EXPECT_EQ(r.regressed_metrics, std::vector<std::string>{"weak_matches"});
}

// count_delta is after minus before as a signed 64-bit value, clamped to that range. 0 to 2^63-1
// gives exactly the largest value, while 0 to 2^63 or 0 to 2^64-1 saturates to it. 2^63 down to 0
// gives exactly the smallest value, and any larger fall saturates to it.
TEST(CompareRunsCompareTest, DeltaOfHugeCounts) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t half = std::uint64_t{1} << 63;
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::uint64_t before;
    std::uint64_t after;
    std::int64_t delta;
  };
  const Case cases[] = {
      {"small fall near the top", big, big - 2, -2},
      {"small rise", 0, 3, 3},
      {"small fall", 3, 0, -3},
      {"largest exact rise", 0, half - 1, most},
      {"largest exact rise from one", 1, half, most},
      {"largest exact fall", half, 0, least},
      {"rise past the signed range is clamped", 0, half, most},
      {"whole range rise is clamped", 0, big, most},
      {"whole range fall is clamped", big, 0, least},
      {"fall just past the signed range is clamped", half + 1, 0, least},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_delta(c.before, c.after), c.delta);
  }
}

// The baseline is opened and parsed before the improved report is touched, so when both are bad
// the baseline's error is the one returned.
TEST(CompareRunsCompareTest, ReadsBaselineFirst) {
  TempDir dir;
  const auto good = dir.write("good.json", "{}");
  const auto broken = dir.write("broken.json", "{");
  const auto missing = dir / "missing.json";
  struct Case {
    const char* name;
    std::filesystem::path baseline;
    std::filesystem::path improved;
    std::string message;
  };
  const Case cases[] = {
      {"both missing", missing, dir / "other.json", "opening " + missing.string()},
      {"broken baseline, missing improved", broken, missing, "parsing " + broken.string()},
      {"missing improved", good, missing, "opening " + missing.string()},
      {"broken improved", good, broken, "parsing " + broken.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CompareRunsReport> r = compare_reports(c.baseline, c.improved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(compare_reports(good, good));
}

// Two identical runs: NEUTRAL, equal counts, and a dominant at 1 of 4 both times, so no gate
// fires. Cases start from this report and edit single fields.
CompareRunsReport gate_report() {
  return compare_summaries(run({{"a", 1}}, 4, 2, 1, 0.5f), run({{"a", 1}}, 4, 2, 1, 0.5f));
}

// Each gate set alone fails with its own message and exit code 3, while with no gate set even a
// regressed comparison passes. When several gates would fail, only the first in the checking order
// is reported.
TEST(CompareRunsGatesTest, EachGateAndItsMessage) {
  struct Case {
    const char* name;
    CompareRunsReport report;
    CompareGates gates;
    std::string message;  // empty: the gates pass
  };
  CompareGates weak;
  weak.fail_if_weak_increases = true;
  CompareGates no_match;
  no_match.fail_if_no_match_increases = true;
  CompareGates similarity;
  similarity.fail_if_similarity_drops = true;
  CompareGates regressed;
  regressed.fail_if_regressed = true;
  CompareGates mismatch;
  mismatch.fail_if_query_count_mismatch = true;
  CompareGates exceeds;
  // The threshold comparison is strict: a rate equal to 0.5 passes, and the next float above it
  // fails, even though both print as 0.500.
  exceeds.fail_if_top1_dominant_rate_exceeds = 0.5f;
  CompareGates increases;
  increases.fail_if_top1_dominant_rate_increases = true;
  CompareGates weak_and_regressed = weak;
  weak_and_regressed.fail_if_regressed = true;
  CompareGates all = weak_and_regressed;
  all.fail_if_no_match_increases = true;
  all.fail_if_similarity_drops = true;
  all.fail_if_query_count_mismatch = true;
  all.fail_if_top1_dominant_rate_exceeds = 0.0f;
  all.fail_if_top1_dominant_rate_increases = true;

  const float half = 0.5f;
  // One float step either side of 0.5; the step below is about 3e-8.
  const float above_half = std::nextafter(half, 1.0f);
  const float below_half = std::nextafter(half, 0.0f);
  auto rate_run = [](std::uint64_t count, std::uint64_t queries) {
    return run({{"a", count}}, queries);
  };
  const Case cases[] = {
      {"no gate set, regressed", compare_summaries(run({}, 4, 1), run({}, 4, 3)), {}, ""},
      {"weak increases", compare_summaries(run({}, 4, 2), run({}, 4, 3)), weak,
       "Fail: weak matches increased (2 -> 3)"},
      {"weak decreases", compare_summaries(run({}, 4, 3), run({}, 4, 2)), weak, ""},
      {"no-match increases", compare_summaries(run({}, 4, 0, 1), run({}, 4, 0, 4)), no_match,
       "Fail: no-match queries increased (1 -> 4)"},
      {"similarity drops by about 3e-7",
       compare_summaries(run({}, 4, 0, 0, half), run({}, 4, 0, 0, half - 3e-7f)), similarity,
       "Fail: avg top-1 similarity dropped (0.500 -> 0.500)"},
      {"similarity drops by one step",
       compare_summaries(run({}, 4, 0, 0, half), run({}, 4, 0, 0, below_half)), similarity, ""},
      {"similarity drops clearly",
       compare_summaries(run({}, 4, 0, 0, 0.8125f), run({}, 4, 0, 0, 0.25f)), similarity,
       "Fail: avg top-1 similarity dropped (0.812 -> 0.250)"},
      {"verdict regressed", compare_summaries(run({}, 4, 1), run({}, 4, 3)), regressed,
       "Fail: compare verdict is REGRESSED"},
      {"verdict neutral", gate_report(), regressed, ""},
      {"query counts differ", compare_summaries(run({}, 10), run({}, 12)), mismatch,
       "Fail: query counts differ (before 10 vs after 12)"},
      {"rate equal to the threshold", compare_summaries(rate_run(1, 2), rate_run(1, 2)), exceeds,
       ""},
      {"rate above the threshold",
       [&] {
         // Only the after rate changes and the dominant document stays a, so a failure can come
         // only from the threshold.
         CompareRunsReport r = gate_report();
         r.top1_dominant_rate_after = above_half;
         return r;
       }(),
       exceeds, "Fail: top-1 dominant rate after is 0.500 for a > threshold 0.500"},
      {"rate above the threshold without a document",
       [&] {
         CompareRunsReport r = gate_report();
         r.top1_dominant_doc_after.reset();
         r.top1_dominant_rate_after = 0.75f;
         return r;
       }(),
       exceeds, "Fail: top-1 dominant rate after is 0.750 for <unknown> > threshold 0.500"},
      {"rate increases from an empty baseline", compare_summaries(run({}, 0), rate_run(1, 4)),
       increases, "Fail: top-1 dominant rate increased (0.000 <none> -> 0.250 a)"},
      {"rate unchanged", gate_report(), increases, ""},
      {"only the first failing gate", compare_summaries(run({}, 4, 2), run({}, 4, 3)),
       weak_and_regressed, "Fail: weak matches increased (2 -> 3)"},
      {"count mismatch tested fifth, before the rate gates",
       compare_summaries(rate_run(1, 4), rate_run(2, 8)), all,
       "Fail: query counts differ (before 4 vs after 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = check_compare_gates(c.report, c.gates);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().describe();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(s.error().exit_code(), 3);
  }
}

// The exceeds threshold must lie in [0, 1], with both ends allowed, and NaN is refused. The value
// is printed in plain decimal, never in exponent form. The error carries no exit code, unlike the
// 3 of a gate failure.
TEST(CompareRunsGatesTest, ThresholdRange) {
  struct Case {
    const char* name;
    std::optional<float> value;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"not set", std::nullopt, ""},
      {"zero", 0.0f, ""},
      {"one", 1.0f, ""},
      {"half", 0.5f, ""},
      {"above one", 1.5f, "fail_if_top1_dominant_rate_exceeds must be in [0, 1], got 1.5"},
      {"negative", -0.1f, "fail_if_top1_dominant_rate_exceeds must be in [0, 1], got -0.1"},
      {"not a number", std::numeric_limits<float>::quiet_NaN(),
       "fail_if_top1_dominant_rate_exceeds must be in [0, 1], got NaN"},
      {"tiny, never in exponent form", -1e-7f,
       "fail_if_top1_dominant_rate_exceeds must be in [0, 1], got -0.0000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompareGates gates;
    gates.fail_if_top1_dominant_rate_exceeds = c.value;
    Status s = check_gate_threshold(gates);
    if (c.message.empty()) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_FALSE(s.error().exit_code());
  }
}

}  // namespace
}  // namespace kelvane::compare_runs
