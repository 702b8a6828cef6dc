#pragma once
// Comparison of two stored simulation reports: the read-side records of a report file (only the
// summary, the retrievals and the two thresholds of the configuration block are read; everything
// else is skipped), the reduction of one report to a RunSummary, the before/after comparison
// with its verdict, and the compare-runs gates.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "util/error.h"

namespace kelvane::compare_runs {

struct DocFreq {
  std::string doc_id;
  std::uint64_t count = 0;
};

// The stored summary of a report. The two id lists are checked for form and then not used.
struct SimSummary {
  std::uint64_t queries = 0;
  float avg_top1_similarity = 0.0f;
  std::uint64_t low_similarity_queries = 0;
  std::uint64_t no_match_queries = 0;
  std::vector<DocFreq> top1_freq;
  std::vector<std::string> low_similarity_query_ids;
  std::vector<std::string> no_match_query_ids;
};

struct RankedChunk {
  std::string chunk_id;
  float score = 0.0f;
};

// One query's ranking; the order of `ranked` as it stands in the file is the ranking.
struct RetrievalResult {
  std::vector<RankedChunk> ranked;
};

// The two thresholds of a report's configuration block, each defaulted on its own.
struct ReportConfig {
  float low_sim_threshold = 0.35f;
  float no_match_threshold = 0.25f;
};

struct JsonReport {
  std::optional<SimSummary> sim_summary;
  std::vector<RetrievalResult> retrievals;
  std::optional<ReportConfig> config;
};

// One report reduced for comparison.
struct RunSummary {
  std::vector<DocFreq> top1_freq;
  std::uint64_t queries = 0;
  std::uint64_t weak = 0;
  std::uint64_t no_match = 0;
  float avg_top1_similarity = 0.0f;
};

// The dominant top-1 document of a run and its share of the queries.
struct DominantDoc {
  std::optional<std::string> doc_id;
  float rate = 0.0f;
};

struct DocDelta {
  std::string doc_id;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::int64_t delta = 0;
};

struct CompareRunsReport {
  std::uint64_t queries_before = 0;
  std::uint64_t queries_after = 0;
  bool query_count_mismatch = false;
  float avg_top1_similarity_before = 0.0f;
  float avg_top1_similarity_after = 0.0f;
  std::uint64_t weak_before = 0;
  std::uint64_t weak_after = 0;
  std::uint64_t no_match_before = 0;
  std::uint64_t no_match_after = 0;
  std::optional<std::string> top1_dominant_doc_before;
  float top1_dominant_rate_before = 0.0f;
  std::optional<std::string> top1_dominant_doc_after;
  float top1_dominant_rate_after = 0.0f;
  std::vector<DocDelta> top1_docs;
  std::string verdict;
  std::vector<std::string> improved_metrics;
  std::vector<std::string> regressed_metrics;
};

// after - before as a signed count: exact whenever the difference fits in 64 signed bits, else
// the signed bound of its sign.
std::int64_t count_delta(std::uint64_t before, std::uint64_t after);

// The bytes of the buffer through which a report file is read.
inline constexpr std::size_t REPORT_BUFFER_SIZE = std::size_t{1} << 16;

// Parses the JSON text of a report, handed to the reader in pieces of `buffer_size` bytes as a
// file would be. Fails with the reader's own description (invalid type or value, missing or
// repeated field, invalid length, malformed JSON, trailing text). Malformed JSON anywhere wins
// over a broken value rule; a repeated key wins over a broken rule inside its object.
Result<JsonReport> parse_report(std::string_view json_text,
                                std::size_t buffer_size = REPORT_BUFFER_SIZE);

// Opens the report file at `path` and parses it as a stream through a buffer of `buffer_size`
// bytes; the file is never held whole. Fails with "opening {path}" (the operating-system error
// as its cause) or "parsing {path}" (read error or parse_report's description as cause).
Result<JsonReport> read_report(const std::filesystem::path& path,
                               std::size_t buffer_size = REPORT_BUFFER_SIZE);

// The stored summary when the report has one; otherwise recomputed from the retrievals with the
// thresholds of the configuration block (0.35 and 0.25 without one).
RunSummary summarize_report(const JsonReport& report);

// The entry with the largest count, a tie going to the smaller doc_id in byte order, with its
// count over `queries`; no document and 0.0 when `queries` is 0 or the list is empty.
DominantDoc dominant_doc(const std::vector<DocFreq>& freq, std::uint64_t queries);

// The comparison of two summarised runs: figures side by side, per-document rows, dominant
// documents, improved and regressed metrics and the verdict.
CompareRunsReport compare_summaries(const RunSummary& before, const RunSummary& after);

// Reads the baseline, then the improved report, and compares them. Fails with the first reading
// error; the improved report is not opened when the baseline fails.
Result<CompareRunsReport> compare_reports(const std::filesystem::path& baseline,
                                          const std::filesystem::path& improved);

// Fails with "fail_if_top1_dominant_rate_exceeds must be in [0, 1], got {}" when that threshold
// is set and outside [0, 1] or not a number.
Status check_gate_threshold(const CompareGates& gates);

// Tests the set gates in their fixed order; the first that fails gives an exit-coded error with
// code 3 and the gate's message.
Status check_compare_gates(const CompareRunsReport& report, const CompareGates& gates);

}  // namespace kelvane::compare_runs
