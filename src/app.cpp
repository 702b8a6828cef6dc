// The start-up sequence of every run and the dispatch to one command handler.

#include "app.h"

#include "cli/cli.h"
#include "commands/commands.h"
#include "config.h"
#include "util/files.h"
#include "util/format.h"

namespace kelvane {
namespace {

// Steps 2 to 6: the file, the --embedder override, the path and threshold overrides, and the
// second validation that checks the overridden values together with the rest.
Result<config::Config> effective_config(const cli::Cli& cli) {
  KV_TRY(config::Config config, config::Config::load(cli.config));
  if (auto s = config::apply_embedder_override(config, cli.embedder); !s) {
    return fail(std::move(s.error()));
  }
  if (cli.cache_dir) {
    config.cache_dir = *cli.cache_dir;
  }
  if (cli.low_sim_threshold) {
    config.low_sim_threshold = *cli.low_sim_threshold;
  }
  if (cli.no_match_threshold) {
    config.no_match_threshold = *cli.no_match_threshold;
  }
  if (auto s = config::Config::validate(config); !s) {
    return fail(std::move(s.error()));
  }
  return config;
}

Status check_fail_on_dominant(const std::optional<float>& value) {
  if (value && !(*value >= 0.0f && *value <= 1.0f)) {
    return fail("fail_on_dominant must be in [0, 1], got " + util::format_float(*value));
  }
  return {};
}

CompareGates compare_gates(const cli::CompareRuns& c) {
  return CompareGates{c.fail_if_weak_increases,
                      c.fail_if_no_match_increases,
                      c.fail_if_similarity_drops,
                      c.fail_if_regressed,
                      c.fail_if_top1_dominant_rate_exceeds,
                      c.fail_if_top1_dominant_rate_increases,
                      c.fail_if_query_count_mismatch};
}

// The handler call of every subcommand but the two gated ones, after the guard.
struct Dispatcher {
  const config::Config& config;
  OutputOptions output;
  const FailOnFlags& fail_on;

  // Refuses any --fail-on-* flag for `name`, then makes the handler call.
  template <typename Call>
  Status guarded(const char* name, Call&& call) {
    if (auto s = reject_fail_on_flags(name, fail_on); !s) {
      return s;
    }
    return call();
  }

  Status operator()(const cli::Readiness& c) {
    output.json = c.json;
    return commands::cmd_readiness(c.path, c.queries, config, output, fail_on);
  }
  Status operator()(const cli::Simulate& c) {
    output.json = c.json;
    return commands::cmd_simulate(c.path, c.queries, config, output, fail_on);
  }
  Status operator()(const cli::Explain& c) {
    return guarded("explain",
                   [&] { return commands::cmd_explain(c.path, config, output, c.query); });
  }
  Status operator()(const cli::Fix& c) {
    return guarded("fix", [&] {
      output.json = c.json;
      return commands::cmd_fix(c.path, c.queries, config, output);
    });
  }
  Status operator()(const cli::Chunks& c) {
    return guarded("chunks", [&] {
      output.json = c.json;
      return commands::cmd_chunks(c.path, config, output);
    });
  }
  Status operator()(const cli::Coverage& c) {
    return guarded("coverage", [&] {
      output.json = c.json;
      return commands::cmd_coverage(c.path, c.queries, config, output);
    });
  }
  Status operator()(const cli::CompareQuery& c) {
    return guarded("compare-query",
                   [&] { return commands::cmd_compare_query(c.path, config, output, c.query); });
  }
  Status operator()(const cli::Optimize& c) {
    return guarded("optimize", [&] {
      output.json = c.json;
      commands::OptimizeArgs args{c.path,           c.queries, c.chunk_sizes,
                                  c.chunk_overlaps, c.top_n,   c.write_config};
      return commands::cmd_optimize(args, config, output);
    });
  }
  Status operator()(const cli::CompareRuns& c) {
    return guarded("compare-runs", [&] {
      output.json = c.json;
      return commands::cmd_compare_runs(c.baseline, c.improved, c.format, compare_gates(c), output);
    });
  }
  Status operator()(const cli::SelfTest& c) {
    return guarded("self-test", [&] {
      output.json = c.json;
      return commands::cmd_self_test(c.docs, c.queries, config, output);
    });
  }
};

}  // namespace

Status run(int argc, char** argv) {
  cli::Cli cli = cli::Cli::parse(argc, argv);
  KV_TRY(config::Config config, effective_config(cli));
  if (auto s = check_fail_on_dominant(cli.fail_on_dominant); !s) {
    return s;
  }
  if (cli.artifacts_dir) {
    if (auto s = util::create_directories(*cli.artifacts_dir); !s) {
      return s;
    }
  }
  OutputOptions output{cli.artifacts_dir, cli.json_out, cli.html_out, false};
  FailOnFlags fail_on{cli.fail_on_weak, cli.fail_on_no_match, cli.fail_on_dominant};
  return std::visit(Dispatcher{config, output, fail_on}, cli.command);
}

int run_with_exit_code(int argc, char** argv) {
  auto status = run(argc, argv);
  if (status) {
    return 0;
  }
  util::write_stderr("Error: " + status.error().message() + "\n");
  return status.error().exit_code().value_or(1);
}

Status reject_fail_on_flags(const char* command, const FailOnFlags& flags) {
  if (flags.fail_on_weak || flags.fail_on_no_match || flags.fail_on_dominant) {
    return fail("--fail-on-* flags are supported only for readiness/simulate (not " +
                std::string(command) + ")");
  }
  return {};
}

}  // namespace kelvane
