/*
 * Serialises a SelfTestReport to self_test.json and to a short text report. render_self_test
 * writes the JSON through write_artifact, then prints either that JSON or the text.
 */
#include "report/self_test.h"

#include "util/format.h"
#include "util/json_writer.h"

namespace kelvane::report {

std::string self_test_to_json(const SelfTestReport& report) {
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, report.meta);
  // ok is written as stored; it is not derived from the checks here.
  w.member("ok", report.ok);
  w.member("documents", report.documents);
  w.member("chunks", report.chunks);
  w.member("queries", report.queries);
  w.key("checks");
  w.begin_array();
  // Checks keep their vector order in both the JSON and the text.
  for (const auto& check : report.checks) {
    w.begin_object();
    w.member("name", check.name);
    w.member("pass", check.pass);
    w.member("detail", check.detail);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string self_test_text(const SelfTestReport& report) {
  // No empty line after the rule: this title is not the shared title block.
  std::string out = "Self-test\n" + util::repeat('=', 9) + "\n";
  out += "Documents: " + std::to_string(report.documents) +
         " | Chunks: " + std::to_string(report.chunks) +
         " | Queries: " + std::to_string(report.queries) + "\n";
  // The text has no overall ok line, so only the per-check PASS and FAIL lines show the outcome.
  for (const auto& check : report.checks) {
    out += std::string("- ") + (check.pass ? "PASS" : "FAIL") + ": " + check.name + " (" +
           check.detail + ")\n";
  }
  return out;
}

Status render_self_test(const SelfTestReport& report, const OutputOptions& output) {
  const std::string json = self_test_to_json(report);
  KV_TRY_STATUS(write_artifact(output.artifacts_dir, output.json_out, "self_test.json", json));
  if (output.json) {
    return print_json(json);
  }
  return print_text(self_test_text(report));
}

}  // namespace kelvane::report
