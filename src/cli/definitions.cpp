// The definition tables of the command line: the global options, the subcommands with their
// arguments, defaults, aliases and help texts. The parser and the help screens both read them.

#include <algorithm>

#include "cli/cli.h"

namespace kelvane::cli {
namespace {

using VK = ValueKind;

// The argument order here is name, value name, kind, help and then id, while the ArgDef aggregate
// takes id first, then long_name, value_name, kind, required, default and help.
ArgDef option(std::string_view name, std::string_view value_name, ValueKind kind,
              std::string_view help, std::string_view id) {
  // Optional with no default, so the Cli field stays empty when the option is not given.
  return ArgDef{id, name, value_name, kind, false, std::nullopt, help};
}
// Marks the argument required; query_arg and the --queries options of simulate, fix and optimize
// use it.
ArgDef required_option(std::string_view name, std::string_view value_name, ValueKind kind,
                       std::string_view help, std::string_view id) {
  return ArgDef{id, name, value_name, kind, true, std::nullopt, help};
}
// Never required. The default is text, read through the same value kind as a typed value, e.g.
// '200,300,400,600' as a UIntList.
ArgDef defaulted_option(std::string_view name, std::string_view value_name, ValueKind kind,
                        std::string_view def, std::string_view help, std::string_view id) {
  return ArgDef{id, name, value_name, kind, false, def, help};
}
// The empty value_name and the Flag kind make arg_display show the bare '--name'.
ArgDef flag(std::string_view name, std::string_view help, std::string_view id) {
  return ArgDef{id, name, "", VK::Flag, false, std::nullopt, help};
}
// The empty long_name makes positional() true, and every positional built here is a required Path.
ArgDef positional(std::string_view id, std::string_view value_name, std::string_view help) {
  return ArgDef{id, "", value_name, VK::Path, true, std::nullopt, help};
}

// Help defaults to empty, as for simulate's path and --json, which have no help text.
ArgDef json_flag(std::string_view help = "") { return flag("json", help, "json"); }
ArgDef path_arg(std::string_view help = "") { return positional("path", "PATH", help); }
// Builds --query as a required Text option with no help line, shared by explain and compare-query.
ArgDef query_arg() { return required_option("query", "QUERY", VK::Text, "", "query"); }

std::vector<ArgDef> build_globals() {
  // Kept in Cli field order, from config first to fail_on_no_match last, and each id is the long
  // name with '-' turned into '_'. The last three are the flags that reject_fail_on_flags refuses
  // outside readiness and simulate.
  return {
      option("config", "CONFIG", VK::Path,
             "Optional config file (defaults to brenmoor.toml in CWD)", "config"),
      option("embedder", "EMBEDDER", VK::Text, "Override embedder provider: null | openai",
             "embedder"),
      option("cache-dir", "CACHE_DIR", VK::Path, "Override cache directory", "cache_dir"),
      option("low-sim-threshold", "LOW_SIM_THRESHOLD", VK::Float,
             "Override low similarity threshold (default from config)", "low_sim_threshold"),
      option("no-match-threshold", "NO_MATCH_THRESHOLD", VK::Float,
             "Override no-match threshold (default from config)", "no_match_threshold"),
      option("artifacts-dir", "ARTIFACTS_DIR", VK::Path,
             "Write JSON artifacts to this directory (e.g., artifacts/)", "artifacts_dir"),
      option("json-out", "JSON_OUT", VK::Path,
             "Write single JSON output to this file (overrides artifacts_dir for that run)",
             "json_out"),
      option("html-out", "HTML_OUT", VK::Path,
             "Write HTML report output to this file (supported by explain)", "html_out"),
      option("fail-on-dominant", "FAIL_ON_DOMINANT", VK::Float,
             "Fail if dominant document rate exceeds this value (0-1)", "fail_on_dominant"),
      option("fail-on-weak", "FAIL_ON_WEAK", VK::UInt,
             "Fail if weak (low similarity) queries exceed this count", "fail_on_weak"),
      option("fail-on-no-match", "FAIL_ON_NO_MATCH", VK::UInt,
             "Fail if no-match queries exceed this count", "fail_on_no_match"),
  };
}

std::vector<ArgDef> compare_runs_args() {
  // Two required positionals come first, then --format defaulting to summary, then the seven
  // --fail-if-* gates (six flags and one Float threshold), and --json last.
  return {
      positional("baseline", "BASELINE", "Baseline simulation JSON"),
      positional("improved", "IMPROVED", "Improved simulation JSON"),
      defaulted_option("format", "FORMAT", VK::Format, "summary", "Output format: summary or table",
                       "format"),
      flag("fail-if-weak-increases", "Exit non-zero if weak match count increases",
           "fail_if_weak_increases"),
      flag("fail-if-no-match-increases", "Exit non-zero if no-match count increases",
           "fail_if_no_match_increases"),
      flag("fail-if-similarity-drops", "Exit non-zero if average top-1 similarity decreases",
           "fail_if_similarity_drops"),
      flag("fail-if-regressed", "Exit non-zero if overall compare verdict is REGRESSED",
           "fail_if_regressed"),
      option("fail-if-top1-dominant-rate-exceeds", "FAIL_IF_TOP1_DOMINANT_RATE_EXCEEDS", VK::Float,
             "Exit non-zero if after-run top-1 dominant doc rate exceeds threshold (0-1)",
             "fail_if_top1_dominant_rate_exceeds"),
      flag("fail-if-top1-dominant-rate-increases",
           "Exit non-zero if after-run top-1 dominant doc rate increases vs baseline",
           "fail_if_top1_dominant_rate_increases"),
      flag("fail-if-query-count-mismatch", "Exit non-zero if baseline/improved query counts differ",
           "fail_if_query_count_mismatch"),
      json_flag("Output JSON diff instead of human table"),
  };
}

std::vector<CommandDef> build_subcommands() {
  // These help strings are shared by several entries below.
  const std::string_view docs_help = "Path to documents directory";
  const std::string_view query_file_help = "Query file (yaml/plain/structured text)";
  // Entries follow the Commands variant order, ten in all. Only simulate, explain and fix are
  // listed in the top help's command list, and compare-runs alone has aliases, 'compare' and
  // 'compare-sim'. Readiness and coverage take --queries as optional, while simulate, fix and
  // optimize require it. Self-test has no required argument, since both of its paths have
  // defaults.
  return {
      {"readiness",
       false,
       {},
       "Full retrieval readiness audit",
       {path_arg(docs_help),
        option("queries", "QUERIES", VK::Path,
               "Optional queries file (yaml or plain text) to include retrieval "
               "coverage/dominance",
               "queries"),
        json_flag("Output JSON instead of human report")}},
      {"simulate",
       true,
       {},
       "Simulate retrieval with a query set",
       {path_arg(),
        required_option("queries", "QUERIES", VK::Path, "Queries file (yaml/plain/structured text)",
                        "queries"),
        json_flag()}},
      {"explain", true, {}, "Explain why top docs ranked for one query", {path_arg(), query_arg()}},
      {"fix",
       true,
       {},
       "Suggest first retrieval fix to try from simulation signals",
       {path_arg(docs_help),
        required_option("queries", "QUERIES", VK::Path, query_file_help, "queries"), json_flag()}},
      {"chunks", false, {}, "Chunk size and coherence diagnostics", {path_arg(), json_flag()}},
      {"coverage",
       false,
       {},
       "Topic coverage/imbalance detection",
       {path_arg(),
        option("queries", "QUERIES", VK::Path, "Optional queries file for coverage evaluation",
               "queries"),
        json_flag()}},
      {"compare-query",
       false,
       {},
       "Compare near-match docs/chunks for a query",
       {path_arg(), query_arg()}},
      {"optimize",
       false,
       {},
       "Search chunking configs and suggest best retrieval metrics",
       {path_arg(docs_help),
        required_option("queries", "QUERIES", VK::Path, query_file_help, "queries"),
        defaulted_option("chunk-sizes", "CHUNK_SIZES", VK::UIntList, "200,300,400,600",
                         "Comma-separated chunk sizes to test", "chunk_sizes"),
        defaulted_option("chunk-overlaps", "CHUNK_OVERLAPS", VK::UIntList, "20,40,80",
                         "Comma-separated chunk overlaps to test", "chunk_overlaps"),
        defaulted_option("top-n", "TOP_N", VK::UInt, "5", "Show top N candidates in human output",
                         "top_n"),
        option("write-config", "WRITE_CONFIG", VK::Path,
               "Optional path to write best config snippet (.toml)", "write_config"),
        json_flag()}},
      {"compare-runs",
       false,
       {"compare", "compare-sim"},
       "Compare two simulation JSON reports (before/after)",
       compare_runs_args()},
      {"self-test",
       false,
       {},
       "Run built-in smoke checks on a corpus and query set",
       {defaulted_option("docs", "DOCS", VK::Path, "examples/docs", docs_help, "docs"),
        defaulted_option("queries", "QUERIES", VK::Path, "examples/queries_structured.txt",
                         "Path to structured query file", "queries"),
        json_flag("Output JSON report")}},
  };
}

}  // namespace

const std::vector<ArgDef>& global_options() {
  // A function-local static is built once, on the first call, and the returned reference stays
  // valid for the whole run; its string_views point at string literals, which live that long too.
  static const std::vector<ArgDef> table = build_globals();
  return table;
}

const std::vector<CommandDef>& subcommands() {
  // The subcommand table is built once in the same way, and find_subcommand returns pointers into
  // it.
  static const std::vector<CommandDef> table = build_subcommands();
  return table;
}

const CommandDef* find_subcommand(std::string_view name) {
  // A linear search in table order, on the name or any alias: 'compare' finds the compare-runs
  // entry.
  for (const auto& sub : subcommands()) {
    if (sub.name == name ||
        std::find(sub.aliases.begin(), sub.aliases.end(), name) != sub.aliases.end()) {
      // The pointer points into the static table, so it stays valid after the call.
      return &sub;
    }
  }
  // Null when no entry matches.
  return nullptr;
}

}  // namespace kelvane::cli
