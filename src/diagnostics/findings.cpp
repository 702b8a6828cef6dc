// Severity names, and the corpus checks that need no retrieval: required metadata and the share
// of chunks per topic.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "config.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/ordered_counts.h"
#include "util/format.h"

namespace kelvane::diagnostics {

// Returns the JSON form of a severity; all five enumerators are handled, so the "Info" after the
// switch is reached only by a value outside the enum.
std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::High:
      return "High";
    case Severity::Medium:
      return "Medium";
    case Severity::Low:
      return "Low";
    case Severity::Info:
      return "Info";
    case Severity::Fail:
      return "Fail";
  }
  return "Info";
}

// Returns the upper-case label for text reports, with the same "INFO" fallback for an out-of-range
// value.
std::string_view severity_label(Severity severity) {
  switch (severity) {
    case Severity::High:
      return "HIGH";
    case Severity::Medium:
      return "MEDIUM";
    case Severity::Low:
      return "LOW";
    case Severity::Info:
      return "INFO";
    case Severity::Fail:
      return "FAIL";
  }
  return "INFO";
}

// Gives at most one finding per required key, in config order. A document counts as lacking a key
// only when its metadata map has no entry for it.
std::vector<Finding> missing_metadata_findings(const loader::Corpus& corpus,
                                               const config::Config& config) {
  std::vector<Finding> findings;
  const auto& documents = corpus.documents;
  for (const auto& key : config.required_metadata) {
    const auto missing = static_cast<std::uint64_t>(
        std::count_if(documents.begin(), documents.end(),
                      [&](const loader::Document& d) { return d.metadata.count(key) == 0; }));
    if (missing == 0) {
      continue;
    }
    // More than half of the documents lacking the key is severe.
    const Severity severity = 2 * missing > documents.size() ? Severity::High : Severity::Low;
    // The half rule is strict: with 4 documents, 3 missing gives 6 > 4 and High, while exactly 2
    // missing gives 4 > 4, false, and Low.
    findings.push_back(
        {severity, "MISSING_METADATA", fmt::format("{} docs missing {}", missing, key), {}});
  }
  return findings;
}

// Each chunk counts toward its first heading, or toward "general" when it has none; OrderedCounts
// keeps topics in first-occurrence order.
std::vector<Finding> topic_coverage_findings(const loader::Corpus& corpus) {
  OrderedCounts topics;
  for (const auto& chunk : corpus.chunks) {
    topics.add(chunk.headings.empty() ? std::string_view("general")
                                      : std::string_view(chunk.headings.front()));
  }
  const std::uint64_t total = corpus.chunks.size();
  // The divisor of 1 only prevents division by zero: with no chunks there are no topics to report.
  const float divisor = total == 0 ? 1.0f : static_cast<float>(total);
  std::vector<Finding> findings;
  for (const auto& [topic, count] : topics.entries()) {
    const float share = static_cast<float>(count) / divisor;
    const std::string percent = util::format_fixed(share * 100.0f, 0);
    // With 10 chunks, a topic holding 5 has share 0.5 and is reported as dominant at "50%". With
    // 25 chunks, a topic holding 1 has share 0.04 and gets low coverage. Shares from 5% to 40%
    // give no finding.
    if (share > 0.4f) {
      findings.push_back({Severity::Medium,
                          "TOPIC_DOMINANCE",
                          fmt::format("{} topic dominates corpus ({}%)", topic, percent),
                          {}});
    } else if (share < 0.05f) {
      findings.push_back({Severity::Low,
                          "TOPIC_LOW_COVERAGE",
                          fmt::format("{} coverage very low ({}%)", topic, percent),
                          {}});
    }
  }
  return findings;
}

}  // namespace kelvane::diagnostics
