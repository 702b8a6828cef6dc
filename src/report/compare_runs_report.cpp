/*
 * Turns a compare-runs comparison into its outputs: a JSON artifact with the meta object followed
 * by the comparison's fields, a summary text report and a fixed-column table report.
 * render_compare_runs builds the JSON once and writes it to the chosen destination first. Only
 * then does it print either that JSON or one of the two text forms, so a failed write leaves
 * standard output untouched.
 */
#include "report/compare_runs_report.h"

#include <fmt/format.h>

#include "util/format.h"
#include "util/json_writer.h"

namespace kelvane::report {
namespace {

using compare_runs::CompareRunsReport;
using compare_runs::DocDelta;

// Absent text is written as JSON null, so the key is present in every artifact whichever way the
// optional falls.
void optional_text_member(util::JsonWriter& w, std::string_view key,
                          const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.value(*text);
  } else {
    w.null();
  }
}

void doc_rows_member(util::JsonWriter& w, const std::vector<DocDelta>& rows) {
  w.key("top1_docs");
  w.begin_array();
  for (const DocDelta& row : rows) {
    w.begin_object();
    w.member("doc_id", row.doc_id);
    w.member("before", row.before);
    w.member("after", row.after);
    w.member("delta", row.delta);
    w.end_object();
  }
  w.end_array();
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

std::string doc_or_none(const std::optional<std::string>& doc) {
  return doc ? *doc : std::string("<none>");
}

// Expects a fraction: 0.25 becomes 25.0 and prints as 25, with no decimals, and callers add the
// percent sign.
std::string percent(float rate) { return util::format_fixed(rate * 100.0f, 0); }

// The label is padded to 27 columns, before is right-aligned in 6 and after in 5. The delta comes
// from compare_runs::count_delta because subtracting the unsigned counts directly would wrap when
// after is smaller.
std::string count_metric_line(std::string_view label, std::uint64_t before, std::uint64_t after) {
  return fmt::format("{}{}   {}   {}\n", util::pad_right(label, 27),
                     util::pad_left(std::to_string(before), 6),
                     util::pad_left(std::to_string(after), 5),
                     util::format_signed(compare_runs::count_delta(before, after)));
}

// Floats get three decimals with no padding, and the delta is after minus before, printed with its
// sign.
std::string float_metric_line(std::string_view label, float before, float after) {
  return fmt::format("{}{}   {}   {}\n", util::pad_right(label, 27), util::format_fixed(before, 3),
                     util::format_fixed(after, 3), util::format_signed_fixed(after - before, 3));
}

}  // namespace

// The artifact keeps a reference to report, so it must not outlive it; render_compare_runs uses it
// within one expression.
CompareRunsArtifact make_compare_runs_artifact(const CompareRunsReport& report) {
  ReportMeta meta;
  meta.command = "compare-runs";
  return CompareRunsArtifact{std::move(meta), report};
}

// Key order follows these calls: meta first, then the comparison's fields in the same object
// rather than nested under a key.
std::string compare_runs_json(const CompareRunsArtifact& artifact) {
  const CompareRunsReport& r = artifact.report;
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, artifact.meta);
  w.member("queries_before", r.queries_before);
  w.member("queries_after", r.queries_after);
  w.member("query_count_mismatch", r.query_count_mismatch);
  w.member("avg_top1_similarity_before", r.avg_top1_similarity_before);
  w.member("avg_top1_similarity_after", r.avg_top1_similarity_after);
  w.member("weak_before", r.weak_before);
  w.member("weak_after", r.weak_after);
  w.member("no_match_before", r.no_match_before);
  w.member("no_match_after", r.no_match_after);
  optional_text_member(w, "top1_dominant_doc_before", r.top1_dominant_doc_before);
  w.member("top1_dominant_rate_before", r.top1_dominant_rate_before);
  optional_text_member(w, "top1_dominant_doc_after", r.top1_dominant_doc_after);
  w.member("top1_dominant_rate_after", r.top1_dominant_rate_after);
  doc_rows_member(w, r.top1_docs);
  w.member("verdict", r.verdict);
  w.member("improved_metrics", r.improved_metrics);
  w.member("regressed_metrics", r.regressed_metrics);
  w.end_object();
  return w.take();
}

std::string compare_runs_summary_text(const CompareRunsReport& r) {
  std::string out = "Retrieval comparison\n" + util::repeat('=', 20) + "\n\n";
  out += fmt::format("Verdict: {}\n", r.verdict);
  out += fmt::format("Queries: before {} | after {}\n", r.queries_before, r.queries_after);
  // The warning line appears only when the two runs had different query counts.
  if (r.query_count_mismatch) {
    out += fmt::format(
        "WARNING: query count mismatch; comparisons may be misleading (before {} vs after {})\n",
        r.queries_before, r.queries_after);
  }
  out += fmt::format("Avg top-1 similarity: before {} | after {}\n",
                     util::format_fixed(r.avg_top1_similarity_before, 3),
                     util::format_fixed(r.avg_top1_similarity_after, 3));
  out += fmt::format("Weak matches: before {} | after {}\n", r.weak_before, r.weak_after);
  out += fmt::format("No matches: before {} | after {}\n", r.no_match_before, r.no_match_after);
  out += fmt::format("Top-1 dominant: before {} ({}%) | after {} ({}%)\n",
                     doc_or_none(r.top1_dominant_doc_before), percent(r.top1_dominant_rate_before),
                     doc_or_none(r.top1_dominant_doc_after), percent(r.top1_dominant_rate_after));
  // An empty metric list produces no line at all rather than an empty label.
  if (!r.improved_metrics.empty()) {
    out += fmt::format("Improved metrics: {}\n", joined(r.improved_metrics));
  }
  if (!r.regressed_metrics.empty()) {
    out += fmt::format("Regressed metrics: {}\n", joined(r.regressed_metrics));
  }
  out += "\nTop-1 documents (counts):\n";
  // Each row shows the before and after counts and the delta carried in the row, which is not
  // recomputed here.
  for (const DocDelta& row : r.top1_docs) {
    out +=
        fmt::format("- {}: {} -> {} (\u0394 {})\n", row.doc_id, row.before, row.after, row.delta);
  }
  return out;
}

std::string compare_runs_table_text(const CompareRunsReport& r) {
  std::string out = fmt::format("Verdict: {}\n", r.verdict);
  if (r.query_count_mismatch) {
    out += fmt::format("WARNING: query count mismatch (before {} vs after {})\n", r.queries_before,
                       r.queries_after);
  }
  // "Metric" plus 21 spaces is 27 columns, matching the label padding of the metric lines below.
  out += "Metric" + std::string(21, ' ') + "Before   After   Delta\n";
  out += util::repeat('-', 49) + "\n";
  out += float_metric_line("Avg top-1 similarity", r.avg_top1_similarity_before,
                           r.avg_top1_similarity_after);
  out += count_metric_line("Weak matches", r.weak_before, r.weak_after);
  out += count_metric_line("No matches", r.no_match_before, r.no_match_after);
  out += float_metric_line("Top-1 dominant rate", r.top1_dominant_rate_before,
                           r.top1_dominant_rate_after);
  out += "\nTop-1 document deltas:\n";
  for (const DocDelta& row : r.top1_docs) {
    // Document ids are padded to 24 columns, before is right-aligned in 6 and after left-aligned
    // in 6, followed by the row's own delta with its sign.
    out +=
        fmt::format("{} {} -> {} ({})\n", util::pad_right(row.doc_id, 24),
                    util::pad_left(std::to_string(row.before), 6),
                    util::pad_right(std::to_string(row.after), 6), util::format_signed(row.delta));
  }
  return out;
}

Status render_compare_runs(const CompareRunsReport& report, OutputFormat format,
                           const OutputOptions& output) {
  // The same JSON text is written and, with --json, printed, so the file and the screen match.
  const std::string json = compare_runs_json(make_compare_runs_artifact(report));
  KV_TRY_STATUS(write_artifact(output.artifacts_dir, output.json_out, "compare_runs.json", json));
  if (output.json) {
    return print_json(json);
  }
  // Any format other than Table gives the summary report.
  return print_text(format == OutputFormat::Table ? compare_runs_table_text(report)
                                                  : compare_runs_summary_text(report));
}

}  // namespace kelvane::report
