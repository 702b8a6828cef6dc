#pragma once
// The records run hands to the command handlers: where output goes, the fail-on gates of
// readiness and simulate, and the gates of compare-runs.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvane {

// The report form of compare-runs: "summary" (the default) or "table".
enum class OutputFormat { Summary, Table };

struct OutputOptions {
  std::optional<std::filesystem::path> artifacts_dir;
  std::optional<std::filesystem::path> json_out;
  std::optional<std::filesystem::path> html_out;
  bool json = false;  // the subcommand's own --json flag
};

struct FailOnFlags {
  std::optional<std::uint64_t> fail_on_weak;
  std::optional<std::uint64_t> fail_on_no_match;
  std::optional<float> fail_on_dominant;  // within [0, 1] once run has checked it
};

struct CompareGates {
  bool fail_if_weak_increases = false;
  bool fail_if_no_match_increases = false;
  bool fail_if_similarity_drops = false;
  bool fail_if_regressed = false;
  std::optional<float> fail_if_top1_dominant_rate_exceeds;
  bool fail_if_top1_dominant_rate_increases = false;
  bool fail_if_query_count_mismatch = false;
};

}  // namespace kelvane
