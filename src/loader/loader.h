#pragma once
// Turns a documents folder into the ordered list of documents: supported files at any depth,
// sorted by relative path, front matter split off into text metadata (front_matter.h), titles
// taken, texts normalised. corpus.h adds the chunks.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace kelvane::loader {

struct Document {
  std::string id;              // relative path text, "/" separated
  std::filesystem::path path;  // root as passed, joined with the relative path
  std::string text;            // the raw body (load_corpus normalises, chunks, then releases it)
  std::optional<std::string> title;
  std::unordered_map<std::string, std::string> metadata;
};

// What a path names, links followed: its device and inode. Two paths name the same file exactly
// when their identities agree, on one file system or across several.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// nullopt when the path names nothing.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The run's embedding-cache folder as the walk compares it: asked for its identity each time the
// walk meets a file named CACHE_FILE_NAME, so that a folder made, or a cache file replaced by
// another run's save, while the walk runs is judged as it stands then. Empty: no cache folder.
using CacheFolder = std::function<std::optional<FileIdentity>()>;
// The folder `cache_dir` names (the working directory when it is empty), as a CacheFolder; empty
// when there is none.
CacheFolder cache_folder_at(const std::optional<std::filesystem::path>& cache_dir);

// The documents under `root` in document order with raw bodies; at least one, or an error.
// `cache_dir`, when given, is the run's embedding-cache folder, whose cache file is left out of
// the walk (see walk_documents).
Result<std::vector<Document>> load_documents(
    const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& cache_dir = std::nullopt);
// load_documents handing each document to `take` as soon as it is read, while its text is still
// in the processor's caches: the document without its text, and its raw body as a view that
// holds only during the call (the file buffer is reused). The errors are those of
// load_documents; on an error `take` may have seen the documents before it.
Status for_each_document(const std::filesystem::path& root,
                         const std::function<void(Document&, std::string_view body)>& take,
                         const std::optional<std::filesystem::path>& cache_dir = std::nullopt);
// Hands `keep` every entry below `root` that passes is_supported_document and is none of the
// tool's own cache files, in walk order; unreadable entries are skipped and every folder is
// walked. A file named CACHE_FILE_NAME is left out when the folder holding it is the run's cache
// folder (device and inode of both, taken when the walk meets the file), or when that folder's
// own name is DEFAULT_CACHE_DIR (the default cache of a run from another working directory; the
// root's name is taken with `.`, `..` and links resolved). Only files of that name cost any
// system call beyond the walk's own.
void walk_documents(const std::filesystem::path& root, const CacheFolder& cache_folder,
                    const std::function<void(std::filesystem::path)>& keep);
// A regular file (links not followed) with extension md, txt, html or json after ASCII
// lower-casing.
bool is_supported_document(const std::filesystem::directory_entry& entry);
// Whether `a` sorts before `b` by the byte order of their relative path texts.
bool relative_path_order(const std::filesystem::path& root, const std::filesystem::path& a,
                         const std::filesystem::path& b);
// The relative path of `path` under `root` as text ("/" separators, invalid UTF-8 as U+FFFD);
// the whole path when it does not lie under the root.
std::string relative_path_text(const std::filesystem::path& root,
                               const std::filesystem::path& path);

// The title from the first non-empty line of the body.
std::optional<std::string> extract_title(std::string_view body);

// The normalised text: trailing blanks of lines removed, blank runs collapsed, U+FEFF at line
// ends removed, whole text trimmed.
std::string normalize_text(std::string_view text);
// The same into `out`, whose storage is reused.
void normalize_text_into(std::string_view text, std::string& out);

}  // namespace kelvane::loader
