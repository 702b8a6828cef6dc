// The command-line parser: reads the arguments left to right against the definition tables,
// converts every value as it is met, then checks the required arguments, fills the defaults and
// extracts the typed records.

#include <cstdlib>
#include <map>

#include "cli/cli.h"
#include "util/files.h"
#include "util/numbers.h"
#include "util/text.h"

namespace kelvane::cli {
namespace {

using Value = std::variant<fs_path, std::string, float, std::uint64_t, std::vector<std::uint64_t>,
                           bool, OutputFormat>;
// The values given at one command level, by argument id.
using Matches = std::map<std::string_view, Value, std::less<>>;

// utf8_lossy lets arguments that are not UTF-8 still appear in error messages.
std::string quote_arg(std::string_view raw) { return "'" + util::utf8_lossy(raw) + "'"; }

// Produces messages such as "invalid value 'x' for '--name <N>': reason".
std::string invalid_value(std::string_view raw, const ArgDef& arg, std::string_view reason) {
  return "invalid value " + quote_arg(raw) + " for '" + arg_display(arg) +
         "': " + std::string(reason);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal float syntax, checked in full before any conversion.
bool is_float_syntax(std::string_view s) {
  // The sign is stripped before the special words are checked, so "-inf" and "+NaN" pass; the
  // words match without regard to ASCII case.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  std::string lower = util::ascii_lower(s);
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    return true;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) {
    ++i;
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) {
      ++i;
      ++frac_digits;
    }
  }
  // At least one digit is required on either side of the point: "5." and ".5" pass, "." and ""
  // fail.
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  // An exponent must have digits: "1e" fails, "1e-3" passes.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) {
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) {
      return false;
    }
  }
  // Any leftover character fails the check, so "1.5x" and hex such as "0x1" (stopped at 'x') never
  // reach strtof.
  return i == s.size();
}

// Splits at every comma and parses each piece with parse_u64, so "100,200" gives {100, 200}. An
// empty piece, as in "1,,2" or "1,", fails with parse_u64's empty-string error, and the first
// failing piece ends the list.
Result<Value> convert_list(std::string_view raw) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = raw.find(',', start);
    auto piece = raw.substr(start, comma == std::string_view::npos ? raw.npos : comma - start);
    auto n = parse_u64(piece);
    if (!n) {
      return fail(n.error());
    }
    out.push_back(*n);
    if (comma == std::string_view::npos) {
      return Value(std::move(out));
    }
    start = comma + 1;
  }
}

// Converts one value of `arg` as typed; the error is the whole message.
tl::expected<Value, std::string> convert(const ArgDef& arg, std::string_view raw) {
  // Paths are handled before the UTF-8 check, so a path that is not UTF-8 is accepted; only an
  // empty path is rejected.
  if (arg.kind == ValueKind::Path) {
    if (raw.empty()) {
      return tl::unexpected(invalid_value(raw, arg, "a path must not be empty"));
    }
    return Value(fs_path(std::string(raw)));
  }
  // A format name that is not UTF-8 gets the invalid-value error listing the allowed names.
  if (arg.kind != ValueKind::Format && !util::is_valid_utf8(raw)) {
    return tl::unexpected(invalid_value(raw, arg, "invalid UTF-8 was detected"));
  }
  switch (arg.kind) {
    case ValueKind::Text:
      return Value(std::string(raw));
    case ValueKind::Float: {
      auto f = parse_f32(raw);
      return f ? tl::expected<Value, std::string>(Value(*f))
               : tl::unexpected(invalid_value(raw, arg, f.error()));
    }
    case ValueKind::UInt: {
      auto n = parse_u64(raw);
      return n ? tl::expected<Value, std::string>(Value(*n))
               : tl::unexpected(invalid_value(raw, arg, n.error()));
    }
    case ValueKind::UIntList: {
      auto list = convert_list(raw);
      return list ? tl::expected<Value, std::string>(std::move(*list))
                  : tl::unexpected(invalid_value(raw, arg, list.error().message()));
    }
    // The format error comes back whole from parse_value, already naming the option and the
    // allowed values, so it is not wrapped in invalid_value.
    case ValueKind::Format: {
      auto format = output_format::parse_value(raw, arg_display(arg));
      return format ? tl::expected<Value, std::string>(Value(*format))
                    : tl::unexpected(format.error());
    }
    // Any other kind yields true and ignores raw.
    default:
      return Value(true);
  }
}

// Exit code 2, nothing on standard output, and on standard error the message followed by the usage
// line of the level that failed.
ParseExit usage_exit(const std::string& program, const CommandDef* sub, const std::string& msg) {
  return ParseExit{2, "",
                   "error: " + msg + "\n\n" + usage_line(program, sub) +
                       "\n\nFor more information, try '--help'.\n"};
}

// A lone "-" is treated as positional. Anything from "-x" up, negative numbers included, is read
// as an option.
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

// The reading of one command level: its own arguments (subcommand only) and the globals.
class LevelParser {
 public:
  // The parser keeps a reference to args, so the vector must outlive it. A null sub means the top
  // level, which has only globals.
  LevelParser(const std::vector<std::string>& args, std::string program, const CommandDef* sub)
      : m_args(args), m_program(std::move(program)), m_sub(sub) {}

  Matches& own() { return m_own; }
  Matches& globals() { return m_globals; }
  ParseExit error(const std::string& msg) const { return usage_exit(m_program, m_sub, msg); }

  // Reads one option starting at args[i]; advances `i` past it and its value.
  tl::expected<void, ParseExit> read_option(std::size_t& i) {
    std::string_view arg = m_args[i];
    std::optional<std::string_view> attached;
    std::string_view name = arg;
    // The split is made at the first '=', so "--a=b=c" gives name "--a" and value "b=c".
    if (auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != arg.npos) {
      name = arg.substr(0, eq);
      attached = arg.substr(eq + 1);
    }
    auto [def, matches] = find_option(name);
    if (def == nullptr) {
      return tl::unexpected(error("unexpected argument " + quote_arg(arg) + " found" + tip(arg)));
    }
    // i moves past the option name before the value is read, so taking a separate value moves it
    // once more.
    ++i;
    if (def->kind == ValueKind::Flag) {
      if (attached) {
        return tl::unexpected(error("unexpected value " + quote_arg(*attached) + " for '" +
                                    arg_display(*def) + "' found; no more were expected"));
      }
      return store(*def, *matches, Value(true));
    }
    if (!attached) {
      // "--top-n -5" stops here, because "-5" looks like an option; value_tip then suggests
      // "--top-n=-5".
      if (i >= m_args.size() || looks_like_option(m_args[i])) {
        std::string_view next = i < m_args.size() ? std::string_view(m_args[i]) : "";
        return tl::unexpected(error("a value is required for '" + arg_display(*def) +
                                    "' but none was supplied" + value_tip(*def, next)));
      }
      attached = m_args[i++];
    }
    auto value = convert(*def, *attached);
    if (!value) {
      return tl::unexpected(error(value.error()));
    }
    return store(*def, *matches, std::move(*value));
  }

  // Takes a positional value for the next free positional slot of the subcommand.
  tl::expected<void, ParseExit> read_positional(std::string_view raw) {
    const ArgDef* slot = nullptr;
    if (m_sub != nullptr) {
      for (const auto& a : m_sub->args) {
        if (a.positional() && !m_own.count(a.id)) {
          slot = &a;
          break;
        }
      }
    }
    if (slot == nullptr) {
      return tl::unexpected(error("unexpected argument " + quote_arg(raw) + " found"));
    }
    auto value = convert(*slot, raw);
    if (!value) {
      return tl::unexpected(error(value.error()));
    }
    m_own.emplace(slot->id, std::move(*value));
    return {};
  }

  // After reading: every required argument present, then the defaults filled in.
  tl::expected<void, ParseExit> finish() {
    std::string missing;
    for (const auto& a : m_sub->args) {
      if (a.required && !m_own.count(a.id)) {
        missing += "\n  " + arg_display(a);
      }
    }
    if (!missing.empty()) {
      return tl::unexpected(error("the following required arguments were not provided:" + missing));
    }
    for (const auto& a : m_sub->args) {
      if (a.default_value && !m_own.count(a.id)) {
        auto value = convert(a, *a.default_value);
        m_own.emplace(a.id, std::move(*value));
      }
    }
    return {};
  }

 private:
  // Subcommand options are searched before the globals, so a subcommand option with the same long
  // name hides the global one. Only "--" names can match.
  std::pair<const ArgDef*, Matches*> find_option(std::string_view name) {
    if (name.substr(0, 2) != "--") {
      return {nullptr, nullptr};
    }
    name.remove_prefix(2);
    if (m_sub != nullptr) {
      for (const auto& a : m_sub->args) {
        if (!a.positional() && a.long_name == name) {
          return {&a, &m_own};
        }
      }
    }
    for (const auto& a : global_options()) {
      if (a.long_name == name) {
        return {&a, &m_globals};
      }
    }
    return {nullptr, nullptr};
  }

  // Repeating a UIntList option concatenates the lists: "--chunk-sizes 1,2 --chunk-sizes 3" gives
  // {1,2,3}. Repeating any other kind is an error.
  tl::expected<void, ParseExit> store(const ArgDef& def, Matches& matches, Value value) {
    auto it = matches.find(def.id);
    if (it == matches.end()) {
      matches.emplace(def.id, std::move(value));
      return {};
    }
    if (def.kind != ValueKind::UIntList) {
      return tl::unexpected(
          error("the argument '" + arg_display(def) + "' cannot be used multiple times"));
    }
    auto& list = std::get<std::vector<std::uint64_t>>(it->second);
    const auto& more = std::get<std::vector<std::uint64_t>>(value);
    list.insert(list.end(), more.begin(), more.end());
    return {};
  }

  // A single-dash argument that looks like a negative number was most likely meant as a value.
  static bool looks_negative(std::string_view arg) {
    // Matches "-5" and "-.5" but not "-x" or "-".
    return arg.size() >= 2 && arg[0] == '-' && (is_ascii_digit(arg[1]) || arg[1] == '.');
  }
  // Added to the unknown-argument error only when the argument looks like a negative number.
  static std::string tip(std::string_view arg) {
    if (!looks_negative(arg)) {
      return "";
    }
    std::string text = util::utf8_lossy(arg);
    return "\n\n  tip: attach it to its option with '=' (as in '--option=" + text +
           "'), or write '-- " + text + "' for a positional value";
  }
  static std::string value_tip(const ArgDef& def, std::string_view next) {
    if (!looks_negative(next)) {
      return "";
    }
    return "\n\n  tip: a value that begins with '-' must be attached with '=': '--" +
           std::string(def.long_name) + "=" + util::utf8_lossy(next) + "'";
  }

  const std::vector<std::string>& m_args;
  std::string m_program;
  const CommandDef* m_sub;
  // Values of the subcommand's own arguments, by id.
  Matches m_own;
  // Global options seen at this level; top-level and after-subcommand globals are kept in separate
  // parsers and merged by extract_cli.
  Matches m_globals;
};

// ---- Extraction of the typed records ----

template <typename T>
T take(const Matches& m, std::string_view id) {
  // The id must be present, because it is required or has a default; find's result is dereferenced
  // without a check.
  return std::get<T>(m.find(id)->second);
}
template <typename T>
std::optional<T> take_opt(const Matches& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end()) {
    return std::nullopt;
  }
  return std::get<T>(it->second);
}
// Flags are stored only as true, so presence alone is the answer.
bool take_flag(const Matches& m, std::string_view id) { return m.count(id) != 0; }

using List = std::vector<std::uint64_t>;

// format is read with take, so it relies on being present through a default or by being required.
CompareRuns extract_compare_runs(const Matches& m) {
  CompareRuns c;
  c.baseline = take<fs_path>(m, "baseline");
  c.improved = take<fs_path>(m, "improved");
  c.format = take<OutputFormat>(m, "format");
  CompareGates& g = c.gates;
  g.fail_if_weak_increases = take_flag(m, "fail_if_weak_increases");
  g.fail_if_no_match_increases = take_flag(m, "fail_if_no_match_increases");
  g.fail_if_similarity_drops = take_flag(m, "fail_if_similarity_drops");
  g.fail_if_regressed = take_flag(m, "fail_if_regressed");
  g.fail_if_top1_dominant_rate_exceeds = take_opt<float>(m, "fail_if_top1_dominant_rate_exceeds");
  g.fail_if_top1_dominant_rate_increases = take_flag(m, "fail_if_top1_dominant_rate_increases");
  g.fail_if_query_count_mismatch = take_flag(m, "fail_if_query_count_mismatch");
  c.json = take_flag(m, "json");
  return c;
}

// The names are matched one by one, and any name not listed here ends in SelfTest, which reads
// "docs" where the others read "path".
Commands extract_command(std::string_view name, const Matches& m) {
  auto path = [&m] { return take<fs_path>(m, "path"); };
  auto queries = [&m] { return take<fs_path>(m, "queries"); };
  bool json = take_flag(m, "json");
  if (name == "readiness") {
    return Readiness{path(), take_opt<fs_path>(m, "queries"), json};
  }
  if (name == "simulate") {
    return Simulate{path(), queries(), json};
  }
  if (name == "explain") {
    return Explain{path(), take<std::string>(m, "query")};
  }
  if (name == "fix") {
    return Fix{path(), queries(), json};
  }
  if (name == "chunks") {
    return Chunks{path(), json};
  }
  if (name == "coverage") {
    return Coverage{path(), take_opt<fs_path>(m, "queries"), json};
  }
  if (name == "compare-query") {
    return CompareQuery{path(), take<std::string>(m, "query")};
  }
  if (name == "optimize") {
    return Optimize{OptimizeArgs{path(), queries(), take<List>(m, "chunk_sizes"),
                                 take<List>(m, "chunk_overlaps"), take<std::uint64_t>(m, "top_n"),
                                 take_opt<fs_path>(m, "write_config")},
                    json};
  }
  if (name == "compare-runs") {
    return extract_compare_runs(m);
  }
  return SelfTest{take<fs_path>(m, "docs"), queries(), json};
}

// Globals of the top level, overridden one by one by those given after the subcommand name.
Cli extract_cli(Matches globals, const Matches& after, Commands command) {
  // insert_or_assign lets a global given after the subcommand name replace the same one given
  // before it.
  for (const auto& [id, value] : after) {
    globals.insert_or_assign(id, value);
  }
  const Matches& g = globals;
  // The fourth OutputOptions field is always false when built here.
  return Cli{take_opt<fs_path>(g, "config"),
             take_opt<std::string>(g, "embedder"),
             take_opt<fs_path>(g, "cache_dir"),
             take_opt<float>(g, "low_sim_threshold"),
             take_opt<float>(g, "no_match_threshold"),
             OutputOptions{take_opt<fs_path>(g, "artifacts_dir"), take_opt<fs_path>(g, "json_out"),
                           take_opt<fs_path>(g, "html_out"), false},
             FailOnFlags{take_opt<std::uint64_t>(g, "fail_on_weak"),
                         take_opt<std::uint64_t>(g, "fail_on_no_match"),
                         take_opt<float>(g, "fail_on_dominant")},
             std::move(command)};
}

// Exit code 0 with the text on standard output, used for help and version.
ParseExit print_out(std::string text) { return ParseExit{0, std::move(text), ""}; }

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// `help [COMMAND]`: the help of the named command, printed on standard output.
ParseExit help_subcommand(const std::vector<std::string>& args, std::size_t i,
                          const std::string& program) {
  // i points just past "help". Bare "help" prints the top help; a second name is an error reported
  // on the first extra argument; "help help", "help -h" and "help --help" print the help of
  // "help".
  if (i >= args.size()) {
    return print_out(help_text(program, nullptr));
  }
  if (i + 1 < args.size()) {
    return usage_exit(program, nullptr, "unexpected argument " + quote_arg(args[i + 1]) + " found");
  }
  if (args[i] == "help" || is_help_flag(args[i])) {
    return print_out(help_subcommand_text(program));
  }
  const CommandDef* sub = find_subcommand(args[i]);
  if (sub == nullptr) {
    return usage_exit(program, nullptr, "unrecognized subcommand " + quote_arg(args[i]));
  }
  return print_out(help_text(program, sub));
}

// Reads the arguments after the subcommand name.
tl::expected<Cli, ParseExit> parse_subcommand(const std::vector<std::string>& args, std::size_t i,
                                              const std::string& program, const CommandDef& sub,
                                              const Matches& top_globals) {
  // The loop reads left to right, so an earlier error is returned before a later -h. A -h before
  // "--" prints this subcommand's help; after "--" every argument, "-h" and "--" included, is
  // positional.
  LevelParser level(args, program, &sub);
  bool escaped = false;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!escaped && arg == "--") {
      escaped = true;
      ++i;
      continue;
    }
    if (!escaped && is_help_flag(arg)) {
      return tl::unexpected(print_out(help_text(program, &sub)));
    }
    tl::expected<void, ParseExit> step;
    if (!escaped && looks_like_option(arg)) {
      step = level.read_option(i);
    } else {
      step = level.read_positional(arg);
      ++i;
    }
    if (!step) {
      return tl::unexpected(std::move(step.error()));
    }
  }
  // Required checks and defaults run only after every argument is read, and only then are the
  // typed records extracted.
  if (auto done = level.finish(); !done) {
    return tl::unexpected(std::move(done.error()));
  }
  return extract_cli(top_globals, level.globals(), extract_command(sub.name, level.own()));
}

// Listed subcommands in table order, comma-separated, with "help" always last.
std::string subcommand_list() {
  std::string names;
  for (const auto& sub : subcommands()) {
    if (sub.listed) {
      names += std::string(sub.name) + ", ";
    }
  }
  return names + "help";
}

}  // namespace

tl::expected<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  // args[0] only names the program in messages; options start at index 1.
  std::string program = program_name(args.empty() ? std::string_view() : args[0]);
  if (args.size() <= 1) {
    // With no arguments the top help goes to standard error with exit code 2, as a usage error.
    return tl::unexpected(ParseExit{2, "", help_text(program, nullptr)});
  }
  LevelParser top(args, program, nullptr);
  std::size_t i = 1;
  // -h and -V are checked before option reading, so each wins wherever it appears among the
  // top-level options. The loop stops at "--" or at the first argument that is not option-like,
  // which is taken as the subcommand name.
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (is_help_flag(arg)) {
      return tl::unexpected(print_out(help_text(program, nullptr)));
    }
    if (arg == "-V" || arg == "--version") {
      return tl::unexpected(
          print_out(std::string(PROGRAM_NAME) + " " + std::string(VERSION) + "\n"));
    }
    if (arg == "--" || !looks_like_option(arg)) {
      break;
    }
    if (auto step = top.read_option(i); !step) {
      return tl::unexpected(std::move(step.error()));
    }
  }
  if (i < args.size() && args[i] == "--") {
    // Option reading has ended, and the top command takes no positional argument.
    ++i;
    if (i < args.size()) {
      return tl::unexpected(top.error("unexpected argument " + quote_arg(args[i]) + " found"));
    }
  }
  if (i >= args.size()) {
    return tl::unexpected(top.error("'" + program +
                                    "' requires a subcommand but one was not provided\n"
                                    "  [subcommands: " +
                                    subcommand_list() + "]"));
  }
  // "help" is checked before find_subcommand, as it has no CommandDef.
  if (args[i] == "help") {
    return tl::unexpected(help_subcommand(args, i + 1, program));
  }
  const CommandDef* sub = find_subcommand(args[i]);
  if (sub == nullptr) {
    return tl::unexpected(top.error("unrecognized subcommand " + quote_arg(args[i])));
  }
  // Top-level globals are handed on so that globals given after the subcommand name can override
  // them.
  return parse_subcommand(args, i + 1, program, *sub, top.globals());
}

// Copies argv into strings and returns only on success. Otherwise it writes out, then err, and
// exits with the ParseExit code; a failed write to standard output is ignored.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  auto parsed = parse_args(args);
  if (parsed) {
    return std::move(*parsed);
  }
  if (!parsed.error().out.empty()) {
    (void)util::write_stdout(parsed.error().out);
  }
  if (!parsed.error().err.empty()) {
    util::write_stderr(parsed.error().err);
  }
  std::exit(parsed.error().code);
}

tl::expected<float, std::string> parse_f32(std::string_view text) {
  if (!is_float_syntax(text)) {
    return tl::unexpected(std::string("invalid float literal"));
  }
  // After the syntax check strtof sees only forms it reads exactly as we mean them: nearest
  // value with ties to even, infinity on overflow, in the C locale the program never changes.
  std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  // util::parse_u64 reports its outcome as a status, and each failure status becomes its own
  // message.
  const util::Digits digits = util::parse_u64(text);
  switch (digits.status) {
    case util::DigitsStatus::Ok:
      break;
    case util::DigitsStatus::Empty:
      return tl::unexpected(std::string("cannot parse integer from empty string"));
    case util::DigitsStatus::BadDigit:
      return tl::unexpected(std::string("invalid digit found in string"));
    case util::DigitsStatus::TooLarge:
      return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return digits.value;
}

namespace output_format {

const std::vector<std::string_view>& possible_value_names() {
  // Built once and kept in this order, it is shared by option_description and the parse_value
  // error.
  static const std::vector<std::string_view> names = {"summary", "table"};
  return names;
}

// Matching is exact and case-sensitive, so "Table" is rejected with the list of allowed names.
tl::expected<OutputFormat, std::string> parse_value(std::string_view arg, std::string_view option) {
  if (arg == "summary") {
    return OutputFormat::Summary;
  }
  if (arg == "table") {
    return OutputFormat::Table;
  }
  std::string names;
  for (auto name : possible_value_names()) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return tl::unexpected("invalid value " + quote_arg(arg) + " for '" + std::string(option) +
                        "'\n  [possible values: " + names + "]");
}

}  // namespace output_format

}  // namespace kelvane::cli
