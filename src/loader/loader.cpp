// Loading a documents folder: root checks, the walk (links below the root not followed,
// unreadable entries skipped), the order by relative path text, reading, titles and text
// normalisation.

#include "loader/loader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "config.h"
#include "loader/front_matter.h"
#include "util/files.h"
#include "util/text.h"

namespace kelvane::loader {
namespace fs = std::filesystem;

namespace {

// Component iteration that passes over the empty component a trailing separator leaves, so
// a root given as "docs/" still prefixes "docs/a.md".
fs::path::const_iterator skip_empty(fs::path::const_iterator it, fs::path::const_iterator end) {
  while (it != end && it->empty()) {
    ++it;
  }
  return it;
}

// The components of `path` after the whole components of `root`; nullopt when root is not a
// prefix of it.
std::optional<std::string> relative_bytes(const fs::path& root, const fs::path& path) {
  auto r = skip_empty(root.begin(), root.end());
  auto p = skip_empty(path.begin(), path.end());
  while (r != root.end()) {
    if (p == path.end() || *r != *p) {
      return std::nullopt;
    }
    r = skip_empty(std::next(r), root.end());
    p = skip_empty(std::next(p), path.end());
  }
  std::string out;
  for (; p != path.end(); p = skip_empty(std::next(p), path.end())) {
    if (!out.empty()) {
      out += '/';
    }
    out += p->native();
  }
  return out;
}

std::string_view strip_heading_marks(std::string_view line) {
  std::size_t n = line.find_first_not_of('#');
  return n == std::string_view::npos ? std::string_view() : line.substr(n);
}

std::string_view strip_byte_order_marks(std::string_view line) {
  while (line.substr(0, util::BYTE_ORDER_MARK.size()) == util::BYTE_ORDER_MARK) {
    line.remove_prefix(util::BYTE_ORDER_MARK.size());
  }
  while (line.size() >= util::BYTE_ORDER_MARK.size() &&
         line.substr(line.size() - util::BYTE_ORDER_MARK.size()) == util::BYTE_ORDER_MARK) {
    line.remove_suffix(util::BYTE_ORDER_MARK.size());
  }
  return line;
}

// The document at `path` read into `raw` (a buffer reused from document to document), with its
// body as a view into it.
Result<Document> read_document(const fs::path& root, const fs::path& path, std::string& raw,
                               std::string_view& body) {
  if (Status read = util::read_text_file_into(path, raw); !read) {
    return fail(std::move(read.error())
                    .with_context(fmt::format("reading document {}", util::path_text(path))));
  }
  // Editors on some systems open a UTF-8 file with a byte-order mark: one mark at the very start
  // is dropped, so the document reads as it would without it, front matter and title included.
  FrontMatterView front = split_front_matter_view(util::without_leading_byte_order_mark(raw));
  Document doc;
  doc.id = relative_path_text(root, path);
  doc.path = path;
  if (front.block) {
    doc.metadata = metadata_from_block(*front.block);
  }
  doc.title = extract_title(front.body);
  body = front.body;
  return doc;
}

// Tells the tool's own embedding-cache files from documents during one walk. Only files of the
// cache file's name are looked at, so the walk costs no further system call for any other file.
class OwnCacheFiles {
 public:
  OwnCacheFiles(const fs::path& root, const CacheFolder& cache_folder)
      : m_root(root), m_cache_folder(cache_folder) {}

  // `file` was met in the folder being listed; `in_root` when that folder is the root itself.
  bool contains(const fs::path& file, bool in_root) {
    if (file.filename() != config::CACHE_FILE_NAME) {
      return false;
    }
    if (folder_name(file, in_root) == config::DEFAULT_CACHE_DIR) {
      return true;
    }
    if (!m_cache_folder) {
      return false;
    }
    // Both identities are taken now: a save replaces the cache file but keeps its folder, and a
    // cache folder made since the walk began is seen.
    const std::optional<FileIdentity> cache = m_cache_folder();
    return cache && file_identity(in_root ? m_root : file.parent_path()) == cache;
  }

 private:
  // The walk enters no link below the root and lists no `.` or `..`, so a folder below the root
  // is named by its last component; the root may be spelled `.`, end in `..` or be a link, so its
  // own name is that of the folder it resolves to, looked up once.
  fs::path folder_name(const fs::path& file, bool in_root) {
    if (!in_root) {
      return file.parent_path().filename();
    }
    if (!m_root_name) {
      std::error_code ec;
      const fs::path resolved = fs::canonical(m_root, ec);
      m_root_name = ec ? m_root.filename() : resolved.filename();
    }
    return *m_root_name;
  }

  const fs::path& m_root;
  const CacheFolder& m_cache_folder;
  std::optional<fs::path> m_root_name;
};

}  // namespace

std::string relative_path_text(const fs::path& root, const fs::path& path) {
  if (auto rel = relative_bytes(root, path)) {
    return util::utf8_lossy(*rel);
  }
  return util::path_text(path);
}

bool relative_path_order(const fs::path& root, const fs::path& a, const fs::path& b) {
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  return relative_path_text(root, a) < relative_path_text(root, b);
}

bool is_supported_document(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) {
    return false;
  }
  const fs::path file_name = entry.path().filename();
  const std::string& name = file_name.native();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return false;  // no extension: no dot, or only a leading one
  }
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!util::is_valid_utf8(ext)) {
    return false;
  }
  std::string lower = util::ascii_lower(ext);
  return lower == "md" || lower == "txt" || lower == "html" || lower == "json";
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

CacheFolder cache_folder_at(const std::optional<fs::path>& cache_dir) {
  if (!cache_dir) {
    return {};
  }
  fs::path folder = cache_dir->empty() ? fs::path(".") : *cache_dir;
  return [folder = std::move(folder)] { return file_identity(folder); };
}

void walk_documents(const fs::path& root, const CacheFolder& cache_folder,
                    const std::function<void(fs::path)>& keep) {
  // An explicit stack of open folders keeps the walk depth-first in listing order without
  // recursing on the C++ stack, however deep the tree.
  OwnCacheFiles own_cache(root, cache_folder);
  std::vector<fs::directory_iterator> open;
  std::error_code ec;
  fs::directory_iterator top(root, ec);
  if (ec) {
    return;
  }
  open.push_back(std::move(top));
  while (!open.empty()) {
    if (open.back() == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    const bool in_root = open.size() == 1;
    fs::directory_entry entry = *open.back();
    open.back().increment(ec);
    if (ec) {
      open.back() = fs::directory_iterator();  // the rest of this folder cannot be listed
    }
    std::error_code type_ec;
    fs::file_status own = entry.symlink_status(type_ec);
    if (type_ec) {
      continue;
    }
    if (fs::is_directory(own)) {
      fs::directory_iterator sub(entry.path(), ec);
      if (!ec) {
        open.push_back(std::move(sub));
      }
    } else if (is_supported_document(entry) && !own_cache.contains(entry.path(), in_root)) {
      keep(entry.path());
    }
  }
}

std::optional<std::string> extract_title(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = util::trim(body.substr(start, next - start));
    start = next;
    if (line.empty()) {
      continue;
    }
    if (line.front() == '#') {
      return std::string(util::trim(strip_heading_marks(line)));
    }
    return std::string(line);
  }
  return std::nullopt;
}

Status for_each_document(const fs::path& root,
                         const std::function<void(Document&, std::string_view)>& take,
                         const std::optional<fs::path>& cache_dir) {
  std::error_code ec;
  fs::file_status status = fs::status(root, ec);
  if (ec || !fs::exists(status)) {
    return fail(fmt::format("documents path does not exist: {}", util::path_text(root)));
  }
  if (!fs::is_directory(status)) {
    return fail(fmt::format("documents path is not a directory: {}", util::path_text(root)));
  }
  // Keys are computed once; ordering by them is exactly relative_path_order.
  std::vector<std::pair<std::string, fs::path>> keyed;
  walk_documents(root, cache_folder_at(cache_dir), [&](fs::path path) {
    std::string key = relative_path_text(root, path);
    keyed.emplace_back(std::move(key), std::move(path));
  });
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (keyed.empty()) {
    return fail(
        fmt::format("no supported documents found under {} (supported: .md, .txt, .html, .json)",
                    util::path_text(root)));
  }
  std::string raw;
  for (const auto& entry : keyed) {
    std::string_view body;
    KV_TRY(Document doc, read_document(root, entry.second, raw, body));
    take(doc, body);
  }
  return {};
}

Result<std::vector<Document>> load_documents(const fs::path& root,
                                             const std::optional<fs::path>& cache_dir) {
  std::vector<Document> documents;
  KV_TRY_STATUS(for_each_document(
      root,
      [&](Document& doc, std::string_view body) {
        doc.text = std::string(body);
        documents.push_back(std::move(doc));
      },
      cache_dir));
  return documents;
}

void normalize_text_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  bool previous_blank = false;
  for (std::string_view line : util::split_lines(text)) {
    line = util::trim_end(line);
    if (line.empty()) {
      if (!previous_blank) {
        out += '\n';
      }
      previous_blank = true;
      continue;
    }
    out += strip_byte_order_marks(line);
    out += '\n';
    previous_blank = false;
  }
  const std::string_view kept = util::trim(out);
  const auto start = static_cast<std::size_t>(kept.data() - out.data());
  const std::size_t size = kept.size();
  out.erase(start + size);
  out.erase(0, start);
}

std::string normalize_text(std::string_view text) {
  std::string out;
  normalize_text_into(text, out);
  return out;
}

}  // namespace kelvane::loader
