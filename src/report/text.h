#pragma once
// The pieces the text reports share: the title block, the Config line and the findings block.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "diagnostics/diagnostics.h"

namespace kelvane::report {

// The title, a line of "=" as long as the title (in characters), an empty line.
std::string title_block(std::string_view title);
// "Config: size {} overlap {} | top_k {} | thresholds low {:.2} no-match {:.2} | embedder {}"
// with a line feed; `label` replaces "Config" ("Chunk config" for readiness).
std::string config_line(const config::Config& config, std::string_view label = "Config");
// One "- {LABEL}: {message}" line per finding, or "No findings.".
std::string findings_block(std::span<const diagnostics::Finding> findings);

}  // namespace kelvane::report
