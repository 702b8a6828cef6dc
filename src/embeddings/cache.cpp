#include "embeddings/cache.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>

#include "embeddings/cache_io.h"
#include "embeddings/json_dom.h"
#include "util/files.h"

namespace kelvane::embeddings {
namespace {

Status parse_entries(std::string& bytes, std::unordered_map<std::string, Vector>& entries) {
  // Room for simdjson's padding, so the parser reads the buffer in place.
  bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(bytes).get(root); code != simdjson::SUCCESS) {
    return fail(json::parser_error(code));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return fail("expected an object");
  }
  entries.reserve(object.size());
  for (auto field : object) {
    KV_TRY(Vector v, json::read_vector(field.value));
    // A later member with the same key replaces the earlier one.
    entries.insert_or_assign(std::string(field.key), std::move(v));
  }
  return {};
}

// The message of a file the streaming reader refused, from the DOM parser, which validates the
// whole text first and so names the same fault whatever the position of the first one. Should
// the parser accept the file (it changed since), the streaming reader's own message stands.
Error diagnose(const std::filesystem::path& path, Error own) {
  try {
    auto bytes = util::read_file(path);
    if (!bytes) {
      return std::move(bytes.error()).with_context("reading embedding cache");
    }
    std::unordered_map<std::string, Vector> entries;
    if (auto s = parse_entries(*bytes, entries); !s) {
      return std::move(s.error()).with_context("parsing embedding cache json");
    }
  } catch (const std::bad_alloc&) {
    return Error("out of memory").with_context("parsing embedding cache json");
  }
  return std::move(own).with_context("parsing embedding cache json");
}

// Creates a fresh temporary file beside `path`, named uniquely so that two runs sharing the
// cache directory never write into the same temporary file.
Result<std::filesystem::path> create_temp_file(const std::filesystem::path& path, int& fd) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int tries = 0; tries < 16; ++tries) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(gen()));
    std::filesystem::path temp = path;
    temp += suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return temp;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return fail(os_error(errno));
}

// Streams the entries into a new temporary file and renames it onto `path`; the temporary file
// is removed whenever a step fails, and `path` changes only through the rename.
Status replace_file(const std::filesystem::path& path, const cache_io::Entries& entries) {
  int fd = -1;
  auto temp = create_temp_file(path, fd);
  if (!temp) {
    return fail(std::move(temp.error()).with_context("writing embedding cache temp file"));
  }
  Status written = cache_io::write_entries(fd, entries);
  if (::close(fd) != 0 && written) {
    written = fail(os_error(errno));
  }
  if (!written) {
    ::unlink(temp->c_str());
    return fail(std::move(written.error()).with_context("writing embedding cache temp file"));
  }
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    Error error = os_error(errno);
    ::unlink(temp->c_str());
    return fail(std::move(error).with_context("renaming embedding cache temp file"));
  }
  return {};
}

}  // namespace

Result<EmbeddingCache> EmbeddingCache::load(const std::filesystem::path& path) {
  EmbeddingCache cache;
  cache.m_path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return cache;
  }
  // The DOM parser takes no document this large; its message is the one to give.
  if (static_cast<std::uint64_t>(st.st_size) > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return fail(diagnose(path, Error("file too large")));
  }
  Error error("");
  cache_io::ReadOutcome outcome = cache_io::ReadOutcome::Ok;
  try {
    outcome = cache_io::read_entries(path, cache.m_entries, error);
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory").with_context("parsing embedding cache json"));
  }
  switch (outcome) {
    case cache_io::ReadOutcome::Ok:
      return cache;
    case cache_io::ReadOutcome::ReadError:
      return fail(std::move(error).with_context("reading embedding cache"));
    case cache_io::ReadOutcome::ParseError:
      break;
  }
  return fail(diagnose(path, std::move(error)));
}

Status EmbeddingCache::save() {
  if (!m_dirty) {
    return {};
  }
  if (auto s = util::create_directories(m_path.parent_path()); !s) {
    return s;
  }
  if (auto s = replace_file(m_path, m_entries); !s) {
    return s;
  }
  m_dirty = false;
  return {};
}

const Vector* EmbeddingCache::find(const std::string& key) const {
  auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : &it->second;
}

void EmbeddingCache::insert(std::string key, Vector vector) {
  if (!cache_io::all_finite(vector)) {
    return;  // used for this run only: the file could not hold it
  }
  m_entries.insert_or_assign(std::move(key), std::move(vector));
  m_dirty = true;
}

}  // namespace kelvane::embeddings
