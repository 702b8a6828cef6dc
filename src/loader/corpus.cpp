// The corpus: the loaded, normalised documents and their chunks, numbered by one counter.

#include "loader/corpus.h"

#include <utility>

#include "config.h"

namespace kelvane::loader {

Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config) {
  KV_TRY(std::vector<Document> documents, load_documents(root));
  normalize_documents(documents);
  std::uint64_t counter = 0;
  std::vector<chunker::Chunk> chunks = chunker::chunk_all_documents(documents, config, counter);
  return Corpus{std::move(documents), std::move(chunks)};
}

}  // namespace kelvane::loader
