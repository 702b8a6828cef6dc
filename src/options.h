#pragma once
// The records the parser fills and run hands to the command handlers: where output goes, the
// fail-on gates of readiness and simulate, the gates of compare-runs and the optimize arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelvane {

// The report form of compare-runs: "summary" (the default) or "table".
enum class OutputFormat { Summary, Table };

struct OutputOptions {
  std::optional<std::filesystem::path> artifacts_dir;
  std::optional<std::filesystem::path> json_out;
  std::optional<std::filesystem::path> html_out;
  bool json = false;  // the subcommand's own --json flag
  bool operator==(const OutputOptions&) const = default;
};

struct FailOnFlags {
  std::optional<std::uint64_t> fail_on_weak;
  std::optional<std::uint64_t> fail_on_no_match;
  std::optional<float> fail_on_dominant;  // within [0, 1] once run has checked it
  bool operator==(const FailOnFlags&) const = default;
};

struct CompareGates {
  bool fail_if_weak_increases = false;
  bool fail_if_no_match_increases = false;
  bool fail_if_similarity_drops = false;
  bool fail_if_regressed = false;
  std::optional<float> fail_if_top1_dominant_rate_exceeds;
  bool fail_if_top1_dominant_rate_increases = false;
  bool fail_if_query_count_mismatch = false;
  bool operator==(const CompareGates&) const = default;
};

struct OptimizeArgs {
  std::filesystem::path docs;
  std::filesystem::path queries;
  std::vector<std::uint64_t> chunk_sizes;
  std::vector<std::uint64_t> chunk_overlaps;
  std::uint64_t top_n = 5;
  std::optional<std::filesystem::path> write_config;
  bool operator==(const OptimizeArgs&) const = default;
};

}  // namespace kelvane
