// Eight simulate processes on eight different corpora share one cache directory, round after
// round: the cache always reads, no temporary file is left behind, and every run prints what it
// prints with a cache of its own. KELVANE_CONCURRENCY_ROUNDS sets the number of rounds (4 by
// default, so the normal suite stays quick; the long runs use 100 and more).

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "test_support.h"
#include "util/json_writer.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int k_processes = 8;

int rounds() {
  const char* value = std::getenv("KELVANE_CONCURRENCY_ROUNDS");
  int n = value == nullptr ? 0 : std::atoi(value);
  return n > 0 ? n : 4;
}

// Corpus i: three documents whose words carry the number i, so no two corpora share a chunk
// text, and two queries expecting them.
void write_corpus(const TempDir& dir, int i) {
  std::string n = std::to_string(i);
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
std::string filler_cache() {
  util::JsonWriter w(util::JsonWriter::Style::Compact);
  w.begin_object();
  for (int k = 0; k < 2000; ++k) {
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

RunResult simulate(const TempDir& dir, int i, const std::string& cache_dir) {
  RunOptions opts;
  opts.cwd = dir / ("corpus" + std::to_string(i));
  return run_kelvane({"--cache-dir", cache_dir, "simulate", "docs", "--queries", "q.txt"}, opts);
}

TEST(ConcurrencyTest, EightProcessesShareOneCacheDirectory) {
  TempDir dir;
  std::vector<std::string> expected(k_processes);
  for (int i = 0; i < k_processes; ++i) {
    write_corpus(dir, i);
    RunResult alone = simulate(dir, i, (dir / ("own" + std::to_string(i))).string());
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    expected[static_cast<std::size_t>(i)] = alone.out;
  }
  const fs::path shared = dir / "shared";
  dir.write("shared/embeddings.json", filler_cache());

  const int total = rounds();
  for (int round = 0; round < total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RunResult> results(k_processes);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_processes; ++i) {
      threads.emplace_back(
          [&, i] { results[static_cast<std::size_t>(i)] = simulate(dir, i, shared.string()); });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].exit_code, 0) << "corpus " << i << ": " << results[i].err;
      EXPECT_EQ(results[i].err, "") << "corpus " << i;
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

}  // namespace
}  // namespace kelvane::testing
