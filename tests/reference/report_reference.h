#pragma once
// The stored-report reader as it was first written, kept as a yardstick: the whole text parsed
// into a simdjson DOM, then the value rules walked over the DOM. The differential tests and the
// `report` fuzz target hold the streaming reader of compare_runs to it: the same records, the
// same float bits (up to the reference's double rounding), the same errors; where the reference
// refuses the text as JSON, the streaming reader refuses it too, unless the refusal is one the
// streaming reader lifts on purpose.

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "compare_runs/compare_runs.h"
#include "util/error.h"

namespace kelvane::reference {

struct ReferenceReport {
  Result<compare_runs::JsonReport> report = compare_runs::JsonReport{};
  // SUCCESS when the DOM parser took the text; otherwise why it refused it.
  simdjson::error_code json_error = simdjson::SUCCESS;
};

// The text parsed as the first reader did; a refusal by the DOM parser carries its message.
ReferenceReport parse_report_text(std::string_view text);

// The DOM parser's refusals of well-formed JSON that the streaming reader accepts: integers
// beyond 64 bits and numbers beyond a double's range, lone surrogate escapes, and nesting of
// 1,024 levels or more. simdjson gives the number and string codes to malformed numbers and
// escapes as well, so such a refusal tells nothing about the streaming reader's answer.
bool lifted_refusal(simdjson::error_code code);

// Empty when both records hold the same values, otherwise the first difference.
std::string compare_report_records(const compare_runs::JsonReport& want,
                                   const compare_runs::JsonReport& got);

// Parses `text` with both readers, the streaming one through a buffer of `buffer_size` bytes,
// and gives an empty text when they agree as described above, otherwise the difference.
std::string compare_report_readers(std::string_view text, std::size_t buffer_size);

}  // namespace kelvane::reference
