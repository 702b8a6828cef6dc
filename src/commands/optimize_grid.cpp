// The grid's runs: one document load, one query embedding and one embedding cache in memory,
// shared by the chunk settings; chunking, gathering and ranking per setting.

#include "commands/optimize_grid.h"

#include <utility>

#include "config.h"
#include "retrieval/embed_chunks.h"

namespace kelvane::commands {

GridRunner::GridRunner(std::filesystem::path docs, std::filesystem::path queries,
                       embeddings::Embedder& embedder)
    : m_docs(std::move(docs)), m_queries(std::move(queries)), m_embedder(embedder) {}

Result<GridRun> GridRunner::run(const config::Config& config) {
  if (!m_source) {
    KV_TRY(m_source, loader::CorpusSource::load(m_docs, config.cache_dir));
  }
  const loader::Corpus& corpus = m_source->rechunk(config);
  if (!m_cache) {
    KV_TRY(m_cache, embeddings::EmbeddingCache::load(config.cache_file()));
  }
  KV_TRY(retrieval::EmbeddedChunks embedded,
         retrieval::embed_chunks_through(corpus.chunks, m_embedder, config, *m_cache));
  if (m_cache->dirty()) {
    // The save failed: the entries it did not write are not in the file, which is what a run
    // of its own would read next, so the next run reads it again.
    m_cache.reset();
  }
  if (!m_embedded_queries) {
    KV_TRY(m_embedded_queries, retrieval::embed_queries(m_queries, corpus.documents, m_embedder));
  }
  std::vector<retrieval::RetrievalResult> results =
      retrieval::rank_queries(embedded, corpus.chunks, *m_embedded_queries, config.top_k);
  return GridRun{corpus, std::move(results), m_embedded_queries->queries};
}

}  // namespace kelvane::commands
