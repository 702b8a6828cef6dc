// The corpus: the loaded, normalised documents and their chunks, numbered by one counter.

#include "loader/corpus.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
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

Result<CorpusSource> CorpusSource::load(const std::filesystem::path& root,
                                        const std::filesystem::path& cache_dir) {
  CorpusSource source;
  KV_TRY_STATUS(for_each_document(
      root,
      [&](Document& document, std::string_view body) {
        source.m_bodies.push_back(normalize_text(body));
        source.m_corpus.documents.push_back(std::move(document));
      },
      cache_dir));
  return source;
}

const Corpus& CorpusSource::rechunk(const config::Config& config) {
  m_corpus.chunks = {};  // the previous setting's chunks go before the new ones are cut
  std::uint64_t counter = 0;
  // The body goes into its document only while the chunker reads it, so the documents of the
  // corpus look as load_corpus leaves them.
  for (std::size_t i = 0; i < m_bodies.size(); ++i) {
    Document& document = m_corpus.documents[i];
    document.text.swap(m_bodies[i]);
    std::vector<chunker::Chunk> own = chunker::chunk_document(document, config, counter);
    document.text.swap(m_bodies[i]);
    m_corpus.chunks.insert(m_corpus.chunks.end(), std::make_move_iterator(own.begin()),
                           std::make_move_iterator(own.end()));
  }
  return m_corpus;
}

}  // namespace kelvane::loader
