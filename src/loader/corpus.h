#pragma once
// The Corpus every corpus command works on: the documents of a folder, loaded and normalised,
// and all their chunks in corpus order. The chunks hold the text: a document keeps its id, path,
// title and metadata, and its body is released once it is chunked.

#include <filesystem>
#include <string>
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
// the embedding cache files are left out (the one in config.cache_dir among them; see
// walk_documents).
// Errors of load_documents unchanged.
Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config);

// The documents of a folder read and normalised once, and the corpus of any chunk setting cut
// from them: for a command that chunks the same files under several settings. The files are not
// read again, so a file that changes meanwhile keeps the text it had when loaded.
class CorpusSource {
 public:
  // Loads and normalises the documents under `root` as load_corpus does, leaving out the cache
  // files, the one in `cache_dir` among them; no chunks yet. Errors of load_documents unchanged.
  static Result<CorpusSource> load(const std::filesystem::path& root,
                                   const std::filesystem::path& cache_dir);
  // Replaces the chunks by those of config's chunk_size and chunk_overlap, numbered from 0: the
  // corpus load_corpus gives for the same files and config. Valid until the next call.
  const Corpus& rechunk(const config::Config& config);
  const Corpus& corpus() const { return m_corpus; }

 private:
  Corpus m_corpus;  // the documents without their bodies, as load_corpus keeps them
  std::vector<std::string> m_bodies;  // the normalised body of each document, in document order
};

}  // namespace kelvane::loader
