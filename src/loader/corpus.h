#pragma once
// The Corpus every corpus command works on: the documents of a folder, loaded and normalised,
// and all their chunks in corpus order. The chunks hold the text: a document keeps its id, path,
// title and metadata, and its body is released once it is chunked.

#include <filesystem>
#include <vector>

#include "chunker.h"
#include "loader/loader.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::loader {

struct Corpus {
  std::vector<Document> documents;
  std::vector<chunker::Chunk> chunks;
};

// Loads, normalises and chunks the documents under `root`, releasing each body once chunked;
// the folder config.cache_dir is not walked when it lies below the root. Errors of
// load_documents unchanged.
Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config);

}  // namespace kelvane::loader
