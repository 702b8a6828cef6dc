/*
 * Serialises an OptimizeReport to optimize.json and renders it as a text report. The JSON carries
 * every candidate, plus the best one or null, through write_candidate. The text shows the counts,
 * two lines for the best candidate and a table of the first top_n stored candidates built by
 * table_row. render_optimize always builds the JSON, passes it to write_artifact, and then prints
 * either that JSON or the text.
 */
#include "report/optimize.h"

#include <algorithm>

#include "report/text.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace kelvane::report {
namespace {

// The same key order is used for the candidates array and for best, so the best entry reads like
// any other candidate.
void write_candidate(util::JsonWriter& w, const OptimizeCandidate& c) {
  w.begin_object();
  w.member("chunk_size", c.chunk_size);
  w.member("chunk_overlap", c.chunk_overlap);
  w.member("score", c.score);
  w.member("avg_top1_similarity", c.avg_top1_similarity);
  w.member("low_similarity_queries", c.low_similarity_queries);
  w.member("no_match_queries", c.no_match_queries);
  w.member("expectation_failures", c.expectation_failures);
  w.member("dominant_rate", c.dominant_rate);
  w.member("documents", c.documents);
  w.member("chunks", c.chunks);
  w.member("large_chunks", c.large_chunks);
  w.member("small_chunks", c.small_chunks);
  w.end_object();
}

// Shared by the best lines and the table; a rate of 0.5 gives "50".
std::string dominant_percent(const OptimizeCandidate& c) {
  return util::format_fixed(c.dominant_rate * 100.0f, 0);
}

std::string best_lines(const OptimizeCandidate& best) {
  std::string out = "Best: chunk_size=" + std::to_string(best.chunk_size) +
                    " overlap=" + std::to_string(best.chunk_overlap) +
                    " score=" + util::format_fixed(best.score, 2) + "\n";
  out += "  avg_top1_similarity " + util::format_fixed(best.avg_top1_similarity, 3) + " | weak " +
         std::to_string(best.low_similarity_queries) + " | no-match " +
         std::to_string(best.no_match_queries) + " | expectation fails " +
         std::to_string(best.expectation_failures) + " | dominant " + dominant_percent(best) +
         "%\n";
  return out;
}

// "{:<5} {:<7} {:<6.2} {:<6.3} {:<5} {:<5} {:<9} {:<5.0}"; the last field keeps its padding.
std::string table_row(const OptimizeCandidate& c) {
  const std::string fields[] = {
      util::pad_right(std::to_string(c.chunk_size), 5),
      util::pad_right(std::to_string(c.chunk_overlap), 7),
      util::pad_right(util::format_fixed(c.score, 2), 6),
      util::pad_right(util::format_fixed(c.avg_top1_similarity, 3), 6),
      util::pad_right(std::to_string(c.low_similarity_queries), 5),
      util::pad_right(std::to_string(c.no_match_queries), 5),
      util::pad_right(std::to_string(c.expectation_failures), 9),
      util::pad_right(dominant_percent(c), 5),
  };
  // Fields are joined by one space with none before the first, and each keeps its padding, so a
  // row can end in spaces before its line feed.
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) {
      out += ' ';
    }
    out += field;
  }
  return out + "\n";
}

}  // namespace

std::string optimize_artifact_to_json(const OptimizeArtifact& artifact) {
  const OptimizeReport& r = artifact.optimize;
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, artifact.meta);
  w.key("optimize");
  w.begin_object();
  w.member("queries_file", r.queries_file);
  w.member("considered", r.considered);
  w.member("skipped", r.skipped);
  w.member("top_n", r.top_n);
  w.key("candidates");
  w.begin_array();
  for (const auto& c : r.candidates) {
    write_candidate(w, c);
  }
  w.end_array();
  w.key("best");
  if (r.best) {
    write_candidate(w, *r.best);
  } else {
    w.null();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::string optimize_text(const OptimizeReport& report) {
  std::string out = title_block("Chunking Optimization");
  out += "Queries file: " + report.queries_file + "\n";
  out += "Candidates: considered " + std::to_string(report.considered) + " | skipped " +
         std::to_string(report.skipped) + "\n";
  // Without a best candidate the report stops after the counts, and no table is printed even when
  // candidates exist.
  if (!report.best) {
    return out + "No valid candidates.\n";
  }
  out += best_lines(*report.best);
  out += "\n";
  // The row count is the smaller of the two values: 12 candidates with top_n 5 show 5 rows, and 3
  // candidates with top_n 5 show 3. With top_n 0 the heading and column line print with no rows.
  // The cast cannot lose value because the result never exceeds the vector size.
  const std::size_t shown =
      static_cast<std::size_t>(std::min<std::uint64_t>(report.candidates.size(), report.top_n));
  out += "Top " + std::to_string(shown) + " candidates:\n";
  out += "size  overlap  score   sim    weak  none  exp_fail  dom%\n";
  // Rows appear in stored order; nothing here sorts them by score.
  for (std::size_t i = 0; i < shown; ++i) {
    out += table_row(report.candidates[i]);
  }
  return out;
}

Status render_optimize(const OptimizeReport& report, const OutputOptions& output) {
  const OptimizeArtifact artifact{.meta = {.command = "optimize"}, .optimize = report};
  const std::string json = optimize_artifact_to_json(artifact);
  KV_TRY_STATUS(write_artifact(output.artifacts_dir, output.json_out, "optimize.json", json));
  if (output.json) {
    return print_json(json);
  }
  return print_text(optimize_text(report));
}

}  // namespace kelvane::report
