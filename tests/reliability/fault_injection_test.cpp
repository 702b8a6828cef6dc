// Faults of the file system and of the embeddings endpoint, injected under the real binary: each
// gives its message and exit code, and an existing cache file is never left damaged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "fake_endpoint.h"
#include "test_support.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// A cache entry of a text no test corpus holds, so a run never finds it.
const std::string CACHE =
    R"({"0000000000000000000000000000000000000000000000000000000000000000":[1.5,-2.0]})";
// This is only the start of the message, since the rest varies with the failure; cases using it
// call prefix().
const std::string AFTER_RETRIES = "Error: openai embedding request failed after retries: ";

// Two documents and two queries. The unreadable-directory case below expects the cache to end with
// one entry for each document plus the one from setup.
void write_corpus(const TempDir& dir) {
  dir.write("docs/a.md", "# Keys\nRotate the signing keys every month.\n");
  dir.write("docs/b.md", "# Refunds\nRefunds are paid within ten days.\n");
  dir.write("q.txt", "how do I rotate keys\nwhen are refunds paid\n");
}

// This selects which fake endpoint run_case starts. With None, no brenmoor.toml is written and no
// OPENAI_API_KEY is set.
enum class Endpoint { None, Closing, Slow, Gigabyte };

using Setup = std::function<void(const TempDir&)>;

// One scenario: a setup, the arguments, the expected exit code and standard error, and optional
// checks. expect() builds it, and the rvalue-qualified setters refine it in a chain such as
// expect(...).prefix().keeps(...).
struct Case {
  std::string name;
  Setup setup;
  std::vector<std::string> args;
  int exit_code = 0;
  std::string err;  // the whole of standard error, or its start when `err_prefix`
  bool err_prefix = false;
  Endpoint endpoint = Endpoint::None;
  bool needs_permissions = false;  // runs as a user that file modes apply to
  std::string kept_cache;          // a cache file that must be byte for byte what it was
  Setup check;                     // what else must hold after the run

  // The && qualifier lets these be called only on a temporary. Each returns the same object as an
  // rvalue, so push_back moves the finished case into the vector.
  Case&& prefix() && {
    err_prefix = true;
    return std::move(*this);
  }
  Case&& via(Endpoint e) && {
    endpoint = e;
    return std::move(*this);
  }
  Case&& permissions() && {
    needs_permissions = true;
    return std::move(*this);
  }
  Case&& keeps(std::string rel) && {
    kept_cache = std::move(rel);
    return std::move(*this);
  }
  Case&& then(Setup after) && {
    check = std::move(after);
    return std::move(*this);
  }
};

Case expect(std::string name, Setup setup, std::vector<std::string> args, int exit_code,
            std::string err) {
  Case c;
  c.name = std::move(name);
  c.setup = std::move(setup);
  c.args = std::move(args);
  c.exit_code = exit_code;
  c.err = std::move(err);
  return c;
}

// Mode 0555 leaves the directory listable but not writable. That stops file creation only for a
// user that file modes apply to, which is why such cases call permissions().
void make_read_only(const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
}

// Each directory is reset to 0755 when the iterator reaches it, before it descends. So a directory
// a case made unlistable (0333) can be walked by the time it is entered, and later checks and
// TempDir's cleanup can read the tree.
void restore_writable(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) {
      ::chmod(entry.path().c_str(), 0755);
    }
  }
}

// The relative cache directory "c" resolves against the run's working directory, the case's
// TempDir.
std::vector<std::string> simulate_args() {
  return {"--cache-dir", "c", "simulate", "docs", "--queries", "q.txt"};
}

// Returns a setup that writes `text` as the cache file c/embeddings.json.
Setup cache_text(const std::string& text) {
  return [text](const TempDir& d) { d.write("c/embeddings.json", text); };
}

std::vector<Case> file_system_cases() {
  const std::string cache = "c/embeddings.json";
  Setup file_f = [](const TempDir& d) { d.write("f", "x"); };
  Setup read_only_ro = [](const TempDir& d) { make_read_only(d / "ro"); };
  std::vector<Case> cases;
  cases.push_back(expect("artifacts directory below a regular file", file_f,
                         {"--artifacts-dir", "f/out", "chunks", "docs"}, 1,
                         "Error: Not a directory (os error 20)\n"));
  cases.push_back(expect("artifacts directory in a read-only folder", read_only_ro,
                         {"--artifacts-dir", "ro/out", "chunks", "docs"}, 1,
                         "Error: Permission denied (os error 13)\n")
                      .permissions());
  // A directory occupying the path of chunks.json makes the artifact write fail with EISDIR.
  cases.push_back(expect(
      "artifact destination is a directory",
      [](const TempDir& d) { fs::create_directories(d / "out" / "chunks.json"); },
      {"--artifacts-dir", "out", "chunks", "docs"}, 1, "Error: Is a directory (os error 21)\n"));
  cases.push_back(expect("--json-out below a regular file", file_f,
                         {"--json-out", "f/x.json", "chunks", "docs"}, 1,
                         "Error: Not a directory (os error 20)\n"));
  cases.push_back(expect("--json-out in a read-only folder", read_only_ro,
                         {"--json-out", "ro/x.json", "chunks", "docs"}, 1,
                         "Error: Permission denied (os error 13)\n")
                      .permissions());
  // On /dev/full, writes fail with ENOSPC, so the JSON output cannot be written.
  cases.push_back(expect(
      "/dev/full as --json-out", cache_text(CACHE),
      {"--cache-dir", "c", "--json-out", "/dev/full", "simulate", "docs", "--queries", "q.txt"}, 1,
      "Error: No space left on device (os error 28)\n"));
  cases.push_back(expect("/dev/full as --html-out", {},
                         {"--html-out", "/dev/full", "explain", "docs", "--query", "keys"}, 1,
                         "Error: No space left on device (os error 28)\n"));
  // Here "c" is a regular file holding CACHE. Persisting fails with only a warning and exit code
  // 0, and keeps("c") requires that file to stay byte for byte the same.
  cases.push_back(expect(
                      "cache directory is a regular file",
                      [](const TempDir& d) { d.write("c", CACHE); }, simulate_args(), 0,
                      "warning: embedding cache persist failed: Not a directory (os error 20)\n")
                      .keeps("c"));
  cases.push_back(
      expect(
          "cache directory is read-only",
          [](const TempDir& d) {
            // The cache file must be written before the directory is made read-only, or setup
            // itself could not create it.
            d.write("c/embeddings.json", CACHE);
            make_read_only(d / "c");
          },
          simulate_args(), 0,
          "warning: embedding cache persist failed: writing embedding cache temp file\n")
          .permissions()
          .keeps(cache));
  // The lock cannot open such a directory; the save goes on without it, as it always could.
  cases.push_back(expect(
                      "cache directory without read permission",
                      [](const TempDir& d) {
                        // Mode 0333 lets the run enter and write in c but not list it.
                        d.write("c/embeddings.json", CACHE);
                        ::chmod((d / "c").c_str(), 0333);
                      },
                      simulate_args(), 0, "")
                      .permissions()
                      .then([](const TempDir& d) {
                        auto saved = embeddings::EmbeddingCache::load(d / "c" / "embeddings.json");
                        ASSERT_TRUE(saved) << saved.error().describe();
                        // The entry written by setup is still found by its key after the run has
                        // saved its own entries.
                        EXPECT_NE(saved->find(std::string(64, '0')), nullptr);
                        EXPECT_EQ(saved->size(), 3u);  // and one entry for each document
                      }));
  // The first 40 characters stop inside the key, so the file is not valid JSON. The run fails and
  // must leave the file as it was.
  cases.push_back(expect("cache file truncated", cache_text(CACHE.substr(0, 40)), simulate_args(),
                         1, "Error: parsing embedding cache json\n")
                      .keeps(cache));
  // NaN is not a JSON number, so parsing fails.
  cases.push_back(expect("cache file holding NaN", cache_text(R"({"k":[1.0,NaN]})"),
                         {"--cache-dir", "c", "explain", "docs", "--query", "keys"}, 1,
                         "Error: parsing embedding cache json\n")
                      .keeps(cache));
  // A number is read as the nearest float, infinite beyond them, whatever its form: the run
  // goes on, and the entry, which the file cannot hold, is not written back.
  cases.push_back(expect("cache file holding a number beyond any float",
                         cache_text(R"({"k":[1e999, 1)" + std::string(40, '0') + "]}"),
                         simulate_args(), 0, ""));
  // A directory where the cache file should be fails at reading, before any parse.
  cases.push_back(expect(
      "cache file is a directory",
      [](const TempDir& d) { fs::create_directories(d / "c" / "embeddings.json"); },
      simulate_args(), 1, "Error: reading embedding cache\n"));
  cases.push_back(expect(
      "queries file is a directory", [](const TempDir& d) { fs::create_directories(d / "qd"); },
      {"simulate", "docs", "--queries", "qd"}, 1, "Error: reading queries file qd\n"));
  return cases;
}

std::vector<Case> endpoint_cases() {
  const std::string cache = "c/embeddings.json";
  std::vector<Case> cases;
  // The endpoint drops every connection, so both attempts allowed by max_retries fail and the run
  // gives up with the retry message.
  cases.push_back(expect("endpoint closes every connection", cache_text(CACHE), simulate_args(), 1,
                         AFTER_RETRIES)
                      .prefix()
                      .via(Endpoint::Closing)
                      .keeps(cache));
  // The slow endpoint waits 700 ms, while run_case sets a 300 ms request time-out, so every
  // attempt times out.
  cases.push_back(expect("endpoint answers past the time-out", cache_text(CACHE), simulate_args(),
                         1, AFTER_RETRIES)
                      .prefix()
                      .via(Endpoint::Slow)
                      .keeps(cache));
  // A body of blanks is no JSON, so this run ends with the parse message, and the cache must stay
  // as it was.
  cases.push_back(expect("endpoint sends a gigabyte", cache_text(CACHE), simulate_args(), 1,
                         "Error: parsing openai embedding response\n")
                      .via(Endpoint::Gigabyte)
                      .keeps(cache));
  return cases;
}

// Starts the endpoint, builds the corpus and the case's setup in a fresh TempDir, runs the binary,
// restores permissions, then checks the exit code, standard error, the kept cache, the case's own
// check and the leftovers.
void run_case(const Case& c, const std::optional<Identity>& run_as) {
  SCOPED_TRACE(c.name);
  // Both optionals hold an endpoint only for this call. Their destructors stop it when run_case
  // returns, after every check.
  std::optional<FakeEndpoint> http;
  std::optional<ClosingEndpoint> closing;
  int port = 0;
  switch (c.endpoint) {
    case Endpoint::None:
      break;
    case Endpoint::Closing:
      port = closing.emplace().port();
      break;
    case Endpoint::Slow:
      port = http.emplace(EndpointSpec::slow(700)).port();
      break;
    case Endpoint::Gigabyte:
      port = http.emplace(EndpointSpec::of(Behaviour::Gigabyte)).port();
      break;
  }
  TempDir dir;
  write_corpus(dir);
  if (c.setup) {
    c.setup(dir);
  }
  RunOptions opts;
  opts.cwd = dir.path();
  if (c.endpoint != Endpoint::None) {
    // The 300 ms request time-out is what makes the Slow endpoint's 700 ms delay a failure.
    dir.write("brenmoor.toml", openai_config(local_base_url(port), 300));
    opts.env["OPENAI_API_KEY"] = "k";
  }
  if (run_as) {
    share_tree(dir.path());
    opts.run_as = run_as;
  }
  // The kept file is read before the run so it can be compared byte for byte afterwards. It stays
  // empty when no file is kept.
  std::string before = c.kept_cache.empty() ? "" : read_file(dir / c.kept_cache);
  RunResult r = run_kelvane(c.args, opts);
  // Permissions are restored before any check, so read_file and files_below can reach directories
  // the case locked.
  restore_writable(dir.path());
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  if (c.err_prefix) {
    // rfind(c.err, 0) == 0 means standard error starts with the expected text. The next check
    // requires a single newline, at the very end, so the message is exactly one line.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  if (!c.kept_cache.empty()) {
    EXPECT_EQ(read_file(dir / c.kept_cache), before);
  }
  if (c.check) {
    c.check(dir);
  }
  // Whatever happened, a cache file the run wrote reads, and no temporary file is left over.
  for (const auto& [path, content] : files_below(dir.path())) {
    EXPECT_NE(path.extension(), ".tmp") << path;
    // The kept cache is skipped because some cases keep a file that is meant not to parse, such as
    // the truncated and NaN caches.
    if (path.filename() == "embeddings.json" && path != dir / c.kept_cache) {
      EXPECT_TRUE(embeddings::EmbeddingCache::load(path).has_value()) << path;
    }
  }
}

TEST(FaultInjectionTest, FileSystemFaults) {
  for (const Case& c : file_system_cases()) {
    // Cases needing file modes are skipped here and run in PermissionFaults instead.
    if (!c.needs_permissions) {
      run_case(c, std::nullopt);
    }
  }
}

// Root writes into read-only folders, so as root these cases run as an unprivileged user.
TEST(FaultInjectionTest, PermissionFaults) {
  // A non-empty `unavailable` carries the reason no such user exists, and the test is skipped with
  // it.
  const FileModeUser user = file_mode_user();
  if (!user.unavailable.empty()) {
    GTEST_SKIP() << user.unavailable;
  }
  for (const Case& c : file_system_cases()) {
    if (c.needs_permissions) {
      run_case(c, user.identity);
    }
  }
}

TEST(FaultInjectionTest, EndpointFaults) {
  for (const Case& c : endpoint_cases()) {
    run_case(c, std::nullopt);
  }
}

}  // namespace
}  // namespace kelvane::testing
