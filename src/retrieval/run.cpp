// The query runs: gathering the chunk vectors, embedding the queries in one batch, ranking each
// query with one ranking index, and explaining the hits of a single query.

#include "retrieval/run.h"

#include <fmt/format.h>

#include <algorithm>

#include "config.h"
#include "retrieval/embed_chunks.h"

namespace kelvane::retrieval {

namespace {

// Builds the count-mismatch error that embed_queries and explain_query share; 3 vectors for 4
// texts gives "embedder returned 3 vectors for 4 texts".
Error vector_count_error(std::size_t vectors, std::size_t texts) {
  return Error(fmt::format("embedder returned {} vectors for {} texts", vectors, texts));
}

}  // namespace

// The chunk's id must be in the chunk index or no hit is produced, and explain_query then drops
// it. The reported score is the ranked one, while the breakdown is recomputed from the query text
// through score_chunk.
std::optional<ExplainedHit> explain_hit(const RankedChunk& ranked, const ExplainContext& context) {
  auto chunk = context.chunks.find(ranked.chunk_id);
  if (chunk == context.chunks.end()) {
    return std::nullopt;
  }
  auto vector = context.embeddings.find(ranked.chunk_id);
  // A chunk with no vector in the embedding index is explained with similarity 0 instead of
  // failing.
  float similarity = vector == context.embeddings.end()
                         ? 0.0f
                         : cosine_similarity(context.query_vector, *vector->second);
  return ExplainedHit{ranked.rank, ranked.chunk_id, chunk->second->doc_id, ranked.score,
                      score_chunk(context.query, *chunk->second, similarity)};
}

Result<EmbeddedQueries> embed_queries(const std::optional<std::filesystem::path>& queries_path,
                                      const std::vector<loader::Document>& documents,
                                      embeddings::Embedder& embedder) {
  EmbeddedQueries out;
  KV_TRY(out.queries, load_queries(queries_path, documents));
  KV_TRY(out.vectors, embedder.embed_batch(collect_query_texts(out.queries)));
  // This check gives exactly one vector per query, which rank_queries relies on when it pairs
  // queries[i] with vectors[i].
  if (out.vectors.size() != out.queries.size()) {
    return fail(vector_count_error(out.vectors.size(), out.queries.size()));
  }
  return out;
}

std::vector<RetrievalResult> rank_queries(const EmbeddedChunks& embedded,
                                          const std::vector<chunker::Chunk>& chunks,
                                          const EmbeddedQueries& queries, std::uint64_t top_k) {
  // The chunk index is declared before the ranking index, so it outlives every use the ranking
  // index makes of it.
  const ChunkIndex index = chunk_index(chunks);
  const RankingIndex ranking(embedded, index);
  std::vector<RankingIndex::Query> texts;
  texts.reserve(queries.queries.size());
  // The query views point into `queries`, which stays alive through rank_all.
  for (std::size_t i = 0; i < queries.queries.size(); ++i) {
    texts.push_back({queries.queries[i].query, &queries.vectors[i]});
  }
  std::vector<std::vector<RankedChunk>> ranked = ranking.rank_all(texts, top_k);
  std::vector<RetrievalResult> results;
  results.reserve(queries.queries.size());
  // rank_all returns one list per query in query order, so the i-th list belongs to the i-th query
  // and can be moved out.
  for (std::size_t i = 0; i < queries.queries.size(); ++i) {
    results.push_back({queries.queries[i].id, queries.queries[i].query, std::move(ranked[i])});
  }
  return results;
}

Result<SimulationRun> run_queries(const loader::Corpus& corpus, embeddings::Embedder& embedder,
                                  const std::optional<std::filesystem::path>& queries_path,
                                  const config::Config& config) {
  // Chunk vectors come first, then the queries; an error from either returns before any ranking.
  KV_TRY(EmbeddedChunks embedded, embed_chunks_cached(corpus.chunks, embedder, config));
  KV_TRY(EmbeddedQueries queries, embed_queries(queries_path, corpus.documents, embedder));
  SimulationRun run;
  run.results = rank_queries(embedded, corpus.chunks, queries, config.top_k);
  // The queries are moved only after rank_queries, which reads them and copies each id and text
  // into its result.
  run.queries = std::move(queries.queries);
  return run;
}

Result<std::vector<ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                embeddings::Embedder& embedder,
                                                std::string_view query,
                                                const config::Config& config) {
  KV_TRY(EmbeddedChunks embedded, embed_chunks_cached(corpus.chunks, embedder, config));
  ChunkIndex index = chunk_index(corpus.chunks);
  KV_TRY(std::vector<embeddings::Vector> vectors, embedder.embed_batch({query}));
  if (vectors.size() != 1) {
    return fail(vector_count_error(vectors.size(), 1));
  }
  const embeddings::Vector& query_vector = vectors.front();
  // With a single query, rank_chunks scores each chunk once instead of building a RankingIndex.
  std::vector<RankedChunk> ranked = rank_chunks(embedded, index, query, query_vector, config.top_k);
  // The embedding index is built only for explaining the hits, after ranking.
  EmbeddingIndex vectors_by_id = embedding_index(embedded);
  ExplainContext context{index, vectors_by_id, query_vector, query};
  std::vector<ExplainedHit> hits;
  hits.reserve(ranked.size());
  for (const RankedChunk& r : ranked) {
    // Hits whose chunk id is missing from the index are skipped, so there can be fewer hits than
    // ranked chunks.
    if (auto hit = explain_hit(r, context)) {
      hits.push_back(std::move(*hit));
    }
  }
  return hits;
}

const RetrievalResult* result_of_query(const std::vector<RetrievalResult>& results,
                                       std::size_t position, const QuerySpec& query) {
  // Both the position and the id must match; a result at the right position with another query's
  // id gives none.
  if (position >= results.size() || results[position].query_id != query.id) {
    return nullptr;
  }
  return &results[position];
}

std::optional<std::uint64_t> best_expected_rank(const RetrievalResult& result,
                                                const std::vector<std::string>& expect_docs) {
  std::optional<std::uint64_t> best;
  for (const RankedChunk& chunk : result.ranked) {
    // The rank test runs before the document search, so the search happens only for a chunk that
    // would lower `best`. Expected documents at ranks 3 and 5 give 3.
    if ((!best || chunk.rank < *best) &&
        std::find(expect_docs.begin(), expect_docs.end(),
                  chunker::doc_id_of_chunk(chunk.chunk_id)) != expect_docs.end()) {
      best = chunk.rank;
    }
  }
  return best;
}

bool expected_within_top_k(const RetrievalResult& result,
                           const std::vector<std::string>& expect_docs, std::uint64_t top_k) {
  const std::optional<std::uint64_t> best = best_expected_rank(result, expect_docs);
  // A best rank of 4 with top_k 3 is false, and so is a result with no expected chunk at all.
  return best && *best <= top_k;
}

std::uint64_t count_expectation_failures(const std::vector<RetrievalResult>& results,
                                         const std::vector<QuerySpec>& queries,
                                         std::uint64_t top_k) {
  std::uint64_t failures = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const QuerySpec& q = queries[i];
    // Queries without expected documents are never counted, neither as passes nor as failures.
    if (q.expect_docs.empty()) {
      continue;
    }
    const RetrievalResult* result = result_of_query(results, i, q);
    if (result == nullptr || !expected_within_top_k(*result, q.expect_docs, top_k)) {
      ++failures;
    }
  }
  return failures;
}

}  // namespace kelvane::retrieval
