/*
 * Tests of the argument parser and its value helpers, called directly rather than through the
 * binary. parse puts a fixed argument zero in front and hands the list to parse_args, which
 * returns either a Cli, whose command variant holds one subcommand struct, or a ParseExit carrying
 * an exit code and the text meant for stdout and stderr. parse_ok and command_of unwrap those two
 * layers and record a test failure in place of dereferencing a missing value. Table-driven cases
 * cover accepted forms, usage refusals (code 2, text on stderr) and help or version exits (code 0,
 * text on stdout). The later tests check help_text, program_name, parse_f32 and parse_u64 on their
 * own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cli/cli.h"

namespace kelvane::cli {
namespace {

// Argument zero is a full path, so usage lines name the program by its basename, "kelvane".
tl::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string("/usr/local/bin/kelvane")};
  all.insert(all.end(), args.begin(), args.end());
  return parse_args(all);
}

// On refusal the error text goes into the test failure and a default Cli comes back, so the case's
// check still runs.
Cli parse_ok(const std::vector<std::string>& args) {
  auto r = parse(args);
  if (!r) {
    ADD_FAILURE() << "refused: " << r.error().err;
    return Cli{};
  }
  return *r;
}

// Returns the subcommand struct held in the Cli's variant, or records a failure and a default T
// when another subcommand was parsed.
template <typename T>
T command_of(const Cli& cli) {
  const T* c = std::get_if<T>(&cli.command);
  if (c == nullptr) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return *c;
}

using List = std::vector<std::uint64_t>;

TEST(CliParse, AcceptsAndExtracts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const Cli&)> check;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"optimize defaults",
       {"optimize", "d", "--queries", "q"},
       [](const Cli& cli) {
         // With only the required arguments, optimize gets sizes 200,300,400,600, overlaps
         // 20,40,80 and 5.
         EXPECT_EQ(command_of<Optimize>(cli),
                   (Optimize{OptimizeArgs{"d", "q", List{200, 300, 400, 600}, List{20, 40, 80}, 5,
                                          std::nullopt},
                             false}));
       }},
      {"list occurrences appended",
       {"optimize", "d", "--queries", "q", "--chunk-sizes", "100,200", "--chunk-sizes=300",
        "--top-n", "0"},
       [](const Cli& cli) {
         // Repeated --chunk-sizes occurrences, separate or attached, append to each other and
         // replace the default list as a whole. Overlaps keep their default, and a top-n of 0 is
         // accepted.
         auto o = command_of<Optimize>(cli).args;
         EXPECT_EQ(o.chunk_sizes, (List{100, 200, 300}));
         EXPECT_EQ(o.chunk_overlaps, (List{20, 40, 80}));
         EXPECT_EQ(o.top_n, 0u);
       }},
      {"list keeps order and repeats",
       {"optimize", "d", "--queries", "q", "--chunk-overlaps", "300,100,100"},
       [](const Cli& cli) {
         // Lists are kept as given: no sorting and no removal of repeats.
         EXPECT_EQ(command_of<Optimize>(cli).args.chunk_overlaps, (List{300, 100, 100}));
       }},
      {"compare-runs defaults",
       {"compare-runs", "a", "b"},
       [](const Cli& cli) {
         CompareRuns expected;
         expected.baseline = "a";
         expected.improved = "b";
         EXPECT_EQ(command_of<CompareRuns>(cli), expected);
       }},
      {"compare alias with table and gates",
       {"compare", "a", "b", "--format", "table", "--fail-if-regressed",
        "--fail-if-top1-dominant-rate-exceeds=0.5", "--json"},
       [](const Cli& cli) {
         // The compare alias parses into the same CompareRuns struct as compare-runs, the attached
         // form sets the float gate, and gates not given stay off.
         auto c = command_of<CompareRuns>(cli);
         EXPECT_EQ(c.format, OutputFormat::Table);
         EXPECT_TRUE(c.gates.fail_if_regressed);
         EXPECT_FALSE(c.gates.fail_if_weak_increases);
         EXPECT_EQ(c.gates.fail_if_top1_dominant_rate_exceeds, 0.5f);
         EXPECT_TRUE(c.json);
       }},
      {"compare-sim alias",
       {"compare-sim", "a", "b"},
       [](const Cli& cli) { EXPECT_EQ(command_of<CompareRuns>(cli).improved, "b"); }},
      {"self-test defaults",
       {"self-test"},
       [](const Cli& cli) {
         // self-test needs no arguments and falls back to the example paths.
         EXPECT_EQ(command_of<SelfTest>(cli),
                   (SelfTest{"examples/docs", "examples/queries_structured.txt", false}));
       }},
      {"hidden readiness",
       {"readiness", "d", "--json"},
       [](const Cli& cli) {
         // readiness is hidden from help yet still parses.
         EXPECT_EQ(command_of<Readiness>(cli), (Readiness{"d", std::nullopt, true}));
       }},
      {"attached plus on unsigned",
       {"--fail-on-weak=+3", "simulate", "d", "--queries", "q"},
       [](const Cli& cli) { EXPECT_EQ(cli.fail_on.fail_on_weak, 3u); }},
      {"largest unsigned",
       {"--fail-on-no-match", "18446744073709551615", "chunks", "d"},
       [](const Cli& cli) { EXPECT_EQ(cli.fail_on.fail_on_no_match, UINT64_MAX); }},
      {"negative float attached",
       {"--low-sim-threshold=-0.2", "chunks", "d"},
       [](const Cli& cli) { EXPECT_EQ(cli.low_sim_threshold, -0.2f); }},
      {"float overflow is infinity",
       {"chunks", "d", "--no-match-threshold", "1e40"},
       [inf](const Cli& cli) { EXPECT_EQ(cli.no_match_threshold, inf); }},
      {"nan and inf accepted",
       {"--fail-on-dominant", "NaN", "chunks", "d", "--low-sim-threshold=-INFINITY"},
       [inf](const Cli& cli) {
         EXPECT_TRUE(std::isnan(*cli.fail_on.fail_on_dominant));
         EXPECT_EQ(cli.low_sim_threshold, -inf);
       }},
      {"empty text values",
       {"--embedder", "", "explain", "d", "--query", ""},
       [](const Cli& cli) {
         // Empty strings are accepted for --embedder and --query, unlike --config and the
         // documents path, which the refusal table rejects when empty.
         EXPECT_EQ(cli.embedder, "");
         EXPECT_EQ(command_of<Explain>(cli).query, "");
       }},
      {"lone dash is a value",
       {"compare-query", "-", "--query", "-"},
       [](const Cli& cli) {
         // A lone "-" is taken as a value, both as a positional and as an option value.
         EXPECT_EQ(command_of<CompareQuery>(cli), (CompareQuery{"-", "-"}));
       }},
      {"double dash ends options",
       {"chunks", "--json", "--", "--help"},
       [](const Cli& cli) {
         // After "--" every argument is positional, so "--help" becomes the path.
         EXPECT_EQ(command_of<Chunks>(cli), (Chunks{"--help", true}));
       }},
      {"dash value attached",
       {"explain", "d", "--query=--json"},
       [](const Cli& cli) { EXPECT_EQ(command_of<Explain>(cli).query, "--json"); }},
      {"path need not be UTF-8",
       {"chunks", "d\xff"},
       [](const Cli& cli) { EXPECT_EQ(command_of<Chunks>(cli).path, "d\xff"); }},
      {"global once on each side, later wins",
       {"--config", "a", "chunks", "d", "--config", "b"},
       [](const Cli& cli) { EXPECT_EQ(cli.config, "b"); }},
  };
  // Each case parses its arguments and then runs its own check on the resulting Cli.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ok(c.args));
  }
}

// Global options can go before the subcommand, after it or between its arguments, and the same Cli
// comes out; parse_ok must not refuse any of the three orders.
TEST(CliParse, GlobalsBeforeOrAfterGiveTheSameCli) {
  Cli before =
      parse_ok({"--config", "c.toml", "--fail-on-weak", "2", "simulate", "d", "--queries", "q"});
  Cli after =
      parse_ok({"simulate", "d", "--queries", "q", "--config", "c.toml", "--fail-on-weak", "2"});
  Cli mixed = parse_ok({"simulate", "--fail-on-weak=2", "d", "--config=c.toml", "--queries", "q"});
  EXPECT_EQ(before, after);
  EXPECT_EQ(before, mixed);
  EXPECT_EQ(before.config, "c.toml");
}

// Every refusal is a usage error: code 2, nothing on stdout, stderr starting with "error: " and
// carrying a usage line. A global may be given once before and once after the subcommand, but
// twice on the same side it is refused. A separate argument starting with "-", such as "-0.2" or
// "-1", is not taken as a value, so the option counts as missing its value, while the attached
// form is parsed and then rejected or accepted by the value rules. Options are not matched by
// prefix, and --format values are case-sensitive. Bytes that are not valid UTF-8 are refused in
// text and format values and shown with the Unicode replacement character, while a path keeps
// them.
TEST(CliParse, RefusesWithUsageError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;  // part of the message
  };
  const std::vector<Case> cases = {
      {"no subcommand", {"--config", "c"}, "requires a subcommand"},
      {"unknown subcommand", {"simul", "d"}, "unrecognized subcommand 'simul'"},
      {"prefix of an option", {"simulate", "d", "--que", "q"}, "unexpected argument '--que'"},
      {"short option", {"chunks", "d", "-j"}, "unexpected argument '-j'"},
      {"missing queries", {"simulate", "d"}, "--queries <QUERIES>"},
      {"missing query", {"explain", "d"}, "--query <QUERY>"},
      {"missing path", {"chunks"}, "<PATH>"},
      {"explain has no json", {"explain", "d", "--query", "x", "--json"}, "'--json'"},
      {"version on a subcommand", {"simulate", "d", "--queries", "q", "--version"}, "'--version'"},
      {"extra positional", {"chunks", "d", "e"}, "unexpected argument 'e'"},
      {"option twice before",
       {"--config", "a", "--config", "b", "chunks", "d"},
       "'--config <CONFIG>' cannot be used multiple times"},
      {"flag twice after",
       {"chunks", "d", "--json", "--json"},
       "'--json' cannot be used multiple times"},
      {"global twice after", {"chunks", "d", "--config", "a", "--config=b"}, "'--config <CONFIG>'"},
      {"flag with value", {"chunks", "d", "--json=true"}, "unexpected value 'true' for '--json'"},
      {"negative as next argument",
       {"--low-sim-threshold", "-0.2", "chunks", "d"},
       "a value is required for '--low-sim-threshold <LOW_SIM_THRESHOLD>'"},
      {"value missing at end", {"chunks", "d", "--cache-dir"}, "'--cache-dir <CACHE_DIR>'"},
      {"negative unsigned attached", {"--fail-on-weak=-1", "chunks", "d"}, "invalid value '-1'"},
      {"negative unsigned separate",
       {"--fail-on-weak", "-1", "chunks", "d"},
       "'--fail-on-weak <FAIL_ON_WEAK>'"},
      {"unsigned overflow",
       {"--fail-on-weak", "18446744073709551616", "chunks", "d"},
       "invalid value '18446744073709551616'"},
      {"float with blank", {"--fail-on-dominant", " 1", "chunks", "d"}, "invalid value ' 1'"},
      {"hex float", {"--fail-on-dominant", "0x1p3", "chunks", "d"}, "invalid value '0x1p3'"},
      {"empty list piece",
       {"optimize", "d", "--queries", "q", "--chunk-sizes", "100,,200"},
       "invalid value '100,,200' for '--chunk-sizes <CHUNK_SIZES>'"},
      {"trailing comma",
       {"optimize", "d", "--queries", "q", "--chunk-sizes", "100,"},
       "invalid value '100,'"},
      {"list piece with blank",
       {"optimize", "d", "--queries", "q", "--chunk-overlaps", "1, 2"},
       "invalid value '1, 2'"},
      {"format letter case",
       {"compare-runs", "a", "b", "--format", "Table"},
       "invalid value 'Table' for '--format <FORMAT>'\n  [possible values: summary, table]"},
      {"format upper case",
       {"compare-runs", "a", "b", "--format=TABLE"},
       "[possible values: summary, table]"},
      {"format not UTF-8",
       {"compare-runs", "a", "b", "--format", "t\xff"},
       "invalid value 't\xEF\xBF\xBD' for '--format <FORMAT>'\n  [possible values: summary, "
       "table]"},
      {"empty config", {"--config", "", "chunks", "d"}, "'--config <CONFIG>'"},
      {"empty docs path", {"chunks", ""}, "'<PATH>'"},
      {"text not UTF-8", {"explain", "d", "--query", "a\xff"}, "invalid value 'a\xEF\xBF\xBD'"},
      {"nothing after double dash", {"--"}, "requires a subcommand"},
      {"subcommand after double dash", {"--", "chunks", "d"}, "unexpected argument 'chunks'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().out, "");
    EXPECT_NE(r.error().err.find(c.expected), std::string::npos) << r.error().err;
    EXPECT_EQ(r.error().err.rfind("error: ", 0), 0u);
    EXPECT_NE(r.error().err.find("\nUsage: kelvane "), std::string::npos);
  }
}

// Help and version also come back as a ParseExit, with code 0 and the text on stdout. Subcommand
// help works without the subcommand's required arguments, and it also works for hidden commands
// and aliases. -V still works after a global option.
TEST(CliParse, HelpAndVersion) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"top --help", {"--help"}, std::string(ABOUT) + "\n"},
      {"top -h after a global", {"--config", "c", "-h"}, std::string(ABOUT) + "\n"},
      {"help subcommand", {"help"}, std::string(ABOUT) + "\n"},
      {"sub help without requirements",
       {"simulate", "--help"},
       "Simulate retrieval with a query set\n"},
      {"sub -h", {"optimize", "-h"}, "Search chunking configs"},
      {"help of hidden", {"help", "self-test"}, "Run built-in smoke checks"},
      {"help of alias", {"help", "compare-sim"}, "Compare two simulation JSON reports"},
      {"version", {"--version"}, "kelvane 0.1.1\n"},
      {"short version", {"--fail-on-weak", "1", "-V"}, "kelvane 0.1.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().err, "");
    EXPECT_EQ(r.error().out.rfind(c.expected_start, 0), 0u) << r.error().out;
  }
}

// With argument zero only, the top help goes to stderr with code 2 and matches help_text for no
// subcommand.
TEST(CliParse, NoArgumentsPrintsTopHelpToStderr) {
  auto r = parse_args({"kelvane"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().out, "");
  EXPECT_EQ(r.error().err, help_text("kelvane", nullptr));
}

TEST(CliHelp, ListsOnlyThePublicCommandsWithDefaults) {
  std::string top = help_text("kelvane", nullptr);
  // Cuts out the text from "Commands:" up to "Options:", so the comparison covers the whole
  // command list and nothing else.
  auto commands = top.substr(top.find("Commands:"), top.find("Options:") - top.find("Commands:"));
  EXPECT_EQ(commands,
            "Commands:\n"
            "  simulate  Simulate retrieval with a query set\n"
            "  explain   Explain why top docs ranked for one query\n"
            "  fix       Suggest first retrieval fix to try from simulation signals\n"
            "  help      Print this message or the help of the given subcommand(s)\n\n");
  EXPECT_NE(top.find("Usage: kelvane [OPTIONS] <COMMAND>\n"), std::string::npos);
  EXPECT_NE(top.find("--fail-on-no-match <FAIL_ON_NO_MATCH>"), std::string::npos);

  // help_text uses the program name it is given ("kb") in the usage line, and subcommand help also
  // lists defaults, possible values and the global options.
  std::string opt = help_text("kb", find_subcommand("optimize"));
  EXPECT_NE(opt.find("Usage: kb optimize [OPTIONS] --queries <QUERIES> <PATH>\n"),
            std::string::npos);
  EXPECT_NE(opt.find("Comma-separated chunk sizes to test [default: 200,300,400,600]"),
            std::string::npos);
  EXPECT_NE(opt.find("--config <CONFIG>"), std::string::npos);
  std::string cmp = help_text("kelvane", find_subcommand("compare"));
  EXPECT_NE(cmp.find("[default: summary] [possible values: summary, table]"), std::string::npos);
}

// Only the basename of argument zero is used, and the name falls back to "kelvane" when argument
// zero is empty or not valid UTF-8.
TEST(CliHelp, ProgramNameFromArgumentZero) {
  EXPECT_EQ(program_name("/opt/tools/kv"), "kv");
  EXPECT_EQ(program_name("kv\xff"), "kelvane");
  EXPECT_EQ(program_name(""), "kelvane");
}

TEST(CliValues, Float) {
  struct Case {
    std::string text;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Plain decimal forms with an optional sign, an optional side of the point and an exponent are
  // accepted. Values are rounded to the nearest float: "1e-50" underflows to 0, and "3.5e38" is
  // past the largest float and becomes infinity. The infinity and NaN words ignore letter case.
  const std::vector<Case> good = {
      {"0.35", 0.35f},
      {"+.5", 0.5f},
      {"5.", 5.0f},
      {"-2E+2", -200.0f},
      {"1e-50", 0.0f},
      {"16777217", 16777216.0f},  // a tie, to the even neighbour
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.5e38", inf},
      {"inf", inf},
      {"-Inf", -inf},
      {"infinity", inf},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto f = parse_f32(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, c.value);
  }
  EXPECT_TRUE(std::isnan(*parse_f32("nAn")));
  // Refused: empty or partial numbers, hex, digit separators, surrounding blanks, a doubled sign,
  // a type suffix, a NaN payload and a truncated "infinity".
  for (std::string bad : {"", "+", ".", "e5", ".e1", "1e", "1e+", "1.2.3", "0x10", "1_000",
                          "nan(1)", "infin", " 1", "1 ", "--1", "1f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_f32(bad));
  }
}

TEST(CliValues, Unsigned) {
  // A leading plus and leading zeros are accepted, up to 2^64 - 1. Refused are any minus sign
  // (even "-0"), anything past that maximum, blanks and decimals.
  EXPECT_EQ(parse_u64("+3"), 3u);
  EXPECT_EQ(parse_u64("007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (std::string bad :
       {"", "+", "-0", "18446744073709551616", "99999999999999999999", " 1", "1.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_u64(bad));
  }
}

}  // namespace
}  // namespace kelvane::cli
