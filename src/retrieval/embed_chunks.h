#pragma once
// The vectors of a corpus's chunks, gathered through the embedding cache: hits first, then the
// newly embedded chunks, each group in corpus order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunker.h"
#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::embeddings {
class EmbeddingCache;
}

namespace kelvane::retrieval {

// (chunk id, vector) pairs: cache hits first, then newly embedded chunks, each in corpus order.
using EmbeddedChunks = std::vector<std::pair<std::string, embeddings::Vector>>;

// Gathers the vectors of all chunks through the embedding cache of cache_dir.
Result<EmbeddedChunks> embed_chunks_cached(const std::vector<chunker::Chunk>& chunks,
                                           embeddings::Embedder& embedder,
                                           const config::Config& config);
// The same through a cache the caller loaded and keeps: the misses go to the embedder and into
// `cache`, which is then saved; a failed save is the same warning line and leaves `cache`
// dirty. Fails with the embedder's error, leaving `cache` as it was.
Result<EmbeddedChunks> embed_chunks_through(const std::vector<chunker::Chunk>& chunks,
                                            embeddings::Embedder& embedder,
                                            const config::Config& config,
                                            embeddings::EmbeddingCache& cache);
// Views of the texts of the chunks, in order: the list handed to embed_batch for the cache
// misses. The chunks must outlive it.
std::vector<std::string_view> collect_chunk_texts(const std::vector<const chunker::Chunk*>& chunks);

}  // namespace kelvane::retrieval
