// Simulate processes on different corpora share one cache directory, round after round: the
// cache always reads and ends up holding every run's entries, no temporary file is left behind,
// and every run prints what it prints with a cache of its own (a run whose save waited for
// another's also says so on standard error). KELVANE_CONCURRENCY_ROUNDS sets
// the number of rounds (4 by default, so the normal suite stays quick; the long runs use 100 and
// more).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <thread>

#include "embeddings/cache.h"
#include "embeddings/cache_io.h"
#include "embeddings/embedder.h"
#include "test_support.h"
#include "util/json_writer.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int PROCESSES = 8;

int rounds() {
  const char* value = std::getenv("KELVANE_CONCURRENCY_ROUNDS");
  int n = value == nullptr ? 0 : std::atoi(value);
  return n > 0 ? n : 4;
}

// Corpus n: three documents whose words carry the tag n, so no two corpora share a chunk text,
// and two queries expecting them.
void write_corpus(const TempDir& dir, const std::string& n) {
  std::string root = "corpus" + n + "/";
  dir.write(root + "docs/keys.md", "# Keys " + n + "\nRotate signing keys" + n + " monthly.\n");
  dir.write(root + "docs/refunds.md",
            "# Refunds " + n + "\nRefunds" + n + " are paid within " + n + " days.\n");
  dir.write(root + "docs/guide/setup.md",
            "# Setup " + n + "\nInstall the agent" + n + " first.\n\n## Run\nStart it" + n + ".\n");
  dir.write(root + "q.txt", "k" + n + "\trotate keys" + n + "\tkeys.md\nr" + n + "\trefunds" + n +
                                "\trefunds.md\n");
}

// A large cache of texts no corpus holds, so every save rewrites a file of some size.
std::string filler_cache(int entries = 2000) {
  util::JsonWriter w(util::JsonWriter::Style::Compact);
  w.begin_object();
  for (int k = 0; k < entries; ++k) {
    w.key(embeddings::cache_key("filler " + std::to_string(k), 64, "null"));
    w.begin_array();
    for (int c = 0; c < 64; ++c) {
      w.value(static_cast<float>(k * 64 + c) / 7.0f);
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

// What a run may print on standard error beside its report: nothing, or the one line of a save
// that waited for another's.
bool quiet_or_waiting(const std::string& err, const std::string& cache_dir) {
  return err.empty() || err == "waiting for the embedding cache lock on " + cache_dir + "\n";
}

RunResult simulate(const TempDir& dir, const std::string& n, const std::string& cache_dir) {
  RunOptions opts;
  opts.cwd = dir / ("corpus" + n);
  return run_kelvane({"--cache-dir", cache_dir, "simulate", "docs", "--queries", "q.txt"}, opts);
}

TEST(ConcurrencyTest, EightProcessesShareOneCacheDirectory) {
  TempDir dir;
  std::vector<std::string> expected(PROCESSES);
  for (int i = 0; i < PROCESSES; ++i) {
    write_corpus(dir, std::to_string(i));
    RunResult alone =
        simulate(dir, std::to_string(i), (dir / ("own" + std::to_string(i))).string());
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    expected[static_cast<std::size_t>(i)] = alone.out;
  }
  const fs::path shared = dir / "shared";
  dir.write("shared/embeddings.json", filler_cache());

  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RunResult> results(PROCESSES);
    std::vector<std::thread> threads;
    threads.reserve(PROCESSES);
    for (int i = 0; i < PROCESSES; ++i) {
      threads.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] = simulate(dir, std::to_string(i), shared.string());
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].exit_code, 0) << "corpus " << i << ": " << results[i].err;
      EXPECT_TRUE(quiet_or_waiting(results[i].err, shared.string()))
          << "corpus " << i << ": " << results[i].err;
      EXPECT_EQ(results[i].out, expected[i]) << "corpus " << i;
    }
    auto cache = embeddings::EmbeddingCache::load(shared / "embeddings.json");
    ASSERT_TRUE(cache.has_value()) << cache.error().describe();
    EXPECT_GE(cache->size(), 2000u);  // the filler entries are never lost
    for (const auto& entry : fs::directory_iterator(shared)) {
      EXPECT_EQ(entry.path().filename(), "embeddings.json") << "left behind: " << entry.path();
    }
    if (::testing::Test::HasFailure()) {
      return;  // one failing round says it all
    }
  }
}

// The keys of the cache file in `dir`; fails the test when it does not read.
std::set<std::string> cache_keys(const fs::path& dir) {
  auto entries = embeddings::cache_io::read_entries(dir / "embeddings.json");
  EXPECT_TRUE(entries) << entries.error().describe();
  std::set<std::string> keys;
  for (const auto& [key, vector] : entries.value_or(embeddings::cache_io::Entries())) {
    keys.insert(key);
  }
  return keys;
}

// Runs simulate over corpus names[i] with cache directory caches[i], all at once.
std::vector<RunResult> simulate_together(const TempDir& dir, const std::vector<std::string>& names,
                                         const std::vector<std::string>& caches) {
  std::vector<RunResult> results(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = simulate(dir, names[i], caches[i]); });
  }
  for (auto& t : threads) {
    t.join();
  }
  return results;
}

// Runs each corpus alone with a cache of its own, all at once, and adds the keys each run
// wrote to `expected_keys`: the entries a shared cache must end up holding.
std::vector<RunResult> simulate_alone(const TempDir& dir, const std::vector<std::string>& names,
                                      std::set<std::string>& expected_keys) {
  std::vector<std::string> own;
  own.reserve(names.size());
  for (const std::string& name : names) {
    own.push_back((dir / ("own-" + name)).string());
  }
  std::vector<RunResult> alone = simulate_together(dir, names, own);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(alone[i].exit_code, 0) << alone[i].err;
    std::set<std::string> keys = cache_keys(own[i]);
    EXPECT_FALSE(keys.empty()) << names[i];
    expected_keys.insert(keys.begin(), keys.end());
  }
  return alone;
}

// The shared cache holds exactly `expected_keys`, and nothing but its file is left behind.
void expect_union(const fs::path& shared, const std::set<std::string>& expected_keys) {
  const std::set<std::string> keys = cache_keys(shared);
  std::vector<std::string> lost;
  std::set_difference(expected_keys.begin(), expected_keys.end(), keys.begin(), keys.end(),
                      std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " entries lost";
  EXPECT_EQ(keys.size(), expected_keys.size());
  for (const auto& entry : fs::directory_iterator(shared)) {
    EXPECT_EQ(entry.path().filename(), "embeddings.json") << "left behind: " << entry.path();
  }
}

// Each round, six processes run together on one cache directory over three new corpora, two
// processes per corpus: the file then holds the union of everything the runs embedded, in this
// round and the rounds before, and the filler entries it started with.
TEST(ConcurrencyTest, RunsOverDifferentCorporaKeepEachOthersEntries) {
  constexpr std::size_t CORPORA = 3;
  constexpr std::size_t PER_CORPUS = 2;
  TempDir dir;
  const fs::path shared = dir / "shared";
  dir.write("shared/embeddings.json", filler_cache());
  std::set<std::string> expected_keys = cache_keys(shared);
  ASSERT_EQ(expected_keys.size(), 2000u);

  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each corpus alone, with a cache of its own, gives the output and the entries to expect.
    std::vector<std::string> names;
    for (std::size_t c = 0; c < CORPORA; ++c) {
      names.push_back("r" + std::to_string(round) + "c" + std::to_string(c));
      write_corpus(dir, names.back());
    }
    const std::vector<RunResult> alone = simulate_alone(dir, names, expected_keys);
    if (::testing::Test::HasFailure()) {
      return;
    }

    std::vector<std::string> run_names;
    for (std::size_t i = 0; i < CORPORA * PER_CORPUS; ++i) {
      run_names.push_back(names[i % CORPORA]);
    }
    const std::vector<RunResult> results = simulate_together(
        dir, run_names, std::vector<std::string>(run_names.size(), shared.string()));
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].exit_code, 0) << "run " << i << ": " << results[i].err;
      EXPECT_TRUE(quiet_or_waiting(results[i].err, shared.string()))
          << "run " << i << ": " << results[i].err;
      EXPECT_EQ(results[i].out, alone[i % CORPORA].out) << "run " << i;
    }
    expect_union(shared, expected_keys);
    if (::testing::Test::HasFailure()) {
      return;  // one failing round says it all
    }
  }
}

// Sixteen runs over sixteen corpora at once on a cache that takes a while to rewrite, so their
// saves queue for the lock: each waits its turn, however long the queue, and the file ends up
// holding the union of the filler and every run's entries.
TEST(ConcurrencyTest, SixteenRunsQueuedForTheLockKeepEveryEntry) {
  constexpr std::size_t RUNS = 16;
  TempDir dir;
  const fs::path shared = dir / "shared";
  dir.write("shared/embeddings.json", filler_cache(8000));
  std::set<std::string> expected_keys = cache_keys(shared);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < RUNS; ++i) {
    names.push_back("q" + std::to_string(i));
    write_corpus(dir, names.back());
  }
  const std::vector<RunResult> alone = simulate_alone(dir, names, expected_keys);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const std::vector<RunResult> results =
      simulate_together(dir, names, std::vector<std::string>(RUNS, shared.string()));
  for (std::size_t i = 0; i < RUNS; ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << "run " << i << ": " << results[i].err;
    EXPECT_TRUE(quiet_or_waiting(results[i].err, shared.string()))
        << "run " << i << ": " << results[i].err;
    EXPECT_EQ(results[i].out, alone[i].out) << "run " << i;
  }
  expect_union(shared, expected_keys);
}

}  // namespace
}  // namespace kelvane::testing
