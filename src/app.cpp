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
  // Loads the file named by --config, which is absent when not given; a load error returns before
  // any override is looked at.
  KV_TRY(config::Config config, config::Config::load(cli.config));
  // The embedder override is applied first, and every override lands before the validation below,
  // so each one is checked together with the rest.
  KV_TRY_STATUS(config::apply_embedder_override(config, cli.embedder));
  if (cli.cache_dir) {
    config.cache_dir = *cli.cache_dir;
  }
  if (cli.low_sim_threshold) {
    config.low_sim_threshold = *cli.low_sim_threshold;
  }
  if (cli.no_match_threshold) {
    config.no_match_threshold = *cli.no_match_threshold;
  }
  KV_TRY_STATUS(config::Config::validate(config));
  return config;
}

Status check_fail_on_dominant(const std::optional<float>& value) {
  // The negated range test also refuses NaN, since every comparison with NaN is false: 1.5 and NaN
  // fail, while 0, 0.5 and 1 pass, and an absent value passes.
  if (value && !(*value >= 0.0f && *value <= 1.0f)) {
    return fail("fail_on_dominant must be in [0, 1], got " + util::format_float(*value));
  }
  return {};
}

// The handler call of every subcommand but the two gated ones, after the guard.
struct Dispatcher {
  const config::Config& config;
  // Held by value, so a handler's setting of json changes only this copy and never cli.output.
  OutputOptions output;
  const FailOnFlags& fail_on;

  // Refuses any --fail-on-* flag for `name`, then makes the handler call.
  template <typename Call>
  Status guarded(const char* name, Call&& call) {
    // The refusal comes before the handler call, so a refused flag stops the command before any
    // work and before any change to output.json.
    KV_TRY_STATUS(reject_fail_on_flags(name, fail_on));
    return call();
  }

  // Readiness and simulate are the two gated commands: they skip guarded and receive the fail-on
  // flags themselves.
  Status operator()(const cli::Readiness& c) {
    output.json = c.json;
    return commands::cmd_readiness(c.path, c.queries, config, output, fail_on);
  }
  Status operator()(const cli::Simulate& c) {
    output.json = c.json;
    return commands::cmd_simulate(c.path, c.queries, config, output, fail_on);
  }
  Status operator()(const cli::Explain& c) {
    // Explain and compare-query never set json, so their output options keep json false as parsed.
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
      return commands::cmd_optimize(c.args, config, output);
    });
  }
  Status operator()(const cli::CompareRuns& c) {
    return guarded("compare-runs", [&] {
      output.json = c.json;
      return commands::cmd_compare_runs(c.baseline, c.improved, c.format, c.gates, output);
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
  // Every command, compare-runs included, needs a configuration that loads and validates before
  // anything else runs.
  KV_TRY(config::Config config, effective_config(cli));
  // This is checked for every command, so a command that refuses the flag reports an out-of-range
  // value first, e.g. fix with --fail-on-dominant 2.
  KV_TRY_STATUS(check_fail_on_dominant(cli.fail_on.fail_on_dominant));
  if (cli.output.artifacts_dir) {
    // The directory is made before dispatch, so it exists even when the handler then fails.
    KV_TRY_STATUS(util::create_directories(*cli.output.artifacts_dir));
  }
  // std::visit calls the operator() overload that matches the alternative held in cli.command.
  return std::visit(Dispatcher{config, cli.output, cli.fail_on}, cli.command);
}

int run_with_exit_code(int argc, char** argv) {
  auto status = run(argc, argv);
  if (status) {
    return 0;
  }
  util::write_stderr("Error: " + status.error().message() + "\n");
  // An error without its own exit code ends the process with 1.
  return status.error().exit_code().value_or(1);
}

Status reject_fail_on_flags(const char* command, const FailOnFlags& flags) {
  // Presence alone is enough to refuse: --fail-on-weak 0 is refused just like any other value.
  if (flags.fail_on_weak || flags.fail_on_no_match || flags.fail_on_dominant) {
    return fail("--fail-on-* flags are supported only for readiness/simulate (not " +
                std::string(command) + ")");
  }
  return {};
}

}  // namespace kelvane
