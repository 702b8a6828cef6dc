// The definition tables of the command line and the help screens generated from them.

#include <algorithm>

#include "cli/cli.h"
#include "util/format.h"
#include "util/text.h"

namespace kelvane::cli {
namespace {

using VK = ValueKind;

ArgDef option(std::string_view name, std::string_view value_name, ValueKind kind,
              std::string_view help, std::string_view id) {
  return ArgDef{id, name, value_name, kind, false, std::nullopt, help};
}
ArgDef required_option(std::string_view name, std::string_view value_name, ValueKind kind,
                       std::string_view help, std::string_view id) {
  return ArgDef{id, name, value_name, kind, true, std::nullopt, help};
}
ArgDef defaulted_option(std::string_view name, std::string_view value_name, ValueKind kind,
                        std::string_view def, std::string_view help, std::string_view id) {
  return ArgDef{id, name, value_name, kind, false, def, help};
}
ArgDef flag(std::string_view name, std::string_view help, std::string_view id) {
  return ArgDef{id, name, "", VK::Flag, false, std::nullopt, help};
}
ArgDef positional(std::string_view id, std::string_view value_name, std::string_view help) {
  return ArgDef{id, "", value_name, VK::Path, true, std::nullopt, help};
}

ArgDef json_flag(std::string_view help = "") { return flag("json", help, "json"); }
ArgDef path_arg(std::string_view help = "") { return positional("path", "PATH", help); }
ArgDef query_arg() { return required_option("query", "QUERY", VK::Text, "", "query"); }

std::vector<ArgDef> build_globals() {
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
  const std::string_view docs_help = "Path to documents directory";
  const std::string_view query_file_help = "Query file (yaml/plain/structured text)";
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

constexpr std::string_view k_help_about =
    "Print this message or the help of the given subcommand(s)";

constexpr std::size_t k_max_left_width = 48;

// One row of a help section: the left column and the description.
struct HelpRow {
  std::string left;
  std::string text;
};

std::string render_section(std::string_view title, const std::vector<HelpRow>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) {
    width = std::max(width, util::char_count(r.left));
  }
  std::string out = std::string(title) + ":\n";
  // A very wide left column would push every description far right: put them under it instead.
  bool next_line = width > k_max_left_width;
  for (const auto& r : rows) {
    if (r.text.empty()) {
      out += r.left + "\n";
    } else if (next_line) {
      out += r.left + "\n          " + r.text + "\n";
    } else {
      out += util::pad_right(r.left, width) + "  " + r.text + "\n";
    }
  }
  return out;
}

std::string option_description(const ArgDef& arg) {
  std::string text(arg.help);
  auto append = [&text](const std::string& part) { text += text.empty() ? part : " " + part; };
  if (arg.default_value) {
    append("[default: " + std::string(*arg.default_value) + "]");
  }
  if (arg.kind == ValueKind::Format) {
    std::string names;
    for (auto name : output_format::possible_value_names()) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    append("[possible values: " + names + "]");
  }
  return text;
}

HelpRow option_row(const ArgDef& arg) {
  return {"      " + arg_display(arg), option_description(arg)};
}

std::vector<HelpRow> help_flag_rows(bool with_version) {
  std::vector<HelpRow> rows = {{"  -h, --help", "Print help"}};
  if (with_version) {
    rows.push_back({"  -V, --version", "Print version"});
  }
  return rows;
}

std::string top_help(std::string_view program) {
  std::string out = std::string(ABOUT) + "\n\n" + usage_line(program, nullptr) + "\n\n";
  std::vector<HelpRow> commands;
  for (const auto& sub : subcommands()) {
    if (sub.listed) {
      commands.push_back({"  " + std::string(sub.name), std::string(sub.about)});
    }
  }
  commands.push_back({"  help", std::string(k_help_about)});
  out += render_section("Commands", commands) + "\n";
  std::vector<HelpRow> options;
  for (const auto& arg : global_options()) {
    options.push_back(option_row(arg));
  }
  for (auto& row : help_flag_rows(true)) {
    options.push_back(std::move(row));
  }
  return out + render_section("Options", options);
}

}  // namespace

const std::vector<ArgDef>& global_options() {
  static const std::vector<ArgDef> table = build_globals();
  return table;
}

const std::vector<CommandDef>& subcommands() {
  static const std::vector<CommandDef> table = build_subcommands();
  return table;
}

const CommandDef* find_subcommand(std::string_view name) {
  for (const auto& sub : subcommands()) {
    if (sub.name == name ||
        std::find(sub.aliases.begin(), sub.aliases.end(), name) != sub.aliases.end()) {
      return &sub;
    }
  }
  return nullptr;
}

std::string program_name(std::string_view argv0) {
  std::string file = std::filesystem::path(std::string(argv0)).filename().native();
  if (file.empty() || !util::is_valid_utf8(file)) {
    return std::string(PROGRAM_NAME);
  }
  return file;
}

std::string arg_display(const ArgDef& arg) {
  if (arg.positional()) {
    return "<" + std::string(arg.value_name) + ">";
  }
  std::string out = "--" + std::string(arg.long_name);
  if (arg.kind != ValueKind::Flag) {
    out += " <" + std::string(arg.value_name) + ">";
  }
  return out;
}

std::string usage_line(std::string_view program, const CommandDef* sub) {
  std::string out = "Usage: " + std::string(program);
  if (sub == nullptr) {
    return out + " [OPTIONS] <COMMAND>";
  }
  out += " " + std::string(sub->name) + " [OPTIONS]";
  for (const auto& arg : sub->args) {
    if (arg.required && !arg.positional()) {
      out += " " + arg_display(arg);
    }
  }
  for (const auto& arg : sub->args) {
    if (arg.positional()) {
      out += " " + arg_display(arg);
    }
  }
  return out;
}

std::string help_text(std::string_view program, const CommandDef* sub) {
  if (sub == nullptr) {
    return top_help(program);
  }
  std::string out = std::string(sub->about) + "\n\n" + usage_line(program, sub) + "\n\n";
  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const auto& arg : sub->args) {
    if (arg.positional()) {
      positionals.push_back({"  " + arg_display(arg), std::string(arg.help)});
    } else {
      options.push_back(option_row(arg));
    }
  }
  for (const auto& arg : global_options()) {
    options.push_back(option_row(arg));
  }
  for (auto& row : help_flag_rows(false)) {
    options.push_back(std::move(row));
  }
  if (!positionals.empty()) {
    out += render_section("Arguments", positionals) + "\n";
  }
  return out + render_section("Options", options);
}

std::string help_subcommand_text(std::string_view program) {
  return std::string(k_help_about) + "\n\nUsage: " + std::string(program) + " help [COMMAND]\n\n" +
         render_section("Arguments", {{"  [COMMAND]", "Print help for the subcommand"}});
}

}  // namespace kelvane::cli
