// The embedding cache file and the gathering of chunk vectors through it.

#include "embeddings/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chunker.h"
#include "config.h"
#include "embeddings/cache_guard.h"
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
  // The default of 64 matches the dimension the tests pass to cache_key(text, 64, "null"), so
  // those keys find what a run with the default config stored.
  explicit CountingEmbedder(std::uint64_t dim = 64) : m_dim(dim) {}
  // The batch is recorded before the failure check, so a failed call still appears in received,
  // and tests count embedder calls by received.size().
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) override {
    received.emplace_back(texts.begin(), texts.end());
    if (failing) {
      return fail("embedder down");
    }
    std::vector<Vector> out;
    for (const auto& text : texts) {
      // A NaN vector does not advance serial, so the vectors of the other texts keep their serial
      // numbers.
      if (text == "nan") {
        out.push_back({1.0f, std::numeric_limits<float>::quiet_NaN()});
      } else {
        // serial rises once per vector, so equal texts in one batch still get different vectors:
        // "same","same" gives {1,4} then {2,4}, which lets a test tell which one was kept.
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

// Ids are "doc#" plus the input position, so the order of ids in a result shows how the run
// reordered the chunks.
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

// Keeps the result's order, which the ordering tests compare against.
std::vector<std::string> ids_of(const retrieval::EmbeddedChunks& result) {
  std::vector<std::string> ids;
  for (const auto& [id, vector] : result) {
    ids.push_back(id);
  }
  return ids;
}

// Sorted so comparisons do not depend on directory iteration order; temporary files and
// subdirectories are listed too, which is how the tests see leftovers.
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

// The same inode and mtime before and after show the file was neither replaced by a rename nor
// rewritten in place; a failed stat is reported and leaves both zeroed.
FileId file_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

// Sets the save hooks for one test and puts the program's back at scope end.
class HooksGuard {
 public:
  // Copying is deleted so the restore in the destructor runs once per guard.
  explicit HooksGuard(cache_guard::SaveHooks hooks) { cache_guard::save_hooks = hooks; }
  // Restoring a default-constructed SaveHooks assumes the program runs with the default hooks.
  ~HooksGuard() { cache_guard::save_hooks = cache_guard::SaveHooks(); }
  HooksGuard(const HooksGuard&) = delete;
  HooksGuard& operator=(const HooksGuard&) = delete;
};

// The id of a process that has ended and been reaped, so no process of that id is alive.
pid_t dead_pid() {
  // The child exits at once and waitpid reaps it, so the id belongs to no living process when
  // returned.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

class EmbedChunksCachedTest : public ::testing::Test {
 protected:
  // Two levels below a directory that does not exist yet, so the first save has to create the
  // parents; an empty run must leave "cache" absent.
  EmbedChunksCachedTest() { config.cache_dir = dir / "cache" / "nested"; }
  fs::path cache_file() const { return config.cache_dir / "embeddings.json"; }
  // The config goes with every run, so switching config.embedder changes the keys the run stores
  // and looks up.
  Result<retrieval::EmbeddedChunks> run(const std::vector<std::string>& texts, Embedder& embedder) {
    return retrieval::embed_chunks_cached(make_chunks(texts), embedder, config);
  }
  // A fresh load, independent of any run's in-memory cache, shows what is really on disk.
  EmbeddingCache load_file() const {
    auto cache = EmbeddingCache::load(cache_file());
    EXPECT_TRUE(cache) << cache.error().describe();
    return std::move(*cache);
  }

  TempDir dir;
  config::Config config;
};

// A cold run sends everything in one batch and leaves the cache file as the only entry; a warm run
// finds everything, calls no embedder and does not save, so inode and mtime stay the same.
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
  // "beta" was stored by the first run, so doc#1 comes first and the newly embedded doc#0 and
  // doc#2 follow in input order; the file then holds x, beta, alpha and gamma.
  EXPECT_EQ(ids_of(*out), (std::vector<std::string>{"doc#1", "doc#0", "doc#2"}));
  EXPECT_EQ(load_file().size(), 4u);
}

TEST_F(EmbedChunksCachedTest, EqualTextsOnAColdCacheAreAllSentAndTheLaterVectorIsKept) {
  CountingEmbedder embedder;
  auto out = run({"same", "same"}, embedder);
  ASSERT_TRUE(out);
  // Nothing deduplicates equal texts before embedding, so both go into the one batch.
  EXPECT_EQ(embedder.received[0], (std::vector<std::string>{"same", "same"}));
  EmbeddingCache cache = load_file();
  EXPECT_EQ(cache.size(), 1u);
  // One key for both, holding the second vector (serial 2), the one returned for doc#1.
  EXPECT_EQ(*cache.find(cache_key("same", 64, "null")), (*out)[1].second);
}

TEST_F(EmbedChunksCachedTest, KeyTakesTheDimensionAndTheModel) {
  CountingEmbedder null_embedder(64);
  ASSERT_TRUE(run({"abc"}, null_embedder));
  // Another model and dimension give another key for the same text, so "abc" is embedded again and
  // the file ends with two entries.
  config.embedder = config::EmbedderConfig::openai("text-embedding-3-small", "http://unused");
  CountingEmbedder openai_embedder(1536);
  ASSERT_TRUE(run({"abc"}, openai_embedder));
  EXPECT_EQ(openai_embedder.received.size(), 1u);
  EmbeddingCache cache = load_file();
  EXPECT_EQ(cache.size(), 2u);
  // Literal keys pin the output of cache_key, so any change to how keys are formed fails here.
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
  // Not even the cache directory is created when there is nothing to embed.
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(EmbedChunksCachedTest, EmbedderFailureLeavesTheFileAlone) {
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"alpha"}, embedder));
  const std::string before = kelvane::testing::read_file(cache_file());
  embedder.failing = true;
  auto out = run({"alpha", "beta"}, embedder);
  ASSERT_FALSE(out);
  // The embedder's error comes back unchanged, and no save runs, so the file's bytes stay
  // identical.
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
  // Every malformed file gives the same outer message with exactly one cause beneath it; the load
  // fails before any embedding, and the file is not rewritten.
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
  // describe() carries the system error text after the message.
  EXPECT_EQ(out.error().message(), "reading embedding cache");
  EXPECT_NE(out.error().describe().find("(os error "), std::string::npos);
}

// A file whose metadata cannot be had loads as an empty cache, and the save's read takes it the
// same way: the save puts the file in its place (the rename replaces a link) without a warning.
TEST_F(EmbedChunksCachedTest, FileWithoutMetadataIsEmptyForTheLoadAndTheSave) {
  // Each case gets its own cache directory so the links cannot disturb each other; "plain" is the
  // regular file that "plain/inside" has to pass through.
  struct Case {
    const char* name;
    std::string link_target;
  };
  const Case cases[] = {
      {"link to itself", "embeddings.json"},
      {"link through a regular file", "plain/inside"},
      {"link to a name too long", std::string(300, 'n')},
      {"dangling link", "absent.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.cache_dir = dir / c.name;
    dir.write(std::string(c.name) + "/plain", "x");
    ASSERT_EQ(::symlink(c.link_target.c_str(), cache_file().c_str()), 0);
    CountingEmbedder embedder;
    ::testing::internal::CaptureStderr();
    auto out = run({"alpha"}, embedder);
    // An empty stderr shows the save went through without the persist warning.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(embedder.received.size(), 1u);
    struct stat st {};
    // lstat looks at the name itself: the link has been replaced by a regular file, not followed.
    ASSERT_EQ(::lstat(cache_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(load_file().find(cache_key("alpha", 64, "null")), nullptr);
    EXPECT_EQ(dir_entries(config.cache_dir),
              (std::vector<std::string>{"embeddings.json", "plain"}));
  }
}

TEST_F(EmbedChunksCachedTest, FailedSaveWarnsAndTheRunGoesOn) {
  // The cache directory is a regular file, so the save cannot create its directory or temporary
  // file.
  config.cache_dir = dir.write("not-a-dir", "x");
  CountingEmbedder embedder;
  ::testing::internal::CaptureStderr();
  auto out = run({"alpha"}, embedder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
  const std::string prefix = "warning: embedding cache persist failed: ";
  // The warning must begin with the prefix, carry the system error and be exactly one line ending
  // in a newline.
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// The vector with a NaN reaches the caller but is kept out of the file, which stays parseable.
TEST_F(EmbedChunksCachedTest, NonFiniteVectorsAreReturnedButNotStored) {
  CountingEmbedder embedder;
  auto out = run({"nan", "fine"}, embedder);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_TRUE(std::isnan((*out)[0].second[1]));
  EmbeddingCache cache = load_file();  // still readable
  EXPECT_EQ(cache.find(cache_key("nan", 64, "null")), nullptr);
  EXPECT_NE(cache.find(cache_key("fine", 64, "null")), nullptr);
  // "fine" is found on the second run, so only "nan" is sent again, because it was never stored.
  ASSERT_TRUE(run({"nan", "fine"}, embedder));
  EXPECT_EQ(embedder.received.back(), std::vector<std::string>{"nan"});
}

// Two forked children each run 40 rounds, each round with a text of its own and one shared text,
// saving on every round.
TEST_F(EmbedChunksCachedTest, ConcurrentRunsKeepTheFileReadable) {
  constexpr int ROUNDS = 40;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int status = 0;
      for (int i = 0; i < ROUNDS && status == 0; ++i) {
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
  // The only checks are that the file still parses, has at least the shared entry plus one more,
  // and that no temporary file is left.
  EmbeddingCache cache = load_file();
  EXPECT_GE(cache.size(), 2u);
  EXPECT_EQ(dir_entries(config.cache_dir), std::vector<std::string>{"embeddings.json"});
}

// Reads `fd` until a line is complete or the writer closes it; false if nothing came for a
// minute, long past any delay of a loaded machine.
bool read_line(int fd, std::string& text) {
  // Returns false on timeout, on a read error, or on end of file before a newline; bytes after the
  // newline stay in text.
  while (text.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (::poll(&p, 1, 60'000) != 1 || (n = ::read(fd, buf, sizeof buf)) <= 0) {
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Blocks until every write end is closed, which for the pipe below means until the child has
// exited.
std::string read_all(int fd) {
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The lock is an flock on the cache directory itself; a notice delay of 0 makes a blocked save
// print its notice at once.
TEST_F(EmbedChunksCachedTest, SaveWaitsForTheLockAsLongAsItIsHeldAndSaysSoOnce) {
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"alpha"}, embedder));
  const std::string before = kelvane::testing::read_file(cache_file());
  // Another run's save holds the directory's lock.
  const int other = ::open(config.cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  cache_guard::SaveHooks hooks;
  hooks.lock_notice_after = std::chrono::milliseconds(0);
  HooksGuard guard(hooks);
  // The load takes no lock, and a run that embeds nothing neither saves nor locks.
  ::testing::internal::CaptureStderr();
  auto warm = run({"alpha"}, embedder);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(warm);

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its copy of the locked descriptor because both copies share one lock, so the
  // parent's close could not release it while the child still held its copy.
  if (pid == 0) {
    ::close(other);  // the parent's descriptor keeps the lock
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    CountingEmbedder child_embedder;
    auto cold = run({"alpha", "beta"}, child_embedder);
    ::_exit(cold && cold->size() == 2 && child_embedder.received.size() == 1 ? 0 : 1);
  }
  ::close(err[1]);
  std::string said;
  // The notice line shows the child is blocked on the lock, so its file must still be as it was.
  const bool waiting = read_line(err[0], said);
  // Told it waits, the child cannot have saved: the lock is still held.
  const std::string during = kelvane::testing::read_file(cache_file());
  ::close(other);
  // Without a notice the child may be blocked for good, and waitpid below would hang.
  if (!waiting) {
    ::kill(pid, SIGKILL);
  }
  // Whatever else the child writes is collected, so a second notice line would make the comparison
  // fail.
  said += read_all(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(during, before);
  EXPECT_EQ(said, "waiting for the embedding cache lock on " + config.cache_dir.string() + "\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EmbeddingCache cache = load_file();
  EXPECT_NE(cache.find(cache_key("alpha", 64, "null")), nullptr);
  EXPECT_NE(cache.find(cache_key("beta", 64, "null")), nullptr);
  EXPECT_EQ(dir_entries(config.cache_dir), std::vector<std::string>{"embeddings.json"});
}

TEST_F(EmbedChunksCachedTest, SaveRemovesTheTemporaryFilesOfDeadProcessesOnly) {
  // Only a name of the exact form base, dead pid, sixteen lowercase hex digits, ".tmp" is removed;
  // uppercase or short hex, no random part, a leading zero, a suffix or another base name all keep
  // the file.
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"embeddings.json." + dead + ".0123456789abcdef.tmp", true},
      {"embeddings.json." + live + ".0123456789abcdef.tmp", false},
      {"embeddings.json.1.fedcba9876543210.tmp", false},  // init, alive whoever owns it
      {"embeddings.json." + dead + ".0123456789ABCDEF.tmp", false},
      {"embeddings.json." + dead + ".0123456789abcde.tmp", false},
      {"embeddings.json." + dead + ".tmp", false},
      {"embeddings.json.0" + dead + ".0123456789abcdef.tmp", false},
      {"embeddings.json." + dead + ".0123456789abcdef.tmp.old", false},
      {"other.json." + dead + ".0123456789abcdef.tmp", false},
      {"embeddings.tmp", false},
  };
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"alpha"}, embedder));
  for (const Case& c : cases) {
    dir.write("cache/nested/" + c.name, "partial");
  }
  const std::string dead_dir = "embeddings.json." + dead + ".aaaaaaaaaaaaaaaa.tmp";
  fs::create_directories(config.cache_dir / dead_dir / "inside");
  const std::vector<std::string> all = dir_entries(config.cache_dir);

  // Cleanup happens only in a save, and a run with nothing to embed does not save.
  ASSERT_TRUE(run({"alpha"}, embedder));  // nothing embedded: no save, nothing removed
  EXPECT_EQ(dir_entries(config.cache_dir), all);
  ASSERT_TRUE(run({"alpha", "beta"}, embedder));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(config.cache_dir / c.name), !c.removed);
  }
  // A directory whose name has the removable form is left in place with its contents.
  EXPECT_TRUE(fs::exists(config.cache_dir / dead_dir / "inside"));
  EXPECT_NE(load_file().find(cache_key("beta", 64, "null")), nullptr);
}

// The hook of a save child: tells the parent the temporary file is written, then waits until the
// parent closes the release pipe.
int g_ready_fd = -1;
int g_release_fd = -1;
// Writes one byte to say the temporary file exists, then blocks on the release pipe until the
// parent closes its end and read returns 0.
void announce_and_wait(const fs::path&) {
  char byte = 'x';
  ssize_t n = ::write(g_ready_fd, &byte, 1);
  n = ::read(g_release_fd, &byte, 1);
  (void)n;
}

// The child is killed while the save is paused in the hook; a fatal signal must end the child with
// that signal and leave no temporary file, while an ignored one lets the save finish.
TEST_F(EmbedChunksCachedTest, SignalThatEndsASaveRemovesItsTemporaryFile) {
  struct Case {
    const char* name;
    int sig;
    bool ignored;  // the run ignores the signal, as under nohup
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"ignored SIGHUP", SIGHUP, true},
  };
  CountingEmbedder embedder;
  ASSERT_TRUE(run({"alpha"}, embedder));
  const std::string before = kelvane::testing::read_file(cache_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      g_ready_fd = ready[1];
      g_release_fd = release[0];
      // Set directly, without HooksGuard, because the child ends with _exit.
      cache_guard::save_hooks.temp_written = announce_and_wait;
      // Each signal as this case wants it, whatever the test binary was started with (a shell
      // starts a background job with SIGINT ignored).
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::signal(sig, c.ignored && sig == c.sig ? SIG_IGN : SIG_DFL);
      }
      CountingEmbedder child_embedder;
      // c.name is a text not stored yet, so the child has something to embed and must save.
      bool ok = run({"alpha", c.name}, child_embedder).has_value();
      // Past the save every signal has its action of before.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        ok = ok && ::sigaction(sig, nullptr, &now) == 0 &&
             now.sa_handler == (c.ignored && sig == c.sig ? SIG_IGN : SIG_DFL);
      }
      ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // One byte read means the child reached the hook; 0 would mean it ended before writing the
    // temporary file.
    const bool at_hook = ::read(ready[0], &byte, 1) == 1;
    // Taken while the child is paused: the cache file and its temporary file.
    const std::vector<std::string> during = dir_entries(config.cache_dir);
    ::kill(pid, c.sig);
    ::close(release[1]);  // a child that lives on finishes its save
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    EXPECT_TRUE(at_hook);
    EXPECT_EQ(during.size(), 2u);  // the cache and the temporary file
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_NE(kelvane::testing::read_file(cache_file()), before);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      EXPECT_EQ(kelvane::testing::read_file(cache_file()), before);
    }
    // In every case the temporary file is gone, renamed or removed.
    EXPECT_EQ(dir_entries(config.cache_dir), std::vector<std::string>{"embeddings.json"});
  }
}

class EmbeddingCacheTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// A clean cache's save writes nothing, not even the parent directory.
TEST_F(EmbeddingCacheTest, AbsentFileGivesAnEmptyCacheAndCleanSaveWritesNothing) {
  auto cache = EmbeddingCache::load(dir / "missing" / "embeddings.json");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_FALSE(cache->dirty());
  ASSERT_TRUE(cache->save());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The file is written compact, each float as its shortest text, with ".0" on integral values.
TEST_F(EmbeddingCacheTest, CompactFileRoundTripsShortest32BitNumbers) {
  const fs::path path = dir / "embeddings.json";
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache);
  cache->insert("k", {1.0f, 0.1f, -2.5f});
  EXPECT_TRUE(cache->dirty());
  ASSERT_TRUE(cache->save());
  EXPECT_FALSE(cache->dirty());
  EXPECT_EQ(kelvane::testing::read_file(path), R"({"k":[1.0,0.1,-2.5]})");

  // Smallest normal, smallest subnormal, the largest float and negative zero test the ends of the
  // range.
  const Vector awkward = {1e-7f, 3.4028235e38f, -0.0f, 16777216.0f, 1.17549435e-38f, 1e-45f};
  cache->insert("k", awkward);
  ASSERT_TRUE(cache->save());
  auto again = EmbeddingCache::load(path);
  ASSERT_TRUE(again) << again.error().describe();
  ASSERT_NE(again->find("k"), nullptr);
  EXPECT_EQ(*again->find("k"), awkward);
  // Vector equality treats -0 and 0 as equal, so the sign is checked apart.
  EXPECT_TRUE(std::signbit((*again->find("k"))[2]));
}

// Of duplicate keys the later one wins, and an empty array is a valid vector.
TEST_F(EmbeddingCacheTest, LaterMemberWins) {
  const fs::path path = dir.write("embeddings.json", R"({"k":[1],"j":[],"k":[2.5,-3]})");
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache) << cache.error().describe();
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(*cache->find("k"), (Vector{2.5f, -3.0f}));
  EXPECT_TRUE(cache->find("j")->empty());
}

// A save rereads the file, keeps its current entries, and writes the run's own new entries over
// them.
TEST_F(EmbeddingCacheTest, SaveAddsItsEntriesToTheFileAsItIsNow) {
  const fs::path path = dir.write("embeddings.json", R"({"old":[1.0]})");
  auto first = EmbeddingCache::load(path);
  auto second = EmbeddingCache::load(path);
  ASSERT_TRUE(first && second);
  second->insert("old", {2.0f});
  second->insert("both", {3.0f});
  second->insert("second", {4.0f});
  ASSERT_TRUE(second->save());
  first->insert("both", {5.0f});
  first->insert("first", {6.0f});
  ASSERT_TRUE(first->save());
  EXPECT_FALSE(first->dirty());
  auto merged = EmbeddingCache::load(path);
  ASSERT_TRUE(merged);
  // The saving cache itself is checked too: after the save it holds the merged contents, not only
  // what it loaded.
  for (const EmbeddingCache* cache : {&*merged, &*first}) {
    auto at = [&](const char* key) {
      const Vector* v = cache->find(key);
      return v == nullptr ? Vector{} : *v;
    };
    EXPECT_EQ(cache->size(), 4u);
    EXPECT_EQ(at("old"), Vector{2.0f});   // as the file is now, not as the first run loaded it
    EXPECT_EQ(at("both"), Vector{5.0f});  // the run's own vector wins for a key it embedded
    EXPECT_EQ(at("second"), Vector{4.0f});
    EXPECT_EQ(at("first"), Vector{6.0f});
  }
  // A run that saved before keeps nothing from its own save over what another run saved since.
  second->insert("second again", {7.0f});
  ASSERT_TRUE(second->save());
  first->insert("first again", {8.0f});
  ASSERT_TRUE(first->save());
  auto last = EmbeddingCache::load(path);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 6u);
  ASSERT_NE(last->find("second again"), nullptr);
  ASSERT_NE(last->find("first again"), nullptr);
  EXPECT_EQ(*last->find("both"), Vector{5.0f});
}

// The save rereads the file before writing; when it cannot, it fails with the load's message,
// keeps the cache dirty, and leaves neither a temporary file nor a changed file.
TEST_F(EmbeddingCacheTest, FileUnreadableUnderTheLockIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a directory
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "{oops", "parsing embedding cache json"},
      {"truncated", R"({"k":[1.0,)", "parsing embedding cache json"},
      {"a directory", std::nullopt, "reading embedding cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const fs::path path = scratch / "embeddings.json";
    auto cache = EmbeddingCache::load(path);
    ASSERT_TRUE(cache);
    cache->insert("mine", {1.0f});
    if (c.content) {
      scratch.write("embeddings.json", *c.content);
    } else {
      fs::create_directories(path / "inside");
    }
    auto saved = cache->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_TRUE(cache->dirty());
    EXPECT_EQ(dir_entries(scratch.path()), std::vector<std::string>{"embeddings.json"});
    if (c.content) {
      EXPECT_EQ(kelvane::testing::read_file(path), *c.content);
    } else {
      EXPECT_EQ(dir_entries(path), std::vector<std::string>{"inside"});
    }
    // Once the file is repaired, a later save still writes what was not saved.
    fs::remove_all(path);
    // The entry still pending from the failed save is written once the path is free.
    ASSERT_TRUE(cache->save());
    EXPECT_EQ(kelvane::testing::read_file(path), R"({"mine":[1.0]})");
  }
}

// A file past 4 GiB, the bytes after a whole object a hole of zeros (so it takes no room): the
// load and the save's read both hand it to the reader, which refuses it for its text and not its
// size, and the file stays as it was.
TEST_F(EmbeddingCacheTest, FilePastFourGibibytesIsReadNotRefusedForItsSize) {
  // The pending insert is made before the large file appears, so the save has something to write.
  const fs::path path = dir / "embeddings.json";
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache);
  cache->insert("mine", {1.0f});
  dir.write("embeddings.json", R"({"k":[1.0]})");
  // 2^32 + 4096 bytes: a size held in 32 bits would read as 4096. truncate fills the bytes after
  // the object with zeros, so the refusal is for trailing text.
  constexpr off_t SIZE = (off_t{1} << 32) + 4096;
  if (::truncate(path.c_str(), SIZE) != 0) {
    GTEST_SKIP() << "this file system holds no file of 4 GiB: " << std::strerror(errno);
  }
  const FileId before = file_id(path);
  const std::string refusal = "parsing embedding cache json: text after the object";
  auto loaded = EmbeddingCache::load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().describe(), refusal);
  auto saved = cache->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().describe(), refusal);
  EXPECT_TRUE(cache->dirty());
  const FileId after = file_id(path);
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(SIZE));
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"embeddings.json"});
}

// Turns the cache file into a non-empty directory once the temporary file is written.
fs::path g_rename_target;
// A non-empty directory at the target makes renaming the temporary file over it fail after the
// temporary file is written.
void occupy_rename_target(const fs::path&) { fs::create_directories(g_rename_target / "occupied"); }

TEST_F(EmbeddingCacheTest, FailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path path = dir / "embeddings.json";
  auto cache = EmbeddingCache::load(path);
  ASSERT_TRUE(cache);
  g_rename_target = path;
  cache_guard::SaveHooks hooks;
  hooks.temp_written = occupy_rename_target;
  HooksGuard guard(hooks);
  cache->insert("k", {1.0f});
  auto saved = cache->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "renaming embedding cache temp file");
  EXPECT_TRUE(cache->dirty());
  // The failed rename leaves no temporary file behind, and the cache stays dirty for a later save.
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"embeddings.json"});
  EXPECT_EQ(dir_entries(path), std::vector<std::string>{"occupied"});
}

}  // namespace
}  // namespace kelvane::embeddings
