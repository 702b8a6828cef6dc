/*
 * Turns one FixAdvice into the fix.json text and into a plain-text report, and render_fix joins
 * the two. The JSON is always built and handed to write_artifact under the name "fix.json". It is
 * then either printed as JSON or replaced on screen by the text report.
 */
#include "report/fix.h"

#include "report/text.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace kelvane::report {

std::string fix_artifact_to_json(const FixArtifact& artifact) {
  const FixAdvice& a = artifact.fix;
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, artifact.meta);
  w.key("fix");
  w.begin_object();
  w.member("issue", a.issue);
  w.member("likely_causes", a.likely_causes);
  w.member("first_fix", a.first_fix);
  w.member("rerun", a.rerun);
  w.member("avg_top1_similarity", a.avg_top1_similarity);
  w.member("low_similarity_queries", a.low_similarity_queries);
  w.member("no_match_queries", a.no_match_queries);
  w.member("expectation_failures", a.expectation_failures);
  // The key is written before the branch so that exactly one value follows it: the document id or
  // a JSON null.
  w.key("dominant_doc");
  if (a.dominant_doc) {
    w.value(*a.dominant_doc);
  } else {
    w.null();
  }
  w.member("dominant_rate", a.dominant_rate);
  w.end_object();
  w.end_object();
  return w.take();
}

std::string fix_text(const FixAdvice& a) {
  std::string out = title_block("Retrieval Fix Advisor");
  out += "Issue: " + a.issue + "\n\n";
  out += "Likely causes:\n";
  for (const auto& cause : a.likely_causes) {
    out += "- " + cause + "\n";
  }
  out += "\n";
  out += "Try first: " + a.first_fix + "\n";
  out += "Then rerun: " + a.rerun + "\n\n";
  // The rate is a fraction, so 0.25 becomes 25 and prints as "25%" once formatted with no
  // decimals.
  const float percent = a.dominant_rate * 100.0f;
  out += "Signals: avg_top1 " + util::format_fixed(a.avg_top1_similarity, 3) + " | weak " +
         std::to_string(a.low_similarity_queries) + " | no-match " +
         std::to_string(a.no_match_queries) + " | expectation fails " +
         std::to_string(a.expectation_failures) + " | dominant " + util::format_fixed(percent, 0) +
         "% " + a.dominant_doc.value_or("<none>") + "\n";
  return out;
}

Status render_fix(const FixAdvice& advice, const OutputOptions& output) {
  const FixArtifact artifact{.meta = {.command = "fix"}, .fix = advice};
  const std::string json = fix_artifact_to_json(artifact);
  // When the write fails, KV_TRY_STATUS returns that status and nothing is printed; when it
  // succeeds, the same JSON text is reused for --json.
  KV_TRY_STATUS(write_artifact(output.artifacts_dir, output.json_out, "fix.json", json));
  if (output.json) {
    return print_json(json);
  }
  return print_text(fix_text(advice));
}

}  // namespace kelvane::report
