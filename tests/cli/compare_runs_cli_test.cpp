// compare-runs through the real binary: reports written by simulate read back and compared, the
// hidden aliases, the output forms and destinations, the gates' exit code 3, and reports that
// cannot be opened or parsed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../test_support.h"
#include "compare_runs/compare_runs.h"
#include "report/compare_runs_report.h"

namespace kelvane {
namespace {

using testing::RunResult;
using testing::TempDir;

// Fixture files are given to the binary as absolute paths, so they resolve whatever the working
// directory is.
std::filesystem::path fixture(const std::string& rel) {
  return testing::source_dir() / "tests/fixtures/compare_runs" / rel;
}

// Runs the binary from the given temp dir, where relative report and artifact paths resolve.
RunResult kelvane(const TempDir& dir, const std::vector<std::string>& args) {
  testing::RunOptions opts;
  opts.cwd = dir.path();
  return testing::run_kelvane(args, opts);
}

// Runs simulate over one of the fixture corpora, leaving `<out>/simulation.json` in `dir`.
void simulate(const TempDir& dir, const std::string& docs, const std::string& out) {
  // The ASSERT macros return only from this helper, so a failed run does not by itself stop the
  // calling test.
  RunResult r = kelvane(dir, {"simulate", fixture(docs).string(), "--queries",
                              fixture("queries.txt").string(), "--artifacts-dir", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(std::filesystem::exists(dir / (out + "/simulation.json")));
}

// Sorts the top-1 document counts, so the two summaries compare equal whatever order each one
// lists them in.
std::vector<std::pair<std::string, std::uint64_t>> sorted_pairs(
    const std::vector<compare_runs::DocFreq>& freq) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(freq.size());
  for (const auto& f : freq) {
    out.emplace_back(f.doc_id, f.count);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompareRunsCliTest, SimulationReportsRoundTrip) {
  TempDir dir;
  simulate(dir, "docs_before", "before");
  simulate(dir, "docs_after", "after");
  const auto before_path = dir / "before/simulation.json";
  const auto after_path = dir / "after/simulation.json";

  // The stored summary of a written report agrees with the one recomputed from its retrievals.
  for (const auto& path : {before_path, after_path}) {
    SCOPED_TRACE(path.string());
    Result<compare_runs::JsonReport> report = compare_runs::read_report(path);
    // The reader returns a Result, and describe() gives the error text when reading fails.
    ASSERT_TRUE(report) << report.error().describe();
    ASSERT_TRUE(report->sim_summary);
    ASSERT_TRUE(report->config);
    // First summary taken while sim_summary is present.
    compare_runs::RunSummary stored = compare_runs::summarize_report(*report);
    // With the stored summary cleared, summarize_report has to recompute from the retrievals, and
    // both summaries must agree field by field.
    report->sim_summary.reset();
    compare_runs::RunSummary recomputed = compare_runs::summarize_report(*report);
    // The queries fixture holds 5 queries.
    EXPECT_EQ(stored.queries, 5u);
    EXPECT_EQ(recomputed.queries, stored.queries);
    EXPECT_EQ(recomputed.weak, stored.weak);
    EXPECT_EQ(recomputed.no_match, stored.no_match);
    EXPECT_EQ(recomputed.avg_top1_similarity, stored.avg_top1_similarity);
    EXPECT_EQ(sorted_pairs(recomputed.top1_freq), sorted_pairs(stored.top1_freq));
  }

  Result<compare_runs::CompareRunsReport> expected =
      compare_runs::compare_reports(before_path, after_path);
  ASSERT_TRUE(expected);
  EXPECT_FALSE(expected->top1_docs.empty());
  // The expected JSON is built in this process from the same comparison, so the binary must write
  // exactly the same bytes.
  const std::string json = report::compare_runs_json(report::make_compare_runs_artifact(*expected));

  // --artifacts-dir comes before the subcommand name and still applies; the artifact lands at
  // cmp/compare_runs.json.
  RunResult r = kelvane(dir, {"--artifacts-dir", "cmp", "compare-runs", "before/simulation.json",
                              "after/simulation.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report::compare_runs_summary_text(*expected));
  EXPECT_EQ(testing::read_file(dir / "cmp/compare_runs.json"), json);

  // --json takes precedence over --format table: stdout is the JSON followed by a newline.
  RunResult j = kelvane(dir, {"compare-runs", "before/simulation.json", "after/simulation.json",
                              "--json", "--format", "table"});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out, json + "\n");
}

TEST(CompareRunsCliTest, AliasesAndFormats) {
  TempDir dir;
  const std::string before = fixture("baseline.json").string();
  const std::string after = fixture("regressed.json").string();
  Result<compare_runs::CompareRunsReport> expected = compare_runs::compare_reports(before, after);
  ASSERT_TRUE(expected);
  const std::string summary = report::compare_runs_summary_text(*expected);
  const std::string table = report::compare_runs_table_text(*expected);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"compare-runs", {"compare-runs", before, after}, summary},
      {"compare alias", {"compare", before, after}, summary},
      {"compare-sim alias", {"compare-sim", before, after, "--format", "table"}, table},
      {"explicit summary", {"compare-runs", before, after, "--format", "summary"}, summary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = kelvane(dir, c.args);
    // No gate is set, so even a regressed comparison succeeds.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The fixtures do compare as REGRESSED, so exit code 0 above depends on no gate being set.
  EXPECT_EQ(expected->verdict, "REGRESSED");
  // Without --json-out or --artifacts-dir no file is written.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CompareRunsCliTest, GatesExitThreeAfterOutput) {
  const std::string before = fixture("baseline.json").string();
  const std::string after = fixture("regressed.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> gates;
    int exit_code;
    std::string err;
  };
  // Both gates fail in the first case, yet only the weak-match message is printed, so the weak
  // gate is checked first.
  const Case cases[] = {
      {"weak gate reported before the regressed gate",
       {"--fail-if-weak-increases", "--fail-if-regressed"},
       3,
       "Error: Fail: weak matches increased (2 -> 3)\n"},
      {"regressed", {"--fail-if-regressed"}, 3, "Error: Fail: compare verdict is REGRESSED\n"},
      {"similarity",
       {"--fail-if-similarity-drops"},
       3,
       "Error: Fail: avg top-1 similarity dropped (0.406 -> 0.338)\n"},
      {"no-match unchanged", {"--fail-if-no-match-increases"}, 0, ""},
      {"same query counts", {"--fail-if-query-count-mismatch"}, 0, ""},
      {"rate above the threshold",
       {"--fail-if-top1-dominant-rate-exceeds", "0.9"},
       3,
       "Error: Fail: top-1 dominant rate after is 1.000 for guide.md > threshold 0.900\n"},
      {"rate at the threshold", {"--fail-if-top1-dominant-rate-exceeds", "1"}, 0, ""},
      {"rate increases",
       {"--fail-if-top1-dominant-rate-increases"},
       3,
       "Error: Fail: top-1 dominant rate increased (0.750 guide.md -> 1.000 guide.md)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TempDir per case shows that out.json was written by this very run.
    TempDir dir;
    std::vector<std::string> args = {"compare-runs", before, after, "--json-out", "out.json"};
    args.insert(args.end(), c.gates.begin(), c.gates.end());
    RunResult r = kelvane(dir, args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // The full report is printed and the artifact written even when a gate ends the run with code
    // 3.
    EXPECT_NE(r.out.find("Verdict: REGRESSED\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.json"));
  }
}

TEST(CompareRunsCliTest, DestinationsAndQueryCountMismatch) {
  TempDir dir;
  // Reports holding only sim_summary are accepted; query counts 10 and 12 differ.
  dir.write("before.json", R"({"sim_summary": {"queries": 10, "avg_top1_similarity": 0.5,
      "low_similarity_queries": 1, "no_match_queries": 0}})");
  dir.write("after.json", R"({"sim_summary": {"queries": 12, "avg_top1_similarity": 0.5,
      "low_similarity_queries": 1, "no_match_queries": 0}})");
  // --json-out overrides --artifacts-dir for the artifact, and its missing parent folders are
  // created.
  RunResult r = kelvane(dir, {"--artifacts-dir", "art", "--json-out", "x/y/cmp.json",
                              "compare-runs", "before.json", "after.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A query count mismatch only prints a warning and exits 0 unless its gate is set.
  EXPECT_NE(r.out.find("WARNING: query count mismatch; comparisons may be misleading "
                       "(before 10 vs after 12)\n"),
            std::string::npos);
  const std::string json = testing::read_file(dir / "x/y/cmp.json");
  EXPECT_NE(json.find("\"query_count_mismatch\": true,"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir / "art/compare_runs.json"));

  RunResult gated =
      kelvane(dir, {"compare-runs", "before.json", "after.json", "--fail-if-query-count-mismatch"});
  EXPECT_EQ(gated.exit_code, 3);
  EXPECT_EQ(gated.err, "Error: Fail: query counts differ (before 10 vs after 12)\n");
}

TEST(CompareRunsCliTest, UnreadableReportsExitOne) {
  TempDir dir;
  // An empty object reads as a valid report and is the partner in most cases below.
  dir.write("good.json", "{}");
  dir.write("truncated.json", R"({"retrievals": [{"ranked": [{"chunk_id": "a#0", "sc)");
  // An explicit length is passed because the bytes include zeros, which would cut a C string
  // short.
  dir.write("binary.json", std::string("\x7f"
                                       "ELF\x02\x01\x01\x00\x00\xff\xfe\x00",
                                       12));
  // Deep nesting that never closes: malformed however deep the reader goes.
  dir.write("nested.json", "{\"meta\": " + std::string(3000, '[') + std::string(2999, ']') + "}");
  // A key repeated in one object is treated as a parse error.
  dir.write("wrong.json", R"({"sim_summary": null, "sim_summary": null})");
  // A directory opens but cannot be parsed, so it reports "parsing", not "opening".
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The first report is read first, so "missing.json" is reported even though its partner is also
  // bad.
  const Case cases[] = {
      {"missing baseline", {"missing.json", "truncated.json"}, "Error: opening missing.json\n"},
      {"truncated", {"truncated.json", "good.json"}, "Error: parsing truncated.json\n"},
      {"binary", {"good.json", "binary.json"}, "Error: parsing binary.json\n"},
      {"deeply nested", {"good.json", "nested.json"}, "Error: parsing nested.json\n"},
      {"repeated key", {"wrong.json", "good.json"}, "Error: parsing wrong.json\n"},
      {"directory", {"folder", "good.json"}, "Error: parsing folder\n"},
      {"missing improved before the range check",
       {"good.json", "gone.json", "--fail-if-top1-dominant-rate-exceeds", "1.5"},
       "Error: opening gone.json\n"},
      {"threshold above one",
       {"good.json", "good.json", "--fail-if-top1-dominant-rate-exceeds", "1.5"},
       "Error: fail_if_top1_dominant_rate_exceeds must be in [0, 1], got 1.5\n"},
      {"threshold not a number",
       {"good.json", "good.json", "--fail-if-top1-dominant-rate-exceeds", "NaN"},
       "Error: fail_if_top1_dominant_rate_exceeds must be in [0, 1], got NaN\n"},
  };
  // Every failure exits 1 with nothing on stdout and no artifact written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--artifacts-dir", "art", "compare-runs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = kelvane(dir, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "art/compare_runs.json"));
    // The artifacts folder is removed so the next case's check does not see leftovers.
    std::filesystem::remove_all(dir / "art");
  }
}

}  // namespace
}  // namespace kelvane
