#include "commands/optimize_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/optimize_score.h"
#include "config.h"
#include "diagnostics/diagnostics.h"
#include "embeddings/cache_io.h"
#include "test_support.h"

namespace kelvane::commands {
namespace {

using embeddings::Vector;

// Vectors from letter counts, so that many chunks tie; records every batch and fails on a
// chosen call.
class CountingEmbedder final : public embeddings::Embedder {
 public:
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) override {
    const std::size_t call = calls.size();
    calls.emplace_back(texts.begin(), texts.end());
    if (call == failing_call) {
      return fail("counting embedder failed");
    }
    std::vector<Vector> out;
    for (std::string_view text : texts) {
      Vector v(4, 0.0f);
      for (char c : text) {
        v[0] += c == 'a' ? 1.0f : 0.0f;
        v[1] += c == 'e' ? 1.0f : 0.0f;
        v[2] += c == 'o' ? 1.0f : 0.0f;
        v[3] += c == 'y' ? 1.0f : 0.0f;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
  std::uint64_t dim() const override { return 4; }

  std::vector<std::vector<std::string>> calls;
  std::size_t failing_call = std::numeric_limits<std::size_t>::max();
};

// Documents whose chunks depend on the setting in parts only: the short ones are one chunk
// under every setting, so a later setting finds some chunks in the cache and embeds others, and
// chunks of the same words in several documents tie, so their order in the gathered list shows.
void write_fixture(const testing::TempDir& dir) {
  dir.write("docs/guide.md",
            "---\ntitle: Guide\n---\n# Keys\nrotate the api keys every month.\nold keys expire "
            "after a year; new keys start at once.\nkeys\n## Limits / Rate\nrate limits apply per "
            "account and per key. a burst is allowed. limits reset daily at noon.\nask support "
            "to raise them.\n");
  dir.write("docs/faq.txt", "rate limits apply per account\n");
  // Ties with faq.txt's chunk, and comes first in corpus order.
  dir.write("docs/account.md", "limits rate apply per account\nsomething else entirely here\n");
  dir.write("docs/notes/limits.md", "rate limits apply per account\n");
  dir.write("docs/notes/keys.md",
            "# Keys\nkeys rotate yearly\nkeys expire\nmore about keys and rate limits here\n");
  dir.write("docs/empty.md", "\n");
  dir.write("queries.txt",
            "k1\trotate api keys\tguide.md\nk2\trate limits per account\tnotes/limits.md\n"
            "k3\twhen do keys expire\tnotes/keys.md\nk4\tnothing matches zzz\n");
}

struct Setting {
  std::uint64_t size;
  std::uint64_t overlap;
};
// Pairs such as 5/1 and 5/2 cut the same chunks (every carried line is longer than the overlap),
// and the second finds all of them in the cache.
const std::vector<Setting> SETTINGS = {{3, 0}, {3, 2}, {5, 1}, {5, 2}, {8, 0},
                                       {8, 1}, {8, 2}, {8, 4}, {40, 4}};

config::Config config_of(const config::Config& base, Setting s) {
  config::Config config = base;
  config.chunk_size = s.size;
  config.chunk_overlap = s.overlap;
  return config;
}

void expect_same_results(const std::vector<retrieval::RetrievalResult>& grid,
                         const std::vector<retrieval::RetrievalResult>& alone) {
  ASSERT_EQ(grid.size(), alone.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    EXPECT_EQ(grid[i].query_id, alone[i].query_id);
    EXPECT_EQ(grid[i].query_text, alone[i].query_text);
    ASSERT_EQ(grid[i].ranked.size(), alone[i].ranked.size()) << grid[i].query_id;
    for (std::size_t r = 0; r < grid[i].ranked.size(); ++r) {
      EXPECT_EQ(grid[i].ranked[r].chunk_id, alone[i].ranked[r].chunk_id);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(grid[i].ranked[r].score),
                std::bit_cast<std::uint32_t>(alone[i].ranked[r].score));
      EXPECT_EQ(grid[i].ranked[r].rank, alone[i].ranked[r].rank);
    }
  }
}

void expect_same_corpus(const loader::Corpus& grid, const loader::Corpus& alone) {
  ASSERT_EQ(grid.documents.size(), alone.documents.size());
  for (std::size_t i = 0; i < grid.documents.size(); ++i) {
    EXPECT_EQ(grid.documents[i].id, alone.documents[i].id);
    EXPECT_EQ(grid.documents[i].path, alone.documents[i].path);
    EXPECT_EQ(grid.documents[i].text, alone.documents[i].text);
    EXPECT_EQ(grid.documents[i].title, alone.documents[i].title);
    EXPECT_EQ(grid.documents[i].metadata, alone.documents[i].metadata);
  }
  ASSERT_EQ(grid.chunks.size(), alone.chunks.size());
  for (std::size_t i = 0; i < grid.chunks.size(); ++i) {
    EXPECT_EQ(grid.chunks[i].id, alone.chunks[i].id);
    EXPECT_EQ(grid.chunks[i].text, alone.chunks[i].text);
    EXPECT_EQ(grid.chunks[i].headings, alone.chunks[i].headings);
    EXPECT_EQ(grid.chunks[i].token_count, alone.chunks[i].token_count);
  }
}

// The embedder calls of runs of their own with the repeated query batches left out: the grid
// embeds the queries only once.
std::vector<std::vector<std::string>> without_repeated_queries(
    std::vector<std::vector<std::string>> calls, const std::vector<std::string>& query_batch) {
  bool seen = false;
  std::erase_if(calls, [&](const std::vector<std::string>& call) {
    if (call != query_batch) {
      return false;
    }
    const bool repeat = seen;
    seen = true;
    return repeat;
  });
  return calls;
}

// The candidate as a pair's own simulation scores it: the whole chunk analysis for its counts.
report::OptimizeCandidate candidate_of_own_run(Setting s, const loader::Corpus& corpus,
                                               const retrieval::SimulationRun& run,
                                               const config::Config& config) {
  const diagnostics::SimSummary summary = diagnostics::summarize_results(
      run.results, config.low_sim_threshold, config.no_match_threshold);
  const diagnostics::ChunkStats stats = diagnostics::analyze_chunks(corpus, config).stats;
  report::OptimizeCandidate c;
  c.chunk_size = s.size;
  c.chunk_overlap = s.overlap;
  c.avg_top1_similarity = summary.avg_top1_similarity;
  c.low_similarity_queries = summary.low_similarity_queries;
  c.no_match_queries = summary.no_match_queries;
  c.expectation_failures =
      retrieval::count_expectation_failures(run.results, run.queries, config.top_k);
  c.dominant_rate = diagnostics::max_top1_share(run.results).value_or(0.0f);
  c.documents = corpus.documents.size();
  c.chunks = corpus.chunks.size();
  c.large_chunks = stats.large_chunks;
  c.small_chunks = stats.small_chunks;
  c.score = candidate_score(c, config.dominant_threshold);
  return c;
}

void expect_same_candidate(const report::OptimizeCandidate& a, const report::OptimizeCandidate& b) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.score), std::bit_cast<std::uint32_t>(b.score));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.avg_top1_similarity),
            std::bit_cast<std::uint32_t>(b.avg_top1_similarity));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.dominant_rate),
            std::bit_cast<std::uint32_t>(b.dominant_rate));
  EXPECT_EQ(
      std::tie(a.chunk_size, a.chunk_overlap, a.low_similarity_queries, a.no_match_queries,
               a.expectation_failures, a.documents, a.chunks, a.large_chunks, a.small_chunks),
      std::tie(b.chunk_size, b.chunk_overlap, b.low_similarity_queries, b.no_match_queries,
               b.expectation_failures, b.documents, b.chunks, b.large_chunks, b.small_chunks));
}

embeddings::cache_io::Entries cache_entries(const std::filesystem::path& cache_dir) {
  auto entries = embeddings::cache_io::read_entries(cache_dir / "embeddings.json");
  EXPECT_TRUE(entries) << entries.error().describe();
  return entries ? *entries : embeddings::cache_io::Entries();
}

// How the cache directory looks before the grid and before the runs of their own.
enum class CacheStart { kAbsent, kPartlyFilled, kRegularFile };

struct GridCase {
  const char* name;
  CacheStart start;
};

// Every setting of the grid gives the corpus, the results and the candidate a run of its own
// (load_corpus, run_queries, the chunk analysis) gives, one after another over the same kind of
// cache directory: the same chunk texts reach the embedder in the same batches, ties fall alike,
// the same warnings are written, and the cache ends up with the same entries. The failed save
// of a cache directory that is a file is the case where the in-memory entries are not in the
// file.
TEST(GridRunnerTest, EachSettingMatchesARunOfItsOwn) {
  const GridCase cases[] = {{"absent cache", CacheStart::kAbsent},
                            {"partly filled cache", CacheStart::kPartlyFilled},
                            {"cache dir is a file", CacheStart::kRegularFile}};
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_fixture(dir);
    config::Config base;
    base.top_k = 4;
    base.max_tokens = 7;  // some chunks of every setting are large or small
    base.min_tokens = 4;
    auto prepare = [&](const std::filesystem::path& cache_dir) {
      if (c.start == CacheStart::kRegularFile) {
        dir.write(cache_dir.filename().string(), "not a folder");
      } else if (c.start == CacheStart::kPartlyFilled) {
        // A setting of its own first: a later setting finds part of its chunks, and the next
        // one with the same chunks finds them all, so ties fall in another order.
        config::Config seed = config_of(base, {40, 4});
        seed.cache_dir = cache_dir;
        CountingEmbedder seeder;
        auto corpus = loader::load_corpus(dir / "docs", seed);
        ASSERT_TRUE(corpus);
        ASSERT_TRUE(retrieval::run_queries(*corpus, seeder, dir / "queries.txt", seed));
      }
    };
    config::Config grid_config = base;
    grid_config.cache_dir = dir / "grid-cache";
    config::Config alone_config = base;
    alone_config.cache_dir = dir / "alone-cache";
    prepare(grid_config.cache_dir);
    prepare(alone_config.cache_dir);

    CountingEmbedder grid_embedder;
    CountingEmbedder alone_embedder;
    GridRunner runner(dir / "docs", dir / "queries.txt", grid_embedder);
    std::string grid_warnings;
    std::string alone_warnings;
    for (const Setting& s : SETTINGS) {
      SCOPED_TRACE(::testing::Message() << s.size << "/" << s.overlap);
      const config::Config in_grid = config_of(grid_config, s);
      ::testing::internal::CaptureStderr();
      auto run = runner.run(in_grid);
      grid_warnings += ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(run) << run.error().describe();
      const config::Config own = config_of(alone_config, s);
      auto corpus = loader::load_corpus(dir / "docs", own);
      ASSERT_TRUE(corpus);
      ::testing::internal::CaptureStderr();
      auto alone = retrieval::run_queries(*corpus, alone_embedder, dir / "queries.txt", own);
      alone_warnings += ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(alone);
      expect_same_corpus(run->corpus, *corpus);
      EXPECT_EQ(run->queries, alone->queries);
      expect_same_results(run->results, alone->results);
      expect_same_candidate(
          score_run(s.size, s.overlap, run->corpus, run->results, run->queries, in_grid),
          candidate_of_own_run(s, *corpus, *alone, own));
    }
    EXPECT_EQ(grid_warnings, alone_warnings);
    ASSERT_GE(alone_embedder.calls.size(), 2u);
    EXPECT_EQ(grid_embedder.calls,
              without_repeated_queries(alone_embedder.calls, alone_embedder.calls[1]));
    if (c.start != CacheStart::kRegularFile) {
      EXPECT_EQ(cache_entries(grid_config.cache_dir), cache_entries(alone_config.cache_dir));
    }
  }
}

// A setting whose embedding fails ends the grid with the embedder's error; the entries of the
// settings before it are in the file, as their runs saved them.
TEST(GridRunnerTest, AFailingSettingKeepsTheEntriesSavedBeforeIt) {
  testing::TempDir dir;
  write_fixture(dir);
  config::Config base;
  base.cache_dir = dir / "cache";
  CountingEmbedder embedder;
  embedder.failing_call = 3;  // chunks and queries of the first setting, chunks of the second
  GridRunner runner(dir / "docs", dir / "queries.txt", embedder);
  std::vector<std::string> expected_keys;
  for (const Setting& s : SETTINGS) {
    auto run = runner.run(config_of(base, s));
    if (!run) {
      EXPECT_EQ(run.error().message(), "counting embedder failed");
      break;
    }
    for (const chunker::Chunk& chunk : run->corpus.chunks) {
      expected_keys.push_back(embeddings::cache_key(chunk.text, 4, "null"));
    }
  }
  ASSERT_EQ(embedder.calls.size(), 4u);
  const auto entries = cache_entries(base.cache_dir);
  for (const std::string& key : expected_keys) {
    EXPECT_TRUE(entries.contains(key)) << key;
  }
  std::sort(expected_keys.begin(), expected_keys.end());
  expected_keys.erase(std::unique(expected_keys.begin(), expected_keys.end()), expected_keys.end());
  EXPECT_EQ(entries.size(), expected_keys.size());
}

// The errors come in the order of a run of its own: a missing queries file is reported by the
// first setting, after its chunk vectors were saved.
TEST(GridRunnerTest, AMissingQueriesFileFailsAfterTheFirstSave) {
  testing::TempDir dir;
  write_fixture(dir);
  config::Config base;
  base.cache_dir = dir / "cache";
  CountingEmbedder embedder;
  GridRunner runner(dir / "docs", dir / "missing.txt", embedder);
  auto run = runner.run(config_of(base, SETTINGS[0]));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message().rfind("reading queries file", 0), 0u) << run.error().message();
  EXPECT_TRUE(std::filesystem::exists(base.cache_dir / "embeddings.json"));
  GridRunner nowhere(dir / "nowhere", dir / "queries.txt", embedder);
  auto missing = nowhere.run(config_of(base, SETTINGS[0]));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("documents path does not exist: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane::commands
