// The corpus: the loaded, normalised documents and their chunks, numbered by one counter.

#include "loader/corpus.h"

#include <iterator>
#include <utility>

#include "config.h"

namespace kelvane::loader {

Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config) {
  Corpus corpus;
  std::uint64_t counter = 0;
  // Each body is normalised and chunked as soon as it is read, through one reused buffer: the
  // chunks hold the text, and the documents keep none.
  std::string normalized;
  // The embedding cache may live inside the documents folder (the default cache_dir, run from
  // the folder itself): its file is never a document.
  KV_TRY_STATUS(for_each_document(
      root,
      [&](Document& document, std::string_view body) {
        normalize_text_into(body, normalized);
        document.text.swap(normalized);
        std::vector<chunker::Chunk> own = chunker::chunk_document(document, config, counter);
        document.text.swap(normalized);
        corpus.chunks.insert(corpus.chunks.end(), std::make_move_iterator(own.begin()),
                             std::make_move_iterator(own.end()));
        corpus.documents.push_back(std::move(document));
      },
      config.cache_dir));
  return corpus;
}

}  // namespace kelvane::loader
