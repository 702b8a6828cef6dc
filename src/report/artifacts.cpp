/*
 * Shared output steps of the report writers: the meta object that opens each JSON artifact, where
 * an artifact is written, and standard output. HTML pages use the same destination rule as JSON
 * and differ only in the explicit path and file name passed.
 */
#include "report/artifacts.h"

#include "util/files.h"

namespace kelvane::report {

void write_meta_member(util::JsonWriter& w, const ReportMeta& meta) {
  w.key("meta");
  w.begin_object();
  w.member("schema_version", meta.schema_version);
  w.member("tool_version", meta.tool_version);
  w.member("command", meta.command);
  w.end_object();
}

Status write_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                      const std::optional<std::filesystem::path>& explicit_out,
                      std::string_view file_name, std::string_view bytes) {
  // An explicit path takes precedence, and then the artifacts directory is neither created nor
  // used.
  if (explicit_out) {
    return util::write_file_creating_parents(*explicit_out, bytes);
  }
  if (artifacts_dir) {
    KV_TRY_STATUS(util::create_directories(*artifacts_dir));
    return util::write_file(*artifacts_dir / std::filesystem::path(std::string(file_name)), bytes);
  }
  // With neither destination set, nothing is written and success is returned.
  return {};
}

Status write_html_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                           const std::optional<std::filesystem::path>& html_out,
                           std::string_view page_name, std::string_view page) {
  return write_artifact(artifacts_dir, html_out, page_name, page);
}

Status print_text(std::string_view text) { return util::write_stdout(text); }

Status print_json(std::string_view json_text) {
  std::string out(json_text);
  out += '\n';
  return util::write_stdout(out);
}

}  // namespace kelvane::report
