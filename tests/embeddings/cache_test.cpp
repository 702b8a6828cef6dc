// The embedding cache file and the gathering of chunk vectors through it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "chunker.h"
#include "config.h"
#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "retrieval/run.h"
#include "test_support.h"

namespace kelvane::embeddings {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

// Counts its calls and records the texts; each text gets a fresh vector {serial, length}, the
// text "nan" a vector with a NaN component.
class CountingEmbedder final : public Embedder {
 public:
  explicit CountingEmbedder(std::uint64_t dim = 64) : m_dim(dim) {}
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override {
    received.push_back(texts);
    if (failing) {
      return fail("embedder down");
    }
    std::vector<Vector> out;
    for (const auto& text : texts) {
      if (text == "nan") {
        out.push_back({1.0f, std::numeric_limits<float>::quiet_NaN()});
      } else {
        out.push_back({static_cast<float>(serial++), static_cast<float>(text.size())});
      }
    }
    return out;
  }
  std::uint64_t dim() const override { return m_dim; }

  std::vector<std::vector<std::string>> received;
  bool failing = false;
  std::uint64_t serial = 1;

 private:
  std::uint64_t m_dim;
};

std::vector<chunker::Chunk> make_chunks(const std::vector<std::string>& texts) {
  std::vector<chunker::Chunk> chunks;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunker::Chunk c;
    c.id = "doc#" + std::to_string(i);
    c.doc_id = "doc";
    c.text = texts[i];
    chunks.push_back(c);
  }
  return chunks;
}

std::vector<std::string> ids_of(const retrieval::EmbeddedChunks& result) {
  std::vector<std::string> ids;
  for (const auto& [id, vector] : result) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct FileId {
  ino_t inode;
  timespec mtime;
};

FileId file_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

class EmbedChunksCachedTest : public ::testing::Test {
 protected:
  EmbedChunksCachedTest() { config.cache_dir = dir / "cache" / "nested"; }
  fs::path cache_file() const { return config.cache_dir / "embeddings.json"; }
  Result<retrieval::EmbeddedChunks> run(const std::vector<std::string>& texts, Embedder& embedder) {
    return retrieval::embed_chunks_cached(make_chunks(texts), embedder, config);
  }
  EmbeddingCache load_file() const {
    auto cache = EmbeddingCache::load(cache_file());
    EXPECT_TRUE(cache) << cache.error().describe();
    return std::move(*cache);
  }

  TempDir dir;
  config::Config config;
};

TEST_F(EmbedChunksCachedTest, ColdRunWritesTheFileAndAWarmRunReusesIt) {
  CountingEmbedder cold;
  auto first = run({"alpha", "beta"}, cold);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(cold.received.size(), 1u);
  EXPECT_EQ(cold.received[0], (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"doc#0", "doc#1"}));
  EXPECT_EQ(dir_entries(config.cache_dir), std::vector<std::string>{"embeddings.json"});
  EmbeddingCache cache = load_file();
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_NE(cache.find(cache_key("alpha", 64, "null")), nullptr);
  EXPECT_EQ(*cache.find(cache_key("alpha", 64, "null")), (*first)[0].second);

  const FileId before = file_id(cache_file());
  CountingEmbedder warm;
  auto second = run({"alpha", "beta"}, warm);
  ASSERT_TRUE(second);
  EXPECT_TRUE(warm.received.empty());
  EXPECT_EQ(*second, *first);
  const FileId after = file_id(cache_file());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

TEST_F(EmbedChunksCachedTest, FoundChunksComeBeforeNewlyEmbeddedOnes) {
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"x", "beta"}, embedder));
  auto out = run({"alpha", "beta", "gamma"}, embedder);
  ASSERT_TRUE(out);
  ASSERT_EQ(embedder.received.size(), 2u);
  EXPECT_EQ(embedder.received[1], (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(ids_of(*out), (std::vector<std::string>{"doc#1", "doc#0", "doc#2"}));
  EXPECT_EQ(load_file().size(), 4u);
}

TEST_F(EmbedChunksCachedTest, EqualTextsOnAColdCacheAreAllSentAndTheLaterVectorIsKept) {
  CountingEmbedder embedder;
  auto out = run({"same", "same"}, embedder);
  ASSERT_TRUE(out);
  EXPECT_EQ(embedder.received[0], (std::vector<std::string>{"same", "same"}));
  EmbeddingCache cache = load_file();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.find(cache_key("same", 64, "null")), (*out)[1].second);
}

TEST_F(EmbedChunksCachedTest, KeyTakesTheDimensionAndTheModel) {
  CountingEmbedder null_embedder(64);
  ASSERT_TRUE(run({"abc"}, null_embedder));
  config.embedder = config::EmbedderConfig::openai("text-embedding-3-small", "http://unused");
  CountingEmbedder openai_embedder(1536);
  ASSERT_TRUE(run({"abc"}, openai_embedder));
  EXPECT_EQ(openai_embedder.received.size(), 1u);
  EmbeddingCache cache = load_file();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.find("2f87a6bd1ca34685cf734a67b72d4ffd7dbf195014e6f51fd1d8566b07b09ed9"),
            nullptr);
  EXPECT_NE(cache.find("59d49bee7a389646b43197b01f56c2ad49c145b1ecd7f56a7172fc74c2d334f3"),
            nullptr);
}

TEST_F(EmbedChunksCachedTest, NoChunksNeitherEmbedsNorWrites) {
  CountingEmbedder embedder;
  auto out = run({}, embedder);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(embedder.received.empty());
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(EmbedChunksCachedTest, EmbedderFailureLeavesTheFileAlone) {
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"alpha"}, embedder));
  const std::string before = kelvane::testing::read_file(cache_file());
  embedder.failing = true;
  auto out = run({"alpha", "beta"}, embedder);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "embedder down");
  EXPECT_EQ(kelvane::testing::read_file(cache_file()), before);
}

TEST_F(EmbedChunksCachedTest, BrokenCacheFilesFailAndStayUntouched) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "{oops"},
      {"not an object", "[[1.0]]"},
      {"value not an array", R"({"k":1.0})"},
      {"component not a number", R"({"k":[1.0,"2"]})"},
      {"null component", R"({"k":[null]})"},
      {"text after the object", R"({"k":[1.0]}{})"},
      {"invalid UTF-8", "{\"k\xFF\":[1.0]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config.cache_dir);
    dir.write("cache/nested/embeddings.json", c.content);
    CountingEmbedder embedder;
    auto out = run({"alpha"}, embedder);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "parsing embedding cache json");
    EXPECT_EQ(out.error().chain().size(), 2u);
    EXPECT_TRUE(embedder.received.empty());
    EXPECT_EQ(kelvane::testing::read_file(cache_file()), c.content);
  }
}

TEST_F(EmbedChunksCachedTest, UnreadableCacheFileFails) {
  fs::create_directories(cache_file());  // a directory has metadata but cannot be read
  CountingEmbedder embedder;
  auto out = run({"alpha"}, embedder);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "reading embedding cache");
  EXPECT_NE(out.error().describe().find("(os error "), std::string::npos);
}

TEST_F(EmbedChunksCachedTest, FailedSaveWarnsAndTheRunGoesOn) {
  config.cache_dir = dir.write("not-a-dir", "x");
  CountingEmbedder embedder;
  ::testing::internal::CaptureStderr();
  auto out = run({"alpha"}, embedder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  const std::string prefix = "warning: embedding cache persist failed: ";
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(EmbedChunksCachedTest, NonFiniteVectorsAreReturnedButNotStored) {
  CountingEmbedder embedder;
  auto out = run({"nan", "fine"}, embedder);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_TRUE(std::isnan((*out)[0].second[1]));
  EmbeddingCache cache = load_file();  // still readable
  EXPECT_EQ(cache.find(cache_key("nan", 64, "null")), nullptr);
  EXPECT_NE(cache.find(cache_key("fine", 64, "null")), nullptr);
  ASSERT_TRUE(run({"nan", "fine"}, embedder));
  EXPECT_EQ(embedder.received.back(), std::vector<std::string>{"nan"});
}

TEST_F(EmbedChunksCachedTest, ConcurrentRunsKeepTheFileReadable) {
  constexpr int rounds = 40;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int status = 0;
      for (int i = 0; i < rounds && status == 0; ++i) {
        CountingEmbedder embedder;
        std::string text = "child" + std::to_string(child) + " round" + std::to_string(i);
        status = run({text, "shared"}, embedder) ? 0 : 1;
      }
      ::_exit(status);
    }
  }
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EmbeddingCache cache = load_file();
  EXPECT_GE(cache.size(), 2u);
  EXPECT_EQ(dir_entries(config.cache_dir), std::vector<std::string>{"embeddings.json"});
}

class EmbeddingCacheTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(EmbeddingCacheTest, AbsentFileGivesAnEmptyCacheAndCleanSaveWritesNothing) {
  auto cache = EmbeddingCache::load(dir / "missing" / "embeddings.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_FALSE(cache->dirty());
  ASSERT_TRUE(cache->save());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(EmbeddingCacheTest, CompactFileRoundTripsShortest32BitNumbers) {
  const fs::path path = dir / "embeddings.json";
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache);
  cache->insert("k", {1.0f, 0.1f, -2.5f});
  EXPECT_TRUE(cache->dirty());
  ASSERT_TRUE(cache->save());
  EXPECT_FALSE(cache->dirty());
  EXPECT_EQ(kelvane::testing::read_file(path), R"({"k":[1.0,0.1,-2.5]})");

  const Vector awkward = {1e-7f, 3.4028235e38f, -0.0f, 16777216.0f, 1.17549435e-38f, 1e-45f};
  cache->insert("k", awkward);
  ASSERT_TRUE(cache->save());
  auto again = EmbeddingCache::load(path);
  ASSERT_TRUE(again) << again.error().describe();
  ASSERT_NE(again->find("k"), nullptr);
  EXPECT_EQ(*again->find("k"), awkward);
  EXPECT_TRUE(std::signbit((*again->find("k"))[2]));
}

TEST_F(EmbeddingCacheTest, LaterMemberWins) {
  const fs::path path = dir.write("embeddings.json", R"({"k":[1],"j":[],"k":[2.5,-3]})");
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache) << cache.error().describe();
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(*cache->find("k"), (Vector{2.5f, -3.0f}));
  EXPECT_TRUE(cache->find("j")->empty());
}

TEST_F(EmbeddingCacheTest, FailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path path = dir / "embeddings.json";
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache);
  dir.write("embeddings.json/occupied", "x");  // the target is now a non-empty directory
  cache->insert("k", {1.0f});
  auto saved = cache->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "renaming embedding cache temp file");
  EXPECT_TRUE(cache->dirty());
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"embeddings.json"});
  EXPECT_EQ(dir_entries(path), std::vector<std::string>{"occupied"});
}

}  // namespace
}  // namespace kelvane::embeddings
