#pragma once
// What every report writer shares: the meta block that opens each JSON artifact, the destination
// rules of JSON artifacts and HTML pages, and standard output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_writer.h"

namespace kelvane::report {

struct ReportMeta {
  std::string schema_version = "1";
  std::string tool_version = "0.1.1";
  std::string command;
};

// Writes `"meta": {...}` as the next member of the current object.
void write_meta_member(util::JsonWriter& w, const ReportMeta& meta);

// The destination rule: `explicit_out` when set (parents created), else `artifacts_dir` joined
// with `file_name` (directory created), else nothing. Errors are the file-system errors,
// without context.
Status write_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                      const std::optional<std::filesystem::path>& explicit_out,
                      std::string_view file_name, std::string_view bytes);

// A JSON artifact goes by --json-out / --artifacts-dir; an HTML page by --html-out /
// --artifacts-dir.
Status write_html_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                           const std::optional<std::filesystem::path>& html_out,
                           std::string_view page_name, std::string_view page);

// Prints the text on standard output; JSON printed this way gets one line feed after it.
Status print_text(std::string_view text);
Status print_json(std::string_view json_text);

}  // namespace kelvane::report
