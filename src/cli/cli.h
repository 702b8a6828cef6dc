#pragma once
// The command line of kelvane: the option and subcommand tables (plain data), the parsed records
// Cli and Commands, and our own parser, which turns the process arguments into a Cli or ends the
// process with help, the version line or a usage error (exit 2).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "options.h"

namespace kelvane::cli {

using fs_path = std::filesystem::path;

// One variant per subcommand, fields in the order of its argument table.
struct Readiness {
  fs_path path;
  std::optional<fs_path> queries;
  bool json = false;
  bool operator==(const Readiness&) const = default;
};
struct Simulate {
  fs_path path;
  fs_path queries;
  bool json = false;
  bool operator==(const Simulate&) const = default;
};
struct Explain {
  fs_path path;
  std::string query;
  bool operator==(const Explain&) const = default;
};
struct Fix {
  fs_path path;
  fs_path queries;
  bool json = false;
  bool operator==(const Fix&) const = default;
};
struct Chunks {
  fs_path path;
  bool json = false;
  bool operator==(const Chunks&) const = default;
};
struct Coverage {
  fs_path path;
  std::optional<fs_path> queries;
  bool json = false;
  bool operator==(const Coverage&) const = default;
};
struct CompareQuery {
  fs_path path;
  std::string query;
  bool operator==(const CompareQuery&) const = default;
};
struct Optimize {
  OptimizeArgs args;  // path, queries, chunk sizes and overlaps, top n, write-config
  bool json = false;
  bool operator==(const Optimize&) const = default;
};
struct CompareRuns {
  fs_path baseline;
  fs_path improved;
  OutputFormat format = OutputFormat::Summary;
  CompareGates gates;  // the seven --fail-if-* options
  bool json = false;
  bool operator==(const CompareRuns&) const = default;
};
struct SelfTest {
  fs_path docs;
  fs_path queries;
  bool json = false;
  bool operator==(const SelfTest&) const = default;
};

// The chosen subcommand, alternatives in the order of the subcommand table.
using Commands = std::variant<Readiness, Simulate, Explain, Fix, Chunks, Coverage, CompareQuery,
                              Optimize, CompareRuns, SelfTest>;

// The parsed command line: the eleven global options (absent when not given), then the command.
// The output destinations and the fail-on gates come as the records the handlers take.
struct Cli {
  std::optional<fs_path> config;
  std::optional<std::string> embedder;
  std::optional<fs_path> cache_dir;
  std::optional<float> low_sim_threshold;
  std::optional<float> no_match_threshold;
  OutputOptions output;  // --artifacts-dir, --json-out, --html-out; json stays false here
  FailOnFlags fail_on;
  Commands command;

  // Parses the process arguments; prints help, the version line or a usage error and ends the
  // process (exit 0 or 2) when the arguments ask for that or are refused.
  static Cli parse(int argc, char** argv);
  bool operator==(const Cli&) const = default;
};

// How parsing ended without a Cli: the exit code and what goes to each stream.
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// The parser proper, without side effects: `args` holds the process arguments, argument 0 first.
tl::expected<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// The command-line names of OutputFormat.
namespace output_format {
// "summary", then "table".
const std::vector<std::string_view>& possible_value_names();
// The format named exactly by `arg`; otherwise the invalid-value message, which names the
// argument as typed (not-UTF-8 bytes replaced), the option `option` and the allowed names.
tl::expected<OutputFormat, std::string> parse_value(std::string_view arg, std::string_view option);
}  // namespace output_format

// Reading of single values, as the parser does it; the error is the reason shown to the user.
tl::expected<float, std::string> parse_f32(std::string_view text);
tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// ---- The definition tables ----

enum class ValueKind { Path, Text, Float, UInt, UIntList, Flag, Format };

// One argument: a positional (empty long_name) or a long option.
struct ArgDef {
  std::string_view id;
  std::string_view long_name;   // without the leading "--"; empty for a positional
  std::string_view value_name;  // empty for a flag
  ValueKind kind = ValueKind::Flag;
  bool required = false;
  std::optional<std::string_view> default_value;  // read as if typed when the argument is absent
  std::string_view help;
  bool positional() const { return long_name.empty(); }
};

struct CommandDef {
  std::string_view name;
  bool listed = false;  // listed in the command list of the top help
  std::vector<std::string_view> aliases;
  std::string_view about;
  std::vector<ArgDef> args;
};

inline constexpr std::string_view PROGRAM_NAME = "kelvane";
inline constexpr std::string_view VERSION = "0.1.1";
inline constexpr std::string_view ABOUT = "Kelvane: debug retrieval before you blame the model";

// The eleven global options, in Cli field order.
const std::vector<ArgDef>& global_options();
// The ten subcommands, in Commands order.
const std::vector<CommandDef>& subcommands();
// The subcommand called `name` or one of its aliases; null when there is none.
const CommandDef* find_subcommand(std::string_view name);

// The program name of usage lines: the file name of argument 0 when it is valid UTF-8 (and not
// empty), else "kelvane".
std::string program_name(std::string_view argv0);
// "Usage: ..." of the top command (`sub` null) or of a subcommand, without a line feed.
std::string usage_line(std::string_view program, const CommandDef* sub);
// The whole help screen of the top command (`sub` null) or of a subcommand.
std::string help_text(std::string_view program, const CommandDef* sub);
// The help screen of the parser's own help subcommand.
std::string help_subcommand_text(std::string_view program);
// How an argument is named in messages: "--name <VALUE>", "--name" or "<VALUE>".
std::string arg_display(const ArgDef& arg);

}  // namespace kelvane::cli
