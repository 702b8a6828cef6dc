// Reduction of a report to a RunSummary, the before/after comparison with its verdict, and the
// compare-runs gates. All figures stay in their own types: 32-bit floats for averages and rates
// (the tolerances are added in 32-bit arithmetic), unsigned counts compared exactly.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "chunker.h"
#include "compare_runs/compare_runs.h"
#include "util/format.h"

namespace kelvane::compare_runs {
namespace {

// The tolerance of the verdict, and the one of the similarity gate (2^-23).
constexpr float VERDICT_TOLERANCE = 1e-6f;
// This is an absolute tolerance, so for averages below 1, where floats are spaced more finely, it
// spans several representable steps.
constexpr float SIMILARITY_GATE_TOLERANCE = std::numeric_limits<float>::epsilon();

// Used when the report stores no summary. Thresholds come from the report's config, or
// ReportConfig's defaults when the config is absent.
RunSummary recompute_summary(const JsonReport& report) {
  const ReportConfig thresholds = report.config.value_or(ReportConfig{});
  RunSummary summary;
  std::map<std::string, std::uint64_t> hits;
  float sum = 0.0f;
  for (const RetrievalResult& result : report.retrievals) {
    // A query with no ranked chunk counts as similarity 0, so it lowers the average and can count
    // as weak and no-match, but it credits no document.
    const float top1 = result.ranked.empty() ? 0.0f : result.ranked.front().score;
    sum += top1;
    // The two thresholds are tested independently, so a score below both counts once as weak and
    // once as no-match.
    if (top1 < thresholds.low_sim_threshold) {
      ++summary.weak;
    }
    if (top1 < thresholds.no_match_threshold) {
      ++summary.no_match;
    }
    if (!result.ranked.empty()) {
      // Hits are counted per document, not per chunk, by mapping the top chunk id to its document
      // id.
      ++hits[chunker::doc_id_of_chunk(result.ranked.front().chunk_id)];
    }
  }
  summary.queries = report.retrievals.size();
  // For example, four queries with top-1 scores 0.9, 0.8, 0.0 and 0.7 average 0.6.
  summary.avg_top1_similarity =
      summary.queries == 0 ? 0.0f : sum / static_cast<float>(summary.queries);
  // Iterating a std::map leaves top1_freq sorted by doc_id.
  for (auto& [doc_id, count] : hits) {
    summary.top1_freq.push_back(DocFreq{doc_id, count});
  }
  return summary;
}

// Each run's counts by document; a document listed twice keeps the count of its last entry.
std::map<std::string, std::uint64_t> count_map(const std::vector<DocFreq>& freq) {
  std::map<std::string, std::uint64_t> counts;
  for (const DocFreq& entry : freq) {
    counts[entry.doc_id] = entry.count;
  }
  return counts;
}

// Joins both runs' counts by document. A document present in only one run keeps the
// value-initialized count on the other side.
std::vector<DocDelta> doc_rows(const RunSummary& before, const RunSummary& after) {
  const auto before_counts = count_map(before.top1_freq);
  const auto after_counts = count_map(after.top1_freq);
  std::map<std::string, DocDelta> rows;
  for (const auto& [doc_id, count] : before_counts) {
    rows[doc_id].before = count;
  }
  for (const auto& [doc_id, count] : after_counts) {
    rows[doc_id].after = count;
  }
  std::vector<DocDelta> out;
  for (auto& [doc_id, row] : rows) {
    row.doc_id = doc_id;
    // For example, 7 hits before and 3 after gives -4.
    row.delta = count_delta(row.before, row.after);
    out.push_back(std::move(row));
  }
  // Rows are ordered by after-run count, largest first, then by doc_id, so documents that lost all
  // their hits sink toward the end.
  std::sort(out.begin(), out.end(), [](const DocDelta& a, const DocDelta& b) {
    if (a.after != b.after) {
      return a.after > b.after;
    }
    return a.doc_id < b.doc_id;
  });
  return out;
}

enum class Change { Improved, Regressed, Neither };

// Lower is better for the counts.
Change count_change(std::uint64_t before, std::uint64_t after) {
  if (after < before) {
    return Change::Improved;
  }
  return after > before ? Change::Regressed : Change::Neither;
}

// `higher_is_better` selects the direction; differences within the tolerance count for neither.
Change float_change(float before, float after, bool higher_is_better) {
  // For a lower-is-better metric the roles swap. A rate falling from 0.5 to 0.4 gives gain 0.5 >
  // 0.4 + 1e-6, which counts as improved.
  const float gain = higher_is_better ? after : before;
  const float loss = higher_is_better ? before : after;
  if (gain > loss + VERDICT_TOLERANCE) {
    return Change::Improved;
  }
  if (loss > gain + VERDICT_TOLERANCE) {
    return Change::Regressed;
  }
  return Change::Neither;
}

void record_change(CompareRunsReport& report, const char* metric, Change change) {
  if (change == Change::Improved) {
    report.improved_metrics.emplace_back(metric);
  } else if (change == Change::Regressed) {
    report.regressed_metrics.emplace_back(metric);
  }
}

void judge_metrics(CompareRunsReport& r) {
  record_change(r, "avg_top1_similarity",
                float_change(r.avg_top1_similarity_before, r.avg_top1_similarity_after, true));
  record_change(r, "weak_matches", count_change(r.weak_before, r.weak_after));
  record_change(r, "no_matches", count_change(r.no_match_before, r.no_match_after));
  record_change(r, "top1_dominant_rate",
                float_change(r.top1_dominant_rate_before, r.top1_dominant_rate_after, false));
  // Only the number of metrics moving each way counts, not the size of the moves: one improved and
  // one regressed metric gives NEUTRAL.
  if (r.improved_metrics.size() > r.regressed_metrics.size()) {
    r.verdict = "IMPROVED";
  } else if (r.improved_metrics.size() < r.regressed_metrics.size()) {
    r.verdict = "REGRESSED";
  } else {
    r.verdict = "NEUTRAL";
  }
}

std::string doc_or(const std::optional<std::string>& doc, const char* fallback) {
  return doc ? *doc : std::string(fallback);
}

}  // namespace

// A difference beyond the signed range is clamped to its bound, so a rise never shows as a fall.
std::int64_t count_delta(std::uint64_t before, std::uint64_t after) {
  constexpr std::uint64_t MAX_RISE = std::numeric_limits<std::int64_t>::max();
  // This is 2^63, the magnitude of INT64_MIN, which fits in u64 but not in i64.
  constexpr std::uint64_t MAX_FALL = MAX_RISE + 1;
  if (after >= before) {
    std::uint64_t rise = after - before;
    return rise > MAX_RISE ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(rise);
  }
  std::uint64_t fall = before - after;
  // A fall of at least 2^63 maps to INT64_MIN; only smaller falls are cast and negated, which
  // keeps the cast in range.
  return fall >= MAX_FALL ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(fall);
}

// A stored summary is used as is, without checking it against the retrievals; the figures are
// recomputed only when it is absent.
RunSummary summarize_report(const JsonReport& report) {
  if (!report.sim_summary) {
    return recompute_summary(report);
  }
  const SimSummary& stored = *report.sim_summary;
  RunSummary summary;
  summary.top1_freq = stored.top1_freq;
  summary.queries = stored.queries;
  summary.weak = stored.low_similarity_queries;
  summary.no_match = stored.no_match_queries;
  summary.avg_top1_similarity = stored.avg_top1_similarity;
  return summary;
}

DominantDoc dominant_doc(const std::vector<DocFreq>& freq, std::uint64_t queries) {
  // With no queries there is no rate, so the value-initialized DominantDoc is returned.
  if (queries == 0) {
    return {};
  }
  std::uint64_t best_count = 0;
  const std::string* best = nullptr;
  for (const DocFreq& entry : freq) {
    // A row with count 0 can still win when no row counts higher, and ties go to the smaller
    // doc_id. For example, 5 hits for one document over 20 queries gives a rate of 0.25.
    if (entry.count > best_count ||
        (entry.count == best_count && (best == nullptr || entry.doc_id < *best))) {
      best_count = entry.count;
      best = &entry.doc_id;
    }
  }
  // Only an empty list reaches here with best still null.
  if (best == nullptr) {
    return {};
  }
  return DominantDoc{*best, static_cast<float>(best_count) / static_cast<float>(queries)};
}

CompareRunsReport compare_summaries(const RunSummary& before, const RunSummary& after) {
  CompareRunsReport r;
  r.queries_before = before.queries;
  r.queries_after = after.queries;
  // A mismatch is only recorded here; the comparison goes on, and the gate decides whether it
  // fails.
  r.query_count_mismatch = before.queries != after.queries;
  r.avg_top1_similarity_before = before.avg_top1_similarity;
  r.avg_top1_similarity_after = after.avg_top1_similarity;
  r.weak_before = before.weak;
  r.weak_after = after.weak;
  r.no_match_before = before.no_match;
  r.no_match_after = after.no_match;
  DominantDoc dominant_before = dominant_doc(before.top1_freq, before.queries);
  DominantDoc dominant_after = dominant_doc(after.top1_freq, after.queries);
  r.top1_dominant_doc_before = std::move(dominant_before.doc_id);
  r.top1_dominant_rate_before = dominant_before.rate;
  r.top1_dominant_doc_after = std::move(dominant_after.doc_id);
  r.top1_dominant_rate_after = dominant_after.rate;
  r.top1_docs = doc_rows(before, after);
  judge_metrics(r);
  return r;
}

Result<CompareRunsReport> compare_reports(const std::filesystem::path& baseline,
                                          const std::filesystem::path& improved) {
  // The baseline is read first, so its error is the one reported when both files fail.
  KV_TRY(const JsonReport before, read_report(baseline));
  KV_TRY(const JsonReport after, read_report(improved));
  return compare_summaries(summarize_report(before), summarize_report(after));
}

Status check_gate_threshold(const CompareGates& gates) {
  if (!gates.fail_if_top1_dominant_rate_exceeds) {
    return {};
  }
  const float value = *gates.fail_if_top1_dominant_rate_exceeds;
  // The negated range test rejects NaN as well.
  if (!(value >= 0.0f && value <= 1.0f)) {
    return fail(fmt::format("fail_if_top1_dominant_rate_exceeds must be in [0, 1], got {}",
                            util::format_float(value)));
  }
  return {};
}

// The gates are checked in a fixed order, and the first that trips returns with exit code 3, so
// only one failure message appears even when several gates apply.
Status check_compare_gates(const CompareRunsReport& r, const CompareGates& gates) {
  auto gate_failed = [](std::string message) {
    return fail(Error::exit_coded(3, std::move(message)));
  };
  if (gates.fail_if_weak_increases && r.weak_after > r.weak_before) {
    return gate_failed(
        fmt::format("Fail: weak matches increased ({} -> {})", r.weak_before, r.weak_after));
  }
  if (gates.fail_if_no_match_increases && r.no_match_after > r.no_match_before) {
    return gate_failed(fmt::format("Fail: no-match queries increased ({} -> {})", r.no_match_before,
                                   r.no_match_after));
  }
  // The drop must exceed epsilon, so a smaller dip in the average passes.
  if (gates.fail_if_similarity_drops &&
      r.avg_top1_similarity_before > r.avg_top1_similarity_after + SIMILARITY_GATE_TOLERANCE) {
    return gate_failed(fmt::format("Fail: avg top-1 similarity dropped ({} -> {})",
                                   util::format_fixed(r.avg_top1_similarity_before, 3),
                                   util::format_fixed(r.avg_top1_similarity_after, 3)));
  }
  if (gates.fail_if_regressed && r.verdict == "REGRESSED") {
    return gate_failed("Fail: compare verdict is REGRESSED");
  }
  if (gates.fail_if_query_count_mismatch && r.query_count_mismatch) {
    return gate_failed(fmt::format("Fail: query counts differ (before {} vs after {})",
                                   r.queries_before, r.queries_after));
  }
  // The comparison is strict, so a rate equal to the threshold passes.
  if (gates.fail_if_top1_dominant_rate_exceeds &&
      r.top1_dominant_rate_after > *gates.fail_if_top1_dominant_rate_exceeds) {
    return gate_failed(
        fmt::format("Fail: top-1 dominant rate after is {} for {} > threshold {}",
                    util::format_fixed(r.top1_dominant_rate_after, 3),
                    doc_or(r.top1_dominant_doc_after, "<unknown>"),
                    util::format_fixed(*gates.fail_if_top1_dominant_rate_exceeds, 3)));
  }
  // Any rise trips this gate, with none of the verdict's 1e-6 tolerance.
  if (gates.fail_if_top1_dominant_rate_increases &&
      r.top1_dominant_rate_after > r.top1_dominant_rate_before) {
    return gate_failed(fmt::format("Fail: top-1 dominant rate increased ({} {} -> {} {})",
                                   util::format_fixed(r.top1_dominant_rate_before, 3),
                                   doc_or(r.top1_dominant_doc_before, "<none>"),
                                   util::format_fixed(r.top1_dominant_rate_after, 3),
                                   doc_or(r.top1_dominant_doc_after, "<none>")));
  }
  return {};
}

}  // namespace kelvane::compare_runs
