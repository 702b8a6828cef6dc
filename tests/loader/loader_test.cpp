/*
 * Tests the document loader from end to end. Covered are the walk that finds supported files under
 * a root, the byte order and text ids it gives them, and how it leaves out the run's own
 * embeddings cache by device and inode. Also covered are the errors for bad roots and unreadable
 * files, the split of YAML front matter and its conversion to flat string metadata, titles, text
 * normalisation, and the chunked corpus from load_corpus and CorpusSource. Small helpers turn
 * results into id lists or ordered maps, so each expectation compares plain values. Some tests
 * change the working directory or the effective user through guards that undo the change at scope
 * end, so every load that depends on them must run inside that scope.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "loader/corpus.h"
#include "loader/front_matter.h"
#include "test_support.h"

namespace kelvane::loader {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::FileModeUser;
using kelvane::testing::Identity;
using kelvane::testing::TempDir;
using Meta = std::map<std::string, std::string>;

// Keeps the loader's own order, so a comparison against an expected list checks the walk order as
// well as the set of ids.
std::vector<std::string> ids_of(const std::vector<Document>& docs) {
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const Document& d : docs) {
    ids.push_back(d.id);
  }
  return ids;
}

// Loads as `who` (none: the current user), for whom file modes hold when it is not root.
Result<std::vector<Document>> load_as(const std::optional<Identity>& who, const fs::path& root) {
  // The guard holds the switched identity only for its lifetime, so the load must happen inside it
  // for file modes to apply to that user; the old identity is back once the function returns.
  kelvane::testing::EffectiveIdentity as(who);
  return load_documents(root);
}

// Reduces a load to its top-level error message, or the marker "(loaded)" on success, so a test
// that expected a failure shows plainly that the load went through instead.
std::string error_of(const fs::path& root, const std::optional<Identity>& who = std::nullopt) {
  auto docs = load_as(who, root);
  // message() is only the outer context; describe(), used elsewhere, adds the cause after ": ", as
  // UnreadableDocumentStopsTheLoad checks.
  return docs ? std::string("(loaded)") : docs.error().message();
}

// Copying into an ordered map makes equality and gtest's printed diff independent of hash order.
Meta sorted(const std::unordered_map<std::string, std::string>& m) { return {m.begin(), m.end()}; }

// Each failure names the root exactly as it was given. A dangling link and a path that runs
// through a regular file both count as not existing, not as some other error.
TEST(LoaderTest, RootChecks) {
  TempDir dir;
  fs::path file = dir.write("file.md", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(error_of(file), "documents path is not a directory: " + file.string());
  EXPECT_EQ(error_of(dir / "missing"),
            "documents path does not exist: " + (dir / "missing").string());
  EXPECT_EQ(error_of(dir / "dangling"),
            "documents path does not exist: " + (dir / "dangling").string());
  EXPECT_EQ(error_of(dir / "file.md/below"),
            "documents path does not exist: " + (dir / "file.md/below").string());
  // A root name that is not valid UTF-8 shows in the message with U+FFFD in place of the bad byte,
  // and the rest of the path is unchanged.
  fs::path bad = dir / "bad\xff";
  EXPECT_EQ(error_of(bad), "documents path does not exist: " + dir.path().string() + "/bad\uFFFD");
}

// Each name in the second folder is near an accepted one but is not accepted: another extension,
// no extension, a bare ".md" that has no extension, an extra suffix, or .mdx. A folder named like
// a document is not a document either.
TEST(LoaderTest, NoSupportedDocuments) {
  TempDir dir;
  const std::string suffix = " (supported: .md, .txt, .html, .json)";
  fs::create_directory(dir / "empty");
  EXPECT_EQ(error_of(dir / "empty"),
            "no supported documents found under " + (dir / "empty").string() + suffix);
  for (const char* name :
       {"notes.markdown", "page.htm", "README", ".md", "g.md.bak", "t.text", "a.", "sub/x.mdx"}) {
    dir.write(std::string("other/") + name, "x");
  }
  // Only files count: a folder ending in .md must not make the load succeed.
  fs::create_directory(dir / "other/folder.md");
  EXPECT_EQ(error_of(dir / "other"),
            "no supported documents found under " + (dir / "other").string() + suffix);
}

// Extensions match in any ASCII case, and hidden files and folders are walked. "..md" has the
// extension .md, while a bare ".md" has none and is skipped.
TEST(LoaderTest, SupportedExtensionsIgnoreAsciiCase) {
  TempDir dir;
  for (const char* name : {"a.MD", "b.Txt", "c.HTML", "d.JSON", "..md", ".hidden/e.md",
                           "e.markdown", "f.htm", "README", ".md"}) {
    dir.write(name, "x");
  }
  auto docs = load_documents(dir.path());
  ASSERT_TRUE(docs) << docs.error().describe();
  // Ids keep the case of the name as written; only the extension match ignores case.
  EXPECT_EQ(ids_of(*docs), (std::vector<std::string>{"..md", ".hidden/e.md", "a.MD", "b.Txt",
                                                     "c.HTML", "d.JSON"}));
}

// Ids sort byte by byte, so uppercase comes before lowercase, '-' and '.' come before '/', and '/'
// comes before digits and letters. For example "a.md" precedes "a/b.md" because '.' < '/', and
// "docs.md" < "docs/x.md" < "docs0.md"; the non-ASCII name comes after every ASCII one.
TEST(LoaderTest, OrderIsByteOrderOfRelativePath) {
  TempDir dir;
  for (const char* name :
       {"docs0.md", "a0.md", "b.md", "docs/x.md", "a/b.md", "alpha.md", "a.md", "Zeta.md", "A.MD",
        "a-b.md", "docs.md", "deep/1/2/3/z.txt", "\u00e9.md"}) {
    dir.write(name, "x");
  }
  const std::vector<std::string> want = {
      "A.MD", "Zeta.md",          "a-b.md",  "a.md",      "a/b.md",   "a0.md",    "alpha.md",
      "b.md", "deep/1/2/3/z.txt", "docs.md", "docs/x.md", "docs0.md", "\u00e9.md"};
  // The root as passed stays in every path; a trailing separator changes no id.
  for (const fs::path& root : {dir.path(), fs::path(dir.path().string() + "/")}) {
    SCOPED_TRACE(root.string());
    auto docs = load_documents(root);
    ASSERT_TRUE(docs) << docs.error().describe();
    EXPECT_EQ(ids_of(*docs), want);
    // Index 4 of want is "a/b.md"; its path keeps the root as passed, trailing separator included,
    // joined with the relative part.
    EXPECT_EQ((*docs)[4].path, root / "a" / "b.md");
  }
}

// 400 nested one-letter folders give a relative id of 800 bytes before the file name; the walk
// must reach it and report it in full.
TEST(LoaderTest, DeepTreeIsWalkedWhole) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 400; ++i) {
    rel += "d/";
  }
  dir.write(rel + "deep.md", "x");
  dir.write("top.md", "x");
  auto docs = load_documents(dir.path());
  ASSERT_TRUE(docs) << docs.error().describe();
  // The deep id sorts first because 'd' < 't'.
  EXPECT_EQ(ids_of(*docs), (std::vector<std::string>{rel + "deep.md", "top.md"}));
}

TEST(LoaderTest, RelativePathText) {
  // relative_path_text strips the root only as a prefix of whole components, and tolerates a
  // trailing separator and a leading "./"; otherwise the path comes back unchanged.
  EXPECT_EQ(relative_path_text("r", "r/a/b.md"), "a/b.md");
  EXPECT_EQ(relative_path_text("r/", "r/a.md"), "a.md");
  EXPECT_EQ(relative_path_text("./r", "./r/a.md"), "a.md");
  EXPECT_EQ(relative_path_text("r", "rr/a.md"), "rr/a.md");  // whole components only
  // Each invalid byte becomes its own U+FFFD, so the two bad bytes give two replacement
  // characters.
  EXPECT_EQ(relative_path_text("r", "r/x\xfe\xffy.md"), "x\uFFFD\uFFFDy.md");
  // relative_path_order is a strict less-than on those texts: it is false for equal paths, as a
  // sort comparator requires.
  EXPECT_TRUE(relative_path_order("r", "r/a.md", "r/a/b.md"));
  EXPECT_FALSE(relative_path_order("r", "r/a/b.md", "r/a.md"));
  EXPECT_FALSE(relative_path_order("r", "r/a.md", "r/a.md"));
}

// Only the id is made readable with U+FFFD; the path keeps the original bytes, so the file can
// still be opened.
TEST(LoaderTest, InvalidUtf8NamesBecomeReplacementCharacters) {
  TempDir dir;
  dir.write("n\xe9.md", "x");
  auto docs = load_documents(dir.path());
  ASSERT_TRUE(docs) << docs.error().describe();
  EXPECT_EQ(ids_of(*docs), std::vector<std::string>{"n\uFFFD.md"});
  EXPECT_EQ((*docs)[0].path, dir / "n\xe9.md");
}

// Links below the root are not followed, whether they point to files (link.md) or folders
// (folder), so only real.md is found. A link given as the root itself is followed, and paths then
// go through the link's name.
TEST(LoaderTest, SymbolicLinksBelowRootAreNotFollowed) {
  TempDir dir;
  dir.write("outside/linked.md", "x");
  dir.write("docs/real.md", "x");
  fs::create_symlink(dir / "docs/real.md", dir / "docs/link.md");
  fs::create_directory_symlink(dir / "outside", dir / "docs/folder");
  fs::create_directory_symlink(dir / "docs", dir / "root-link");

  auto docs = load_documents(dir / "docs");
  ASSERT_TRUE(docs) << docs.error().describe();
  EXPECT_EQ(ids_of(*docs), std::vector<std::string>{"real.md"});

  auto through_link = load_documents(dir / "root-link");
  ASSERT_TRUE(through_link) << through_link.error().describe();
  EXPECT_EQ(ids_of(*through_link), std::vector<std::string>{"real.md"});
  EXPECT_EQ((*through_link)[0].path, dir / "root-link" / "real.md");
}

// Runs in `dir` as the working directory until the end of the scope.
class WorkingDirectory {
 public:
  // The old directory is captured in the initializer before the change, so the destructor can
  // return to it. If fs::current_path throws here, no object exists and nothing was changed.
  explicit WorkingDirectory(const fs::path& dir) : m_old(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(m_old); }
  // Copying is deleted so exactly one guard restores the directory.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path m_old;
};

// A folder on a file system other than the one of `near`, removed at scope end; empty when the
// machine has none at hand.
class OtherFileSystemDir {
 public:
  // Only the device is compared: /dev/shm counts as another file system when its device differs
  // from that of near. If either lookup fails or the devices match, m_path stays empty and callers
  // leave out the cases that need it.
  explicit OtherFileSystemDir(const fs::path& near) {
    const auto here = file_identity(near);
    const auto shm = file_identity("/dev/shm");
    if (!here || !shm || shm->device == here->device) {
      return;
    }
    // mkdtemp rewrites the trailing XXXXXX in place, hence a writable std::string whose result is
    // copied into m_path only on success.
    std::string pattern = "/dev/shm/kelvane-walk-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      m_path = pattern;
    }
  }
  ~OtherFileSystemDir() {
    if (!m_path.empty()) {
      // The error_code overload keeps the destructor from throwing when removal fails.
      std::error_code ec;
      fs::remove_all(m_path, ec);
    }
  }
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// The walk leaves out exactly the tool's own cache files: the run's cache file, wherever it lies
// below the root and whichever path names it, and the file of a default cache folder made by a
// run from another working directory. Every folder is walked, the cache folder included, and
// every other file is a document: embeddings.json elsewhere, anything else in a cache folder.
TEST(LoaderTest, OwnCacheFilesAreLeftOutAndEveryFolderWalked) {
  // Every embeddings.json here is a candidate cache file; the cases below decide which of them
  // must disappear from the ids.
  TempDir dir;
  for (const char* file :
       {"docs/a.md", "docs/sub/b.md", "docs/.hidden/c.md", "docs/.brenmoor-cache/notes.md"}) {
    dir.write(file, "x");
  }
  for (const char* file :
       {"docs/embeddings.json", "docs/sub/embeddings.json", "docs/data/embeddings.json",
        "docs/.brenmoor-cache/embeddings.json", "docs/.brenmoor-cache/deeper/embeddings.json",
        "cache/embeddings.json"}) {
    dir.write(file, "{}");
  }
  // These links give other spellings of folders in the tree, and of the default cache folder, for
  // the cases that name the root or the cache folder through a link.
  fs::create_directory_symlink(dir / "docs/sub", dir / "sub-link");
  fs::create_directory_symlink(dir / "docs", dir / "docs-link");
  fs::create_directory_symlink(dir / "docs/.brenmoor-cache", dir / "default-cache-link");
  // When it is available, a folder on another device holds a cache folder whose file must not make
  // any file of the tree be left out.
  const OtherFileSystemDir other(dir.path());
  if (!other.path().empty()) {
    fs::create_directories(other.path() / "cache");
    fs::copy_file(dir / "cache/embeddings.json", other.path() / "cache/embeddings.json");
  }
  // ".brenmoor-cache/embeddings.json" is missing from this list and from every expectation: a file
  // directly in a folder with the default cache name is left out whatever the configuration, while
  // that folder's deeper file and notes.md stay documents.
  const std::vector<std::string> all_but_default = {".brenmoor-cache/deeper/embeddings.json",
                                                    ".brenmoor-cache/notes.md",
                                                    ".hidden/c.md",
                                                    "a.md",
                                                    "data/embeddings.json",
                                                    "embeddings.json",
                                                    "sub/b.md",
                                                    "sub/embeddings.json"};
  // When a default cache folder is itself the root, its direct file is left out and the other ids
  // are relative to that folder.
  const std::vector<std::string> in_default = {"deeper/embeddings.json", "notes.md"};
  // Filters all_but_default without reordering it, so expectations built this way still check the
  // sort.
  auto without = [&](std::initializer_list<const char*> out) {
    std::vector<std::string> ids;
    for (const auto& id : all_but_default) {
      if (std::find(out.begin(), out.end(), id) == out.end()) {
        ids.push_back(id);
      }
    }
    return ids;
  };
  struct Case {
    const char* name;
    fs::path cwd;        // working directory
    fs::path root;       // as given on the command line
    fs::path cache_dir;  // as configured; empty: the default
    std::vector<std::string> ids;
  };
  // Relative roots and cache folders resolve against cwd. For example, from docs/sub with root
  // ".." and cache ".", the cache folder is docs/sub, so sub/embeddings.json goes;
  // "docs/data/../sub/" names the same folder. Naming the root as the cache folder removes only
  // the root's own embeddings.json.
  std::vector<Case> cases = {
      {"cache folder outside the root", dir.path(), "docs", "cache", all_but_default},
      {"default cache of the working directory, absent", dir.path(), "docs", {}, all_but_default},
      {"cache folder below the root", dir.path(), "docs", "docs/sub",
       without({"sub/embeddings.json"})},
      {"cache folder through a link", dir.path(), "docs", "sub-link",
       without({"sub/embeddings.json"})},
      {"cache folder spelled another way", dir.path(), "docs/", "docs/data/../sub/",
       without({"sub/embeddings.json"})},
      {"cache folder is the root", dir.path(), "docs", "docs", without({"embeddings.json"})},
      {"run from inside the documents folder", dir / "docs", ".", {}, all_but_default},
      {"relative cache folder from a working directory below the root", dir / "docs/sub", "..", ".",
       without({"sub/embeddings.json"})},
      {"root through a link, cache folder the root", dir.path(), "docs-link", "docs",
       without({"embeddings.json"})},
      {"cache folder a link to the root", dir.path(), "docs", "docs-link",
       without({"embeddings.json"})},
      // A default cache folder walked as the root, however the root is spelled.
      {"root spelled . inside a default cache folder",
       dir / "docs/.brenmoor-cache",
       ".",
       {},
       in_default},
      {"root spelled dir/.", dir.path(), "docs/.brenmoor-cache/.", {}, in_default},
      {"root spelled with ..", dir.path(), "docs/.brenmoor-cache/deeper/..", {}, in_default},
      {"root through a link to a default cache folder",
       dir.path(),
       "default-cache-link",
       {},
       in_default},
  };
  if (!other.path().empty()) {
    // The cache on another file system: device and inode together tell files apart.
    cases.push_back({"cache folder on another file system", dir.path(), "docs",
                     other.path() / "cache", all_but_default});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Config per case keeps the default cache_dir unless the case names one.
    config::Config config;
    if (!c.cache_dir.empty()) {
      config.cache_dir = c.cache_dir;
    }
    // The guard lives for one loop iteration, so the directory is restored after each case, even
    // when an ASSERT returns early.
    const WorkingDirectory in(c.cwd);
    auto corpus = load_corpus(c.root, config);
    ASSERT_TRUE(corpus) << corpus.error().describe();
    EXPECT_EQ(ids_of(corpus->documents), c.ids);
    // CorpusSource::load, given the same cache folder, must leave out exactly the files
    // load_corpus leaves out.
    auto source = CorpusSource::load(c.root, config.cache_dir);
    ASSERT_TRUE(source) << source.error().describe();
    EXPECT_EQ(ids_of(source->corpus().documents), c.ids);
  }
}

// The identity of `path` as the file system gives it, links followed; nullopt when it names
// nothing.
std::optional<FileIdentity> stat_identity(const fs::path& path) {
  // stat follows links, so a path through a link gives the identity of its target.
  struct stat st {};
  // An empty path gives nullopt without a call; the concurrent test relies on this before it has
  // chosen a cache folder.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

// Calls walk_documents directly and sorts the kept ids, so the result does not depend on the walk
// order. When on_keep is given, it sees each kept path before it is recorded, so a test can act in
// the middle of a walk.
std::vector<std::string> sorted_walk(const fs::path& root, const CacheFolder& cache_folder,
                                     const std::function<void(const fs::path&)>& on_keep = {}) {
  std::vector<std::string> ids;
  walk_documents(root, cache_folder, [&](const fs::path& path) {
    if (on_keep) {
      on_keep(path);
    }
    ids.push_back(relative_path_text(root, path));
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A cache file is the run's own exactly when its folder's device and inode both agree with the
// cache folder's, links followed: the expected identities come from stat itself.
TEST(LoaderTest, CacheFolderIdentityIsDeviceAndInodeWithLinksFollowed) {
  TempDir dir;
  dir.write("docs/a.md", "x");
  dir.write("docs/embeddings.json", "{}");
  dir.write("docs/cache/embeddings.json", "{}");
  fs::create_directory_symlink(dir / "docs", dir / "docs-link");
  const auto cache = stat_identity(dir / "docs/cache");
  const auto root = stat_identity(dir / "docs");
  ASSERT_TRUE(cache && root);
  // Wraps a fixed identity, or none, as a CacheFolder that returns it on every call.
  auto given = [](std::optional<FileIdentity> identity) -> CacheFolder {
    return [identity] { return identity; };
  };
  const std::vector<std::string> all = {"a.md", "cache/embeddings.json", "embeddings.json"};
  struct Case {
    const char* name;
    fs::path root;
    CacheFolder cache_folder;
    std::vector<std::string> ids;
  };
  // An empty CacheFolder and one that gives nullopt both leave nothing out. Changing the device or
  // the inode by one also leaves nothing out, so both must match. When the root is the cache
  // folder, only its direct embeddings.json goes and cache/embeddings.json stays.
  const std::vector<Case> cases = {
      {"no cache folder", dir / "docs", {}, all},
      {"cache folder absent", dir / "docs", given(std::nullopt), all},
      {"the folder below the root", dir / "docs", given(cache), {"a.md", "embeddings.json"}},
      {"same inode on another device", dir / "docs",
       given(FileIdentity{cache->device + 1, cache->inode}), all},
      {"same device, another inode", dir / "docs",
       given(FileIdentity{cache->device, cache->inode + 1}), all},
      {"the root through a link",
       dir / "docs-link",
       given(root),
       {"a.md", "cache/embeddings.json"}},
      {"the root as named by a path",
       dir / "docs-link",
       cache_folder_at(dir / "docs"),
       {"a.md", "cache/embeddings.json"}},
      {"the folder as named through a link",
       dir / "docs",
       cache_folder_at(dir / "docs-link/cache"),
       {"a.md", "embeddings.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted_walk(c.root, c.cache_folder), c.ids);
  }
  // file_identity follows links, so docs-link/cache gives the same identity stat gave, and a
  // missing file gives nullopt.
  EXPECT_EQ(file_identity(dir / "docs-link/cache"), cache);
  EXPECT_EQ(file_identity(dir / "docs/missing.json"), std::nullopt);
  // No path gives an empty CacheFolder. An empty path instead stands for the working directory,
  // which here is docs/cache.
  EXPECT_FALSE(cache_folder_at(std::nullopt));
  WorkingDirectory in(dir / "docs/cache");
  EXPECT_EQ(cache_folder_at(fs::path())(), cache);  // an empty cache_dir: the working directory
}

// Another run saving into the cache folder while this walk runs: the cache file is replaced by a
// rename (a new inode in the same folder), or the folder and its file are made for the first time.
// The root holds only the folders a and b, so when the walk keeps its first document the other
// folder is not yet listed; that is when the other run writes, into that folder's cache.
TEST(LoaderTest, CacheWrittenWhileTheWalkRunsIsLeftOut) {
  struct Case {
    const char* name;
    bool cache_before;  // a and b each hold cache/embeddings.json from the start
  };
  // Each case builds its own TempDir, so the two scenarios share no files.
  for (const Case c : {Case{"cache file replaced by rename", true},
                       Case{"cache folder made during the walk", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("docs/a/x.md", "x");
    dir.write("docs/b/x.md", "x");
    if (c.cache_before) {
      dir.write("docs/a/cache/embeddings.json", "{}");
      dir.write("docs/b/cache/embeddings.json", "{}");
    }
    const fs::path root = dir / "docs";
    // The walk may list a and b in either order, so the test learns which came first from the
    // first byte of the first kept id.
    std::string first;  // the folder of the first document kept
    fs::path cache;     // the run's cache folder, in the other one
    const std::vector<std::string> during = sorted_walk(
        root, [&] { return stat_identity(cache); },
        [&](const fs::path& kept) {
          // Only the first kept document triggers the write, so each walk writes exactly once.
          if (!first.empty()) {
            return;
          }
          first = relative_path_text(root, kept).substr(0, 1);
          cache = root / (first == "a" ? "b" : "a") / "cache";
          if (c.cache_before) {
            // The new content is written to a temporary file and renamed over the cache file,
            // which gives embeddings.json a new inode while its folder stays the same.
            const fs::path temp = dir.write("saved.tmp", "{\"k\":[1]}");
            fs::rename(temp, cache / "embeddings.json");
          } else {
            // Without cache_before, this write creates the cache folder and its file;
            // relative_path_text turns the path into the form below dir that dir.write takes.
            dir.write(relative_path_text(dir.path(), cache / "embeddings.json"), "{}");
          }
        });
    const std::string second = first == "a" ? "b" : "a";
    std::vector<std::string> want = {first + "/x.md", second + "/x.md"};
    // The first folder's cache file is not the run's, so it counts as a document; the second
    // folder's file, replaced or new, must be left out.
    if (c.cache_before) {
      want.push_back(first + "/cache/embeddings.json");  // another folder's file: a document
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(during, want);
  }
}

TEST(LoaderTest, UnreadableFolderIsPassedOver) {
  // A non-empty unavailable explains why file modes cannot be tested here; identity, when set, is
  // the user to load as, and otherwise the current user is used.
  const FileModeUser user = kelvane::testing::file_mode_user();
  if (!user.unavailable.empty()) {
    GTEST_SKIP() << user.unavailable;
  }
  TempDir dir;
  dir.write("a.md", "x");
  dir.write("locked/hidden.md", "x");
  dir.write("z/last.md", "x");
  if (user.identity) {
    kelvane::testing::share_tree(dir.path());
  }
  // With no permissions the folder cannot be listed; the walk passes over it without an error and
  // still loads z/last.md, which comes after it.
  fs::permissions(dir / "locked", fs::perms::none);
  auto docs = load_as(user.identity, dir.path());
  // Permissions are restored right after the load, before any ASSERT can end the test.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_TRUE(docs) << docs.error().describe();
  EXPECT_EQ(ids_of(*docs), (std::vector<std::string>{"a.md", "z/last.md"}));

  // A root that cannot be listed is passed over too, so the load fails only because no documents
  // were found.
  fs::permissions(dir / "z", fs::perms::none);
  EXPECT_EQ(error_of(dir / "z", user.identity), "no supported documents found under " +
                                                    (dir / "z").string() +
                                                    " (supported: .md, .txt, .html, .json)");
  fs::permissions(dir / "z", fs::perms::owner_all);
}

TEST(LoaderTest, UnreadableDocumentStopsTheLoad) {
  // b.txt holds a byte that is not valid UTF-8 and is met before c.md, so the load stops there and
  // c.md is never reported.
  TempDir dir;
  dir.write("a.md", "fine");
  fs::path latin = dir.write("b.txt", "caf\xe9");
  dir.write("c.md", "\xff");
  auto docs = load_documents(dir.path());
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), "reading document " + latin.string());
  EXPECT_EQ(docs.error().describe(),
            "reading document " + latin.string() + ": stream did not contain valid UTF-8");

  const FileModeUser user = kelvane::testing::file_mode_user();
  if (!user.unavailable.empty()) {
    GTEST_SKIP() << user.unavailable;
  }
  // 0.md sorts before every other file, so the unreadable file is met first and its permission
  // error is the one reported.
  fs::path locked = dir.write("0.md", "x");
  if (user.identity) {
    kelvane::testing::share_tree(dir.path());
  }
  fs::permissions(locked, fs::perms::none);
  auto again = load_as(user.identity, dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(),
            "reading document " + locked.string() + ": Permission denied (os error 13)");
}

TEST(LoaderTest, DocumentsFromFiles) {
  TempDir dir;
  // version: 2.0 is a float and gives no entry. list.md's block is a YAML list and broken.md's is
  // not valid YAML: both blocks are still cut from the text but give no metadata.
  dir.write("guide.md",
            "---\ntitle: Guide\nversion: 2.0\nowner: ops\n---\n\n## Setup\nSome text\n");
  dir.write("list.md", "---\n- a\n- b\n---\nBody\n");
  dir.write("broken.md", "---\na: [1\n---\n  Body\n");
  dir.write("empty.txt", "");
  dir.write("spaces.txt", " \n\t\n");
  dir.write("bom.md", "\xEF\xBB\xBF---\na: 1\n---\ntext\n");
  // Two fences in a row are not front matter, so the whole file is text and its first line becomes
  // the title.
  dir.write("fences.md", "---\n---\ntext\n");
  auto docs = load_documents(dir.path());
  ASSERT_TRUE(docs) << docs.error().describe();
  ASSERT_EQ(ids_of(*docs),
            (std::vector<std::string>{"bom.md", "broken.md", "empty.txt", "fences.md", "guide.md",
                                      "list.md", "spaces.txt"}));
  // The mark is dropped first, then front matter is found, and the title is the first non-blank
  // line of the body.
  const Document& bom = (*docs)[0];
  EXPECT_EQ(bom.text, "text\n");
  EXPECT_EQ(bom.title, "text");
  EXPECT_EQ(sorted(bom.metadata), (Meta{{"a", "1"}}));

  // The body's leading spaces are gone from the text.
  EXPECT_EQ((*docs)[1].text, "Body\n");
  EXPECT_TRUE((*docs)[1].metadata.empty());

  // Indices 2 and 6 are empty.txt and spaces.txt: no non-blank line, so no title, and no metadata.
  for (std::size_t i : {2u, 6u}) {
    EXPECT_FALSE((*docs)[i].title.has_value());
    EXPECT_TRUE((*docs)[i].metadata.empty());
  }
  EXPECT_EQ((*docs)[3].text, "---\n---\ntext\n");
  EXPECT_EQ((*docs)[3].title, "---");

  const Document& guide = (*docs)[4];
  EXPECT_EQ(sorted(guide.metadata), (Meta{{"owner", "ops"}, {"title", "Guide"}}));
  // The text starts after the blank line that follows the closing fence.
  EXPECT_EQ(guide.text, "## Setup\nSome text\n");
  EXPECT_EQ(guide.title, "Setup");
  EXPECT_EQ(guide.path, dir / "guide.md");

  EXPECT_EQ((*docs)[5].text, "Body\n");
  EXPECT_TRUE((*docs)[5].metadata.empty());
}

// One byte-order mark at the very start of a file is dropped before the front matter is looked
// for: the file reads as it would without it. A second mark, or one anywhere else, stays.
TEST(LoaderTest, ByteOrderMarkAtTheStartIsDropped) {
  const std::string bom = "\uFEFF";
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    std::optional<std::string> title;
    Meta metadata;
  };
  const std::string front = "---\nproduct: api\nregion: eu\n---\n# Keys\nRotate keys often.\n";
  const Meta meta = {{"product", "api"}, {"region", "eu"}};
  const std::vector<Case> cases = {
      {"front matter", front, "# Keys\nRotate keys often.\n", "Keys", meta},
      {"no front matter", "# Keys\nx\n", "# Keys\nx\n", "Keys", {}},
      {"only the mark", "", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once without and once with a leading mark, and both must give the same text,
    // title and metadata.
    for (const std::string& mark : {std::string(), bom}) {
      TempDir dir;
      dir.write("a.md", mark + c.raw);
      auto docs = load_documents(dir.path());
      ASSERT_TRUE(docs) << docs.error().describe();
      ASSERT_EQ(docs->size(), 1u);
      EXPECT_EQ((*docs)[0].text, c.text);
      EXPECT_EQ((*docs)[0].title, c.title);
      EXPECT_EQ(sorted((*docs)[0].metadata), c.metadata);
    }
  }
  // Only one mark is dropped, and only at the very start.
  TempDir dir;
  // After one mark is dropped, a.md starts with a second mark, so no front matter is found and the
  // title keeps that mark. In b.md and c.md the mark is not at the very start, so nothing is
  // dropped.
  dir.write("a.md", bom + bom + front);
  dir.write("b.md", " " + bom + front);
  dir.write("c.md", "x\n" + bom + "y\n");
  auto docs = load_documents(dir.path());
  ASSERT_TRUE(docs) << docs.error().describe();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].text, bom + front);
  EXPECT_EQ((*docs)[0].title, bom + "---");
  EXPECT_TRUE((*docs)[0].metadata.empty());
  EXPECT_EQ((*docs)[1].text, " " + bom + front);
  EXPECT_TRUE((*docs)[1].metadata.empty());
  EXPECT_EQ((*docs)[2].text, "x\n" + bom + "y\n");
}

TEST(LoaderTest, SplitFrontMatter) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> block;
    std::string body;
  };
  // The opening fence must be at the very start. White space after either fence, Unicode spaces
  // and line separators included, is skipped, but a byte-order mark is not white space. The block
  // closes at the first line that starts with three dashes, and the rest of that line goes to the
  // body, so "----" leaves "-". An empty block needs an empty line between the fences.
  const Case cases[] = {
      {"simple", "---\na: 1\n---\nbody", "a: 1", "body"},
      {"crlf", "---\r\na: 1\r\nb: 2\r\n---\r\nbody\r\n", "a: 1\r\nb: 2", "body\r\n"},
      {"blank lines after the opening fence", "---  \n\n\na: 1\n---\nx", "a: 1", "x"},
      {"white space after the closing fence", "---\na: 1\n---  \n\n   body", "a: 1", "body"},
      {"unicode white space at the fences", "---\u00A0\u3000\na\n---\u2028\u0085x", "a", "x"},
      {"byte-order mark after a fence is not white space", "---\uFEFF\na\n---\nx", std::nullopt,
       "---\uFEFF\na\n---\nx"},
      {"four hyphens close the block", "---\na: 1\n----\nbody", "a: 1", "-\nbody"},
      {"closing fence with text after it", "---\na\n---x\ny", "a", "x\ny"},
      {"first closing fence wins", "---\na\n---\nb\n---\nc", "a", "b\n---\nc"},
      {"empty block needs an empty line", "---\n\n---\nbody", "", "body"},
      {"two fences in a row", "---\n---\nbody", std::nullopt, "---\n---\nbody"},
      {"closing fence at the end", "---\na: 1\n---", "a: 1", ""},
      {"byte-order mark first", "\uFEFF---\na\n---\nx", std::nullopt, "\uFEFF---\na\n---\nx"},
      {"leading space", " ---\na\n---\nx", std::nullopt, " ---\na\n---\nx"},
      {"leading blank line", "\n---\na\n---\nx", std::nullopt, "\n---\na\n---\nx"},
      {"no closing fence", "---\na: 1\nbody", std::nullopt, "---\na: 1\nbody"},
      {"fence inside a line does not close", "---\na ---\nb", std::nullopt, "---\na ---\nb"},
      {"empty text", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontMatter fm = split_front_matter(c.raw);
    EXPECT_EQ(fm.block, c.block);
    EXPECT_EQ(fm.body, c.body);
  }
  // The pattern's length is pinned; the regex must compile, and front_matter_regex returns the
  // same object on every call.
  EXPECT_EQ(std::string(FRONT_MATTER_RE).size(), 38u);
  EXPECT_TRUE(front_matter_regex().ok());
  EXPECT_EQ(&front_matter_regex(), &front_matter_regex());
}

// The hand-written match against the regex on random texts of fences, line ends, white space of
// every width (the opening run gives characters back until a line feed follows), dashes, and
// bytes that are not UTF-8 (which go to the regex).
TEST(LoaderTest, SplitFrontMatterEqualsTheRegex) {
  const std::vector<std::string> pieces = {
      "---",          "---", "\n",   "\r", "\r\n", " ",        "\t",   "-",    "\xC2\xA0",
      "\xE3\x80\x80", "a",   "b: 1", "\f", "\xFF", "\xE3\x80", "\x0B", "\n---"};
  // The fixed seed makes every run test the same 20000 texts. About one text in four starts
  // without a fence, and each gets 0 to 11 pieces, so both matching and non-matching paths are
  // covered.
  std::mt19937 gen(41);
  for (int round = 0; round < 20000; ++round) {
    std::string raw = gen() % 4 == 0 ? "" : "---";
    const std::size_t count = gen() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      raw += pieces[gen() % pieces.size()];
    }
    // The trace prints the raw text with escapes, so a failing input can be copied back into a
    // case.
    SCOPED_TRACE(::testing::PrintToString(raw));
    const FrontMatter fast = split_front_matter(raw);
    const FrontMatter regex = split_front_matter_by_regex(raw);
    EXPECT_EQ(fast.block, regex.block);
    EXPECT_EQ(fast.body, regex.body);
  }
}

TEST(LoaderTest, SplitFrontMatterOnLargeInput) {
  // 4 << 20 is 4194304 bytes of 'a'. With no closing fence there is no block; once the fence
  // follows, the block is exactly those bytes, without the line end before the fence.
  std::string raw = "---\n" + std::string(4 << 20, 'a') + "\n";
  EXPECT_FALSE(split_front_matter(raw).block.has_value());
  raw += "---\nbody";
  FrontMatter fm = split_front_matter(raw);
  ASSERT_TRUE(fm.block.has_value());
  EXPECT_EQ(fm.block->size(), std::size_t{4 << 20});
  EXPECT_EQ(fm.body, "body");
}

// Only scalars give entries. Integers within signed 64-bit range are rewritten in decimal, so 0x1F
// gives 31, 0o17 gives 15, 007 gives 7 and -0 gives 0. Integers out of range, floats, nulls,
// collections and invalid YAML give nothing. Booleans become lowercase, while yes, on and tRue
// stay as written. Local tags are dropped and the value is read by the plain rules, while !!str
// keeps text. With a repeated key the first value decides, even when it gives nothing.
TEST(LoaderTest, MetadataConversion) {
  struct Case {
    const char* name;
    std::string block;
    Meta want;
  };
  const Case cases[] = {
      {"text", "a: Guide\nb: two words", {{"a", "Guide"}, {"b", "two words"}}},
      {"quoted text, escapes resolved",
       "a: \"x\\ty\"\nb: '2.0'\nc: \"null\"\nd: ''",
       {{"a", "x\ty"}, {"b", "2.0"}, {"c", "null"}, {"d", ""}}},
      {"block scalar", "a: |\n  one\n  two\n", {{"a", "one\ntwo\n"}}},
      {"integers",
       "a: 2\nb: -0\nc: +5\nd: 007\ne: 0x1F\nf: 0o17\ng: -12",
       {{"a", "2"}, {"b", "0"}, {"c", "5"}, {"d", "7"}, {"e", "31"}, {"f", "15"}, {"g", "-12"}}},
      {"signed 64-bit limits",
       "a: 9223372036854775807\nb: -9223372036854775808\nc: 9223372036854775808\n"
       "d: -9223372036854775809\ne: 0x8000000000000000\nf: 99999999999999999999999",
       {{"a", "9223372036854775807"}, {"b", "-9223372036854775808"}}},
      {"floats give nothing",
       "a: 2.0\nb: 1e3\nc: .inf\nd: -.Inf\ne: .nan\nf: .5\ng: 2.\nh: 1.5e-3",
       {}},
      {"near misses stay text",
       "a: 1e\nb: 1_000\nc: 0x\nd: 0b101\ne: 1.2.3\nf: +0x1\ng: .",
       {{"a", "1e"},
        {"b", "1_000"},
        {"c", "0x"},
        {"d", "0b101"},
        {"e", "1.2.3"},
        {"f", "+0x1"},
        {"g", "."}}},
      {"booleans",
       "a: true\nb: True\nc: FALSE\nd: yes\ne: on\nf: tRue",
       {{"a", "true"}, {"b", "true"}, {"c", "false"}, {"d", "yes"}, {"e", "on"}, {"f", "tRue"}}},
      {"nulls give nothing", "a: ~\nb: null\nc: Null\nd: NULL\ne:\nf: nULL", {{"f", "nULL"}}},
      {"collections give nothing", "a: [1, 2]\nb: {c: d}\ne:\n  - x\nf: ok", {{"f", "ok"}}},
      {"local tags are dropped",
       "a: !pin x\nb: !pin 2.0\nc: !pin \"2.0\"\nd: !pin 5\ne: !pin\nf: !pin [1]\ng: !pin true\n"
       "h: !pin 'q'",
       {{"a", "x"}, {"c", "2.0"}, {"d", "5"}, {"g", "true"}, {"h", "q"}}},
      {"tagged quoted values after wide characters",
       "z: \u00e9\u00e9\u3000x\nc: !pin \"2.0\"\nd: !pin\n  '3.0'\ne: !pin # note\n  4.5",
       {{"z", "\u00e9\u00e9\u3000x"}, {"c", "2.0"}, {"d", "3.0"}}},
      {"tagged nulls give nothing", "a: !note ~\nb: !pin null\nc: !pin \"~\"", {{"c", "~"}}},
      {"string tag", "a: !!str 2.0\nb: !!str x", {{"a", "2.0"}, {"b", "x"}}},
      {"anchors and aliases",
       "a: &v 12\nb: *v\nc: &w \"1.5\"\nd: *w",
       {{"a", "12"}, {"b", "12"}, {"c", "1.5"}, {"d", "1.5"}}},
      {"repeated key: the first decides", "a: 2.0\na: x\nb: 1\nb: 2", {{"b", "1"}}},
      {"scalar keys as written",
       "1: one\n\"q k\": two\ntrue: three",
       {{"1", "one"}, {"q k", "two"}, {"true", "three"}}},
      {"flow mapping", "{a: 1, b: c}", {{"a", "1"}, {"b", "c"}}},
      {"not YAML", "a: [1\nb: 2", {}},
      {"a list", "- a\n- b", {}},
      {"a plain scalar", "hello", {}},
      {"empty", "", {}},
      {"only comments", "# nothing here", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted(metadata_from_block(c.block)), c.want);
  }
}

// 20000 brackets, 20000 unclosed braces and 3000 indented levels must each give empty metadata
// instead of failing the load.
TEST(LoaderTest, DeeplyNestedFrontMatterGivesNoMetadata) {
  const std::string deep_flow = "a: " + std::string(20000, '[') + std::string(20000, ']');
  EXPECT_TRUE(metadata_from_block(deep_flow).empty());
  EXPECT_TRUE(metadata_from_block("a: " + std::string(20000, '{')).empty());
  std::string deep_block;
  for (int i = 0; i < 3000; ++i) {
    deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  }
  EXPECT_TRUE(metadata_from_block(deep_block).empty());
  // Moderate nesting is ordinary YAML; the nested value itself gives no entry.
  const std::string moderate = "a: " + std::string(50, '[') + std::string(50, ']') + "\nb: x";
  EXPECT_EQ(sorted(metadata_from_block(moderate)), (Meta{{"b", "x"}}));
}

// Called on nodes parsed by yaml-cpp: the quoted "7.5" stays text, the plain 7.5 gives nothing,
// the tag on 3 is dropped, and a missing key gives nothing.
TEST(LoaderTest, YamlValueToTextWithoutSource) {
  YAML::Node node = YAML::Load("[7, \"7.5\", 7.5, ~, [1], !t 3]");
  EXPECT_EQ(yaml_value_to_text(node[0]), "7");
  EXPECT_EQ(yaml_value_to_text(node[1]), "7.5");
  EXPECT_EQ(yaml_value_to_text(node[2]), std::nullopt);
  EXPECT_EQ(yaml_value_to_text(node[3]), std::nullopt);
  EXPECT_EQ(yaml_value_to_text(node[4]), std::nullopt);
  EXPECT_EQ(yaml_value_to_text(node[5]), "3");
  EXPECT_EQ(yaml_value_to_text(node["missing"]), std::nullopt);
}

// The title is the first non-blank line, trimmed of Unicode white space. A heading loses its
// leading '#' marks, and a line of marks alone gives an empty title, not none.
TEST(LoaderTest, ExtractTitle) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"heading", "## Getting started\ntext", "Getting started"},
      {"heading without space", "#Intro", "Intro"},
      {"heading with slashes kept whole", "#  A / B  ", "A / B"},
      {"only marks", "###\nlater", ""},
      {"plain line trimmed", "\n \t\n  hello world \r\n# Later", "hello world"},
      {"unicode white space trimmed", "\u3000\n\u00A0Title\u2003", "Title"},
      {"byte-order mark kept", "\uFEFF---\nx", "\uFEFF---"},
      {"only blank lines", "\n  \n\t\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_title(c.body), c.want);
  }
}

TEST(LoaderTest, NormalizeText) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"crlf, blank runs, trailing white space", "  a  \r\n\r\n\r\n  b\t\r\n", "a\n\n  b"},
      {"leading and trailing blank lines", "\n\n \nx\n\n\n", "x"},
      {"byte-order marks at line ends", "\uFEFF\uFEFFa\uFEFF\nb\uFEFFc", "a\nb\uFEFFc"},
      {"line of only a byte-order mark is not blank", "x\n\uFEFF\n\ny", "x\n\n\ny"},
      {"white space before a trailing mark stays", "a \uFEFF\nb", "a \nb"},
      {"carriage return inside a line stays", "a\rb\n", "a\rb"},
      {"unicode white space at line ends", "a\u3000\u00A0\n\u2028\nb", "a\n\nb"},
      {"only white space", " \t\n \n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_text(c.text), c.want);
  }
}

TEST(LoaderTest, LoadCorpus) {
  TempDir dir;
  dir.write("a.md", "---\nowner: ops\n---\n\n# One\n  a b c  \r\n\r\n\r\nd e f\n");
  dir.write("b.md", "   \n");
  dir.write("c.md", "\uFEFFg h");
  config::Config config;
  // With chunk_size 5 and no overlap, a.md splits in two. b.md is blank and gives no chunk.
  config.chunk_size = 5;
  config.chunk_overlap = 0;
  // Two loads in a row must give the same corpus.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    auto corpus = load_corpus(dir.path(), config);
    ASSERT_TRUE(corpus) << corpus.error().describe();
    ASSERT_EQ(corpus->documents.size(), 3u);
    // The chunks hold the normalised text; the bodies are released once chunked.
    for (const auto& d : corpus->documents) {
      EXPECT_TRUE(d.text.empty()) << d.id;
    }
    EXPECT_EQ(corpus->documents[2].title, "g h");  // the byte-order mark at the start is dropped
    std::vector<std::string> ids;
    for (const auto& c : corpus->chunks) {
      ids.push_back(c.id);
    }
    // The number after '#' counts chunks across the whole corpus, so c.md's only chunk is #2.
    EXPECT_EQ(ids, (std::vector<std::string>{"a.md#0", "a.md#1", "c.md#2"}));
    EXPECT_EQ(corpus->chunks[0].text, "# One\na b c");
    EXPECT_EQ(corpus->chunks[2].text, "g h");
    EXPECT_EQ(corpus->chunks[1].headings, std::vector<std::string>{"One"});
  }
  // The cache folder of the configuration is never read as documents.
  dir.write("cache/embeddings.json", "{}");
  // The cache file exists only from here on, and naming its folder in the configuration keeps it
  // out of the documents.
  config.cache_dir = dir / "cache";
  auto without_cache = load_corpus(dir.path(), config);
  ASSERT_TRUE(without_cache) << without_cache.error().describe();
  EXPECT_EQ(ids_of(without_cache->documents), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  // load_corpus reports a bad root with the same message as load_documents.
  EXPECT_EQ(load_corpus(dir / "none", config).error().message(),
            "documents path does not exist: " + (dir / "none").string());
}

// One read of the folder chunked under setting after setting gives what a load of its own gives
// for each, in any order of the settings, and a folder that does not load fails alike.
TEST(LoaderTest, CorpusSourceRechunksAsLoadCorpusLoads) {
  TempDir dir;
  dir.write("a.md", "---\nowner: ops\n---\n\n# One\n  a b c  \r\n\r\nd e f. g h\ni j k l m n\n");
  dir.write("b.md", "   \n");
  dir.write("sub/c.txt", "\uFEFFg h\n## Two / Three\no p q r s t u v\n");
  dir.write("cache/embeddings.json", "{}");
  config::Config config;
  config.cache_dir = dir / "cache";
  auto source = CorpusSource::load(dir.path(), config.cache_dir);
  ASSERT_TRUE(source) << source.error().describe();
  // 5/0 comes back last, so rechunking back to an earlier setting must also match a fresh load.
  const std::pair<std::uint64_t, std::uint64_t> settings[] = {{5, 0}, {2, 1}, {40, 4}, {5, 0}};
  for (const auto& [size, overlap] : settings) {
    SCOPED_TRACE(::testing::Message() << size << "/" << overlap);
    config.chunk_size = size;
    config.chunk_overlap = overlap;
    // The returned reference is used only within this iteration, before the next rechunk call.
    const Corpus& corpus = source->rechunk(config);
    auto alone = load_corpus(dir.path(), config);
    ASSERT_TRUE(alone);
    ASSERT_EQ(ids_of(corpus.documents), ids_of(alone->documents));
    for (std::size_t i = 0; i < corpus.documents.size(); ++i) {
      EXPECT_EQ(corpus.documents[i].path, alone->documents[i].path);
      EXPECT_EQ(corpus.documents[i].text, alone->documents[i].text);
      EXPECT_EQ(corpus.documents[i].title, alone->documents[i].title);
      EXPECT_EQ(sorted(corpus.documents[i].metadata), sorted(alone->documents[i].metadata));
    }
    ASSERT_EQ(corpus.chunks.size(), alone->chunks.size());
    for (std::size_t i = 0; i < corpus.chunks.size(); ++i) {
      EXPECT_EQ(corpus.chunks[i].id, alone->chunks[i].id);
      EXPECT_EQ(corpus.chunks[i].doc_id, alone->chunks[i].doc_id);
      EXPECT_EQ(corpus.chunks[i].text, alone->chunks[i].text);
      EXPECT_EQ(corpus.chunks[i].headings, alone->chunks[i].headings);
      EXPECT_EQ(corpus.chunks[i].token_count, alone->chunks[i].token_count);
    }
  }
  // CorpusSource::load fails on a bad root with the same message as load_corpus.
  EXPECT_EQ(CorpusSource::load(dir / "none", config.cache_dir).error().message(),
            "documents path does not exist: " + (dir / "none").string());
}

}  // namespace
}  // namespace kelvane::loader
