/*
 * Declares one entry point per subcommand, each taking inputs already resolved from the command
 * line and returning Status. All of them take OutputOptions, and most take the loaded
 * config::Config. The query-driven ones take a queries path that is either required or optional,
 * and fail-on thresholds reach only readiness and simulate. compare-runs alone works from two
 * saved reports, with a format and gates in place of a config.
 */
#pragma once
// The command handlers run dispatches to, one file each under src/commands/. A handler gathers
// (corpus, embedder, query run), calls the diagnostics, and hands records to its report writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "options.h"
#include "util/error.h"

namespace kelvane::commands {

using std::filesystem::path;

// Without queries, readiness works from the corpus alone.
Status cmd_readiness(const path& docs, const std::optional<path>& queries,
                     const config::Config& config, const OutputOptions& output,
                     const FailOnFlags& fail_on);
Status cmd_simulate(const path& docs, const path& queries, const config::Config& config,
                    const OutputOptions& output, const FailOnFlags& fail_on);
Status cmd_explain(const path& docs, const config::Config& config, const OutputOptions& output,
                   const std::string& query);
Status cmd_fix(const path& docs, const path& queries, const config::Config& config,
               const OutputOptions& output);
Status cmd_chunks(const path& docs, const config::Config& config, const OutputOptions& output);
Status cmd_coverage(const path& docs, const std::optional<path>& queries,
                    const config::Config& config, const OutputOptions& output);
Status cmd_compare_query(const path& docs, const config::Config& config,
                         const OutputOptions& output, const std::string& query);
Status cmd_optimize(const OptimizeArgs& args, const config::Config& config,
                    const OutputOptions& output);
// The only handler with no config: both inputs are saved reports.
Status cmd_compare_runs(const path& baseline, const path& improved, OutputFormat format,
                        const CompareGates& gates, const OutputOptions& output);
Status cmd_self_test(const path& docs, const path& queries, const config::Config& config,
                     const OutputOptions& output);

}  // namespace kelvane::commands
