// Gathering chunk vectors through the on-disk embedding cache: hits are copied from the cache,
// all misses go to the embedder in one call, and the cache is saved when something was added.

#include "retrieval/embed_chunks.h"

#include <fmt/format.h>

#include <algorithm>

#include "config.h"
#include "embeddings/cache.h"
#include "util/files.h"

namespace kelvane::retrieval {
namespace {

struct Misses {
  std::vector<std::string> keys;
  std::vector<const chunker::Chunk*> chunks;
};

// The model part of the cache key.
std::string key_model(const config::Config& config) {
  return config.embedder.is_openai() ? config.embedder.model : std::string("null");
}

}  // namespace

std::vector<std::string_view> collect_chunk_texts(
    const std::vector<const chunker::Chunk*>& chunks) {
  std::vector<std::string_view> texts;
  texts.reserve(chunks.size());
  for (const chunker::Chunk* chunk : chunks) {
    texts.push_back(chunk->text);
  }
  return texts;
}

Result<EmbeddedChunks> embed_chunks_cached(const std::vector<chunker::Chunk>& chunks,
                                           embeddings::Embedder& embedder,
                                           const config::Config& config) {
  KV_TRY(auto cache, embeddings::EmbeddingCache::load(config.cache_file()));
  return embed_chunks_through(chunks, embedder, config, cache);
}

Result<EmbeddedChunks> embed_chunks_through(const std::vector<chunker::Chunk>& chunks,
                                            embeddings::Embedder& embedder,
                                            const config::Config& config,
                                            embeddings::EmbeddingCache& cache) {
  const std::string model = key_model(config);
  EmbeddedChunks result;
  Misses misses;
  // The cache is not changed during this pass, so equal texts all miss together on a cold cache.
  for (const auto& chunk : chunks) {
    std::string key = embeddings::cache_key(chunk.text, embedder.dim(), model);
    if (const embeddings::Vector* cached = cache.find(key)) {
      result.emplace_back(chunk.id, *cached);
    } else {
      misses.keys.push_back(std::move(key));
      misses.chunks.push_back(&chunk);
    }
  }
  if (misses.chunks.empty()) {
    return result;
  }
  KV_TRY(auto vectors, embedder.embed_batch(collect_chunk_texts(misses.chunks)));
  const std::size_t paired = std::min(vectors.size(), misses.chunks.size());
  for (std::size_t i = 0; i < paired; ++i) {
    cache.insert(std::move(misses.keys[i]), vectors[i]);
    result.emplace_back(misses.chunks[i]->id, std::move(vectors[i]));
  }
  if (auto saved = cache.save(); !saved) {
    util::write_stderr(
        fmt::format("warning: embedding cache persist failed: {}\n", saved.error().message()));
  }
  return result;
}

}  // namespace kelvane::retrieval
