/*
 * Builds the text fragments that the reports share: a title underlined to its width, one line of
 * chunking, ranking and threshold settings, and a list of findings. Each piece comes back as a
 * finished string that ends in a line feed, ready for the caller to append in order.
 */
#include "report/text.h"

#include "util/format.h"

namespace kelvane::report {

std::string title_block(std::string_view title) {
  std::string out(title);
  out += '\n';
  // Counts characters, not bytes, so a title with multi-byte characters still gets a rule of the
  // same width.
  out += util::repeat('=', util::char_count(title));
  out += "\n\n";
  return out;
}

std::string config_line(const config::Config& config, std::string_view label) {
  std::string out(label);
  out += ": size " + std::to_string(config.chunk_size) + " overlap " +
         std::to_string(config.chunk_overlap) + " | top_k " + std::to_string(config.top_k) +
         " | thresholds low " + util::format_fixed(config.low_sim_threshold, 2) + " no-match " +
         util::format_fixed(config.no_match_threshold, 2) + " | embedder " +
         config.embedder.debug_text() + "\n";
  return out;
}

std::string findings_block(std::span<const diagnostics::Finding> findings) {
  // An empty list still yields a line, so the findings section is never blank.
  if (findings.empty()) {
    return "No findings.\n";
  }
  std::string out;
  for (const auto& f : findings) {
    out += "- ";
    out += diagnostics::severity_label(f.severity);
    out += ": " + f.message + "\n";
  }
  return out;
}

}  // namespace kelvane::report
