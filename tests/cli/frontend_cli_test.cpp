// The front end through the real binary: help, version, usage errors and the order of the
// start-up checks that come before any command runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "../test_support.h"

namespace kelvane::testing {
namespace {

// Runs the binary in cwd, optionally with a different argument zero, so tests can check which
// program name usage messages print. Other run options keep their defaults.
RunResult run_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                 std::optional<std::string> argv0 = std::nullopt) {
  RunOptions opts;
  opts.cwd = cwd;
  opts.argv0 = std::move(argv0);
  return run_kelvane(args, opts);
}

// Common start of the guard's refusal; the cases append the command name and ")".
const std::string REFUSAL = "--fail-on-* flags are supported only for readiness/simulate (not ";

// With no arguments the top help goes to stderr with exit 2, while --help prints the very same
// text to stdout with exit 0. The loop checks that hidden commands never appear in help, and -h
// and the help subcommand must print identical text.
TEST(FrontendCli, NoArgumentsAndHelp) {
  TempDir dir;
  auto bare = run_in(dir.path(), {});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err.rfind("Kelvane: debug retrieval before you blame the model\n", 0), 0u);

  auto help = run_in(dir.path(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, bare.err);
  EXPECT_NE(help.out.find("  simulate  Simulate retrieval with a query set\n"
                          "  explain   Explain why top docs ranked for one query\n"
                          "  fix       Suggest first retrieval fix to try from simulation signals\n"
                          "  help      "),
            std::string::npos);
  for (const char* hidden :
       {"readiness", "chunks", "coverage", "compare", "optimize", "self-test"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(run_in(dir.path(), {"-h"}).out, help.out);
  EXPECT_EQ(run_in(dir.path(), {"help"}).out, help.out);
}

// --version always prints "kelvane" whatever argument zero is, but usage errors name the program
// by the basename of argument zero ("kv-renamed"). --version after a subcommand and global options
// with no subcommand are both usage errors (exit 2).
TEST(FrontendCli, VersionAndProgramName) {
  TempDir dir;
  const std::string renamed = "/somewhere/kv-renamed";
  for (const char* flag : {"-V", "--version"}) {
    auto r = run_in(dir.path(), {flag}, renamed);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kelvane 0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
  auto usage = run_in(dir.path(), {"chunks", "d", "--bogus"}, renamed);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("'--bogus'"), std::string::npos);
  EXPECT_NE(usage.err.find("\nUsage: kv-renamed chunks [OPTIONS] <PATH>\n"), std::string::npos);

  auto sub_version = run_in(dir.path(), {"simulate", "d", "--queries", "q", "--version"});
  EXPECT_EQ(sub_version.exit_code, 2);
  auto no_sub = run_in(dir.path(), {"--config", "c.toml"});
  EXPECT_EQ(no_sub.exit_code, 2);
  EXPECT_EQ(no_sub.out, "");
}

TEST(FrontendCli, StartUpChecksInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The cases fix the order of start-up checks: config parsing and validation, then the embedder
  // override, then threshold validation with overrides applied, then the fail_on_dominant range,
  // then the guard that refuses gates outside readiness and simulate, and only then the command.
  // Each case puts two faults in a row, so the expected message shows which check runs first. For
  // example, --low-sim-threshold 0.1 alone fails validation against the default 0.25, but adding
  // --no-match-threshold 0.05 makes the pair valid, so the guard is reached.
  const std::vector<Case> cases = {
      {"config error before the guard",
       {{"brenmoor.toml", "chunk_size = [\n"}},
       {"--fail-on-weak", "0", "chunks", "docs"},
       1,
       "Error: parsing brenmoor.toml\n"},
      {"config error before a bad embedder",
       {{"brenmoor.toml", "top_k = 0\n"}},
       {"--embedder", "none", "chunks", "docs"},
       1,
       "Error: top_k must be > 0\n"},
      {"embedder before the second validation",
       {},
       {"--embedder", "None", "--low-sim-threshold", "0.1", "chunks", "docs"},
       1,
       "Error: unknown embedder override: none\n"},
      {"overridden thresholds validated",
       {},
       {"--low-sim-threshold", "0.1", "chunks", "docs"},
       1,
       "Error: no_match_threshold (0.25) must be <= low_sim_threshold (0.1)\n"},
      {"overrides repair each other",
       {},
       {"chunks", "docs", "--low-sim-threshold", "0.1", "--no-match-threshold=0.05",
        "--fail-on-weak", "0"},
       1,
       "Error: " + REFUSAL + "chunks)\n"},
      {"dominant range before the guard",
       {},
       {"--fail-on-dominant", "2", "explain", "docs", "--query", "x"},
       1,
       "Error: fail_on_dominant must be in [0, 1], got 2\n"},
      {"dominant nan",
       {},
       {"simulate", "docs", "--queries", "q", "--fail-on-dominant=nan"},
       1,
       "Error: fail_on_dominant must be in [0, 1], got NaN\n"},
      {"guard refuses zero",
       {},
       {"--fail-on-weak", "0", "chunks", "docs"},
       1,
       "Error: " + REFUSAL + "chunks)\n"},
      {"guard names compare-runs for an alias",
       {},
       {"compare", "a.json", "b.json", "--fail-on-weak", "1"},
       1,
       "Error: " + REFUSAL + "compare-runs)\n"},
      {"guard after dominant 1 accepted",
       {},
       {"--fail-on-dominant", "1", "self-test"},
       1,
       "Error: " + REFUSAL + "self-test)\n"},
      {"config directory",
       {{"conf/x", ""}},
       {"--config", "conf", "chunks", "docs"},
       1,
       "Error: reading config conf\n"},
      {"absent config file gives defaults",
       {},
       {"--config", "nope.toml", "chunks", "docs"},
       1,
       "Error: documents path does not exist: docs\n"},
  };
  // Each case gets a fresh temp directory with only its own files, must print nothing on stdout
  // and must match stderr exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, content] : c.files) {
      dir.write(rel, content);
    }
    auto r = run_in(dir.path(), c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FrontendCli, ArtifactsDirectory) {
  TempDir dir;
  // The nested artifacts directory is created even though the run then fails at the guard, so it
  // is made before that check.
  auto nested =
      run_in(dir.path(), {"--artifacts-dir", "out/a/b/c", "--fail-on-weak", "0", "chunks", "docs"});
  EXPECT_EQ(nested.exit_code, 1);
  EXPECT_EQ(nested.err, "Error: " + REFUSAL + "chunks)\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out/a/b/c"));

  // An existing directory is fine; the run goes on to the command.
  auto again = run_in(dir.path(), {"chunks", "docs", "--artifacts-dir", "out/a"});
  EXPECT_EQ(again.err, "Error: documents path does not exist: docs\n");

  // A plain file where the directory should be makes creation fail with the OS error and exit 1.
  dir.write("plain-file", "x");
  auto on_file = run_in(dir.path(), {"--artifacts-dir", "plain-file", "chunks", "docs"});
  EXPECT_EQ(on_file.exit_code, 1);
  EXPECT_EQ(on_file.err.rfind("Error: ", 0), 0u);
  EXPECT_NE(on_file.err.find(" (os error "), std::string::npos) << on_file.err;
}

}  // namespace
}  // namespace kelvane::testing
