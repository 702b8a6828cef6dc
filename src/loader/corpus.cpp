// The corpus: the loaded, normalised documents and their chunks, numbered by one counter.

#include "loader/corpus.h"

#include <iterator>
#include <utility>

#include "config.h"

namespace kelvane::loader {

Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config) {
  KV_TRY(std::vector<Document> documents, load_documents(root));
  std::uint64_t counter = 0;
  std::vector<chunker::Chunk> chunks;
  // Each body is normalised and chunked in turn, then released: from there on the chunks hold
  // the text, so the corpus keeps one copy of it rather than two.
  for (Document& document : documents) {
    document.text = normalize_text(document.text);
    std::vector<chunker::Chunk> own = chunker::chunk_document(document, config, counter);
    chunks.insert(chunks.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
    std::string().swap(document.text);
  }
  return Corpus{std::move(documents), std::move(chunks)};
}

}  // namespace kelvane::loader
