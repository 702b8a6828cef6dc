/*
 * Scores and ranks chunks against queries by plain rules. keyword_set and cosine_similarity feed
 * score_chunk, whose total becomes each candidate's sort key in rank_chunks. run_queries and
 * explain_query wrap that ranking with chunk embedding through the cache, query loading and one
 * query embedding call. chunk_index maps chunk ids to pointers into the corpus's chunk vector, so
 * the corpus must outlive every index and ranking built from it. Each score is recomputed from the
 * raw texts; within a run only the index and the embedded chunks are shared.
 */
#include "reference/reference_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "config.h"
#include "util/text.h"

namespace kelvane::reference {
namespace {

// Only ASCII letters and digits count, so any other byte ends a keyword, including each byte of a
// multi-byte UTF-8 character.
bool is_keyword_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// IEEE-754 total order of 32-bit floats as a signed integer order.
std::int32_t total_order(float f) {
  std::int32_t bits = std::bit_cast<std::int32_t>(f);
  // Flipping the 31 low bits of a negative pattern reverses the order among negatives, so -1.0f
  // sorts below -0.5f, while positives keep their bit order. -0.0f maps to -1 and sorts just below
  // +0.0f. NaNs land beyond the infinities on the side of their sign bit.
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

// Falls back to the similarity when the total is NaN or infinite, so a broken total never becomes
// the ranking key.
float literal_ranking_score(const retrieval::ScoreBreakdown& b) {
  return std::isfinite(b.total_score) ? b.total_score : b.similarity;
}

}  // namespace

// Collects the distinct runs of two or more keyword characters and drops single-character runs.
// Example: "a cat, 42x" gives {"cat", "42x"}. Matching is byte for byte, so the text must already
// be lower-cased.
std::unordered_set<std::string> keyword_set(std::string_view lowered) {
  std::unordered_set<std::string> set;
  std::string piece;
  for (char c : lowered) {
    if (is_keyword_char(c)) {
      piece += c;
      continue;
    }
    if (piece.size() >= 2) {
      set.insert(piece);
    }
    piece.clear();
  }
  // The last run has no separator after it, so it is flushed here.
  if (piece.size() >= 2) {
    set.insert(piece);
  }
  return set;
}

// Uses only the first min(size) components of both vectors and accumulates in float, in index
// order. Vectors of unequal length are compared on their common prefix, and an empty prefix scores
// 0.
float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk) {
  std::size_t n = std::min(query.size(), chunk.size());
  if (n == 0) {
    return 0.0f;
  }
  float dot = 0.0f;
  float qq = 0.0f;
  float cc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float pd = query[i] * chunk[i];
    dot = dot + pd;
    float pq = query[i] * query[i];
    qq = qq + pq;
    float pc = chunk[i] * chunk[i];
    cc = cc + pc;
  }
  // If either vector is all zeros, the result is 0 rather than a division by zero.
  if (qq == 0.0f || cc == 0.0f) {
    return 0.0f;
  }
  // The float rounding of each step, and the order of the two roots, fix the exact bits that a
  // bit-for-bit comparison depends on.
  float denominator = std::sqrt(cc) * std::sqrt(qq);
  float result = dot / denominator;
  // Overflow in the sums can still make the quotient infinite or NaN, and such a result also
  // scores 0.
  if (std::isinf(result) || std::isnan(result)) {
    return 0.0f;
  }
  return result;
}

// Overlap is counted over the smaller keyword set against the larger one, but it is normalised by
// the query's set size. Example: query keywords {cat, dog} with only cat in the chunk give a norm
// of 0.5 and a boost of 0.075. A query found verbatim in the lower-cased chunk adds 0.08. A
// 1,000-token chunk pays (1000-800)/800 = 0.25, and the penalty is capped at 0.3 from 1,040 tokens
// on.
retrieval::ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk,
                                      float similarity) {
  std::string ql = util::to_lower(query);
  std::string cl = util::to_lower(chunk.text);
  std::unordered_set<std::string> q = keyword_set(ql);
  std::unordered_set<std::string> c = keyword_set(cl);
  const auto& smaller = q.size() <= c.size() ? q : c;
  const auto& larger = q.size() <= c.size() ? c : q;
  std::uint64_t overlap = 0;
  for (const std::string& word : smaller) {
    if (larger.count(word) > 0) {
      overlap += 1;
    }
  }
  retrieval::ScoreBreakdown b;
  b.chunk_id = chunk.id;
  b.similarity = similarity;
  b.keyword_overlap = overlap;
  // The floor of 1 avoids a division by zero for an empty query set, whose norm is then 0.
  float denominator = static_cast<float>(std::max<std::size_t>(q.size(), 1));
  b.keyword_overlap_norm = static_cast<float>(overlap) / denominator;
  b.keyword_boost = std::min(b.keyword_overlap_norm * 0.15f, 0.15f);
  // An empty lower-cased query counts as a phrase match, so it still earns the phrase boost.
  b.phrase_match = ql.empty() || cl.find(ql) != std::string::npos;
  b.phrase_boost = b.phrase_match ? 0.08f : 0.0f;
  b.token_count = chunk.token_count;
  b.length_penalty = 0.0f;
  if (chunk.token_count > 800) {
    float over = (static_cast<float>(chunk.token_count) - 800.0f) / 800.0f;
    b.length_penalty = std::min(over, 0.3f);
  }
  b.metadata_boost = 0.0f;
  // The total is summed in separate float steps, and this rounding order is part of the result.
  float step1 = similarity + b.keyword_boost;
  float step2 = step1 + b.phrase_boost;
  b.total_score = step2 - b.length_penalty;
  return b;
}

// A later chunk with a repeated id overwrites an earlier one. The pointers point into `chunks`,
// which must stay alive and must not be resized while the index is used.
std::unordered_map<std::string, const chunker::Chunk*> chunk_index(
    const std::vector<chunker::Chunk>& chunks) {
  std::unordered_map<std::string, const chunker::Chunk*> index;
  for (const chunker::Chunk& chunk : chunks) {
    index[chunk.id] = &chunk;
  }
  return index;
}

// Embedded entries whose id has no chunk are skipped. The stable sort on the total-order key puts
// higher scores first and keeps embedding order among equal keys. The list is then cut to top_k
// and ranked from 1, so a top_k of 0 gives an empty list.
std::vector<retrieval::RankedChunk> rank_chunks(
    const retrieval::EmbeddedChunks& embedded,
    const std::unordered_map<std::string, const chunker::Chunk*>& index, std::string_view query,
    const embeddings::Vector& query_vector, std::uint64_t top_k) {
  std::vector<retrieval::RankedChunk> candidates;
  for (const auto& [id, vector] : embedded) {
    auto it = index.find(id);
    if (it == index.end()) {
      continue;
    }
    float similarity = cosine_similarity(query_vector, vector);
    retrieval::ScoreBreakdown b = score_chunk(query, *it->second, similarity);
    // Rank stays 0 until the list has been sorted and cut.
    candidates.push_back({id, literal_ranking_score(b), 0});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const retrieval::RankedChunk& a, const retrieval::RankedChunk& b) {
                     return total_order(a.score) > total_order(b.score);
                   });
  if (candidates.size() > top_k) {
    candidates.resize(static_cast<std::size_t>(top_k));
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].rank = i + 1;
  }
  return candidates;
}

// Any failure in embedding, loading or the batch call returns its error. If the embedder returns
// fewer vectors than there are queries, results stop at the shorter count while run.queries still
// lists every query.
Result<retrieval::SimulationRun> run_queries(
    const loader::Corpus& corpus, embeddings::Embedder& embedder,
    const std::optional<std::filesystem::path>& queries_path, const config::Config& config) {
  KV_TRY(retrieval::EmbeddedChunks embedded,
         retrieval::embed_chunks_cached(corpus.chunks, embedder, config));
  auto index = chunk_index(corpus.chunks);
  KV_TRY(std::vector<retrieval::QuerySpec> queries,
         retrieval::load_queries(queries_path, corpus.documents));
  // These views point into `queries`, which stays alive through the batch call.
  std::vector<std::string_view> texts;
  texts.reserve(queries.size());
  for (const retrieval::QuerySpec& q : queries) {
    texts.push_back(q.query);
  }
  KV_TRY(std::vector<embeddings::Vector> vectors, embedder.embed_batch(texts));
  retrieval::SimulationRun run;
  for (std::size_t i = 0; i < queries.size() && i < vectors.size(); ++i) {
    run.results.push_back(
        {queries[i].id, queries[i].query,
         rank_chunks(embedded, index, queries[i].query, vectors[i], config.top_k)});
  }
  run.queries = queries;
  return run;
}

// Ranks one query, then rebuilds each hit's full breakdown from its chunk and vector. Each hit
// carries the ranking score next to that breakdown.
Result<std::vector<retrieval::ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                           embeddings::Embedder& embedder,
                                                           std::string_view query,
                                                           const config::Config& config) {
  KV_TRY(retrieval::EmbeddedChunks embedded,
         retrieval::embed_chunks_cached(corpus.chunks, embedder, config));
  auto index = chunk_index(corpus.chunks);
  KV_TRY(std::vector<embeddings::Vector> vectors, embedder.embed_batch({query}));
  // embed_batch can succeed with no vectors, and vectors[0] below needs one.
  if (vectors.empty()) {
    return fail("no query vector");
  }
  std::vector<retrieval::RankedChunk> ranked =
      rank_chunks(embedded, index, query, vectors[0], config.top_k);
  std::unordered_map<std::string, const embeddings::Vector*> by_id;
  for (const auto& [id, vector] : embedded) {
    by_id[id] = &vector;
  }
  std::vector<retrieval::ExplainedHit> hits;
  for (const retrieval::RankedChunk& r : ranked) {
    auto chunk = index.find(r.chunk_id);
    if (chunk == index.end()) {
      continue;
    }
    auto vector = by_id.find(r.chunk_id);
    // The breakdown is recomputed because rank_chunks keeps only the score. A hit with no embedded
    // vector gets a similarity of 0.
    float similarity =
        vector == by_id.end() ? 0.0f : cosine_similarity(vectors[0], *vector->second);
    hits.push_back({r.rank, r.chunk_id, chunk->second->doc_id, r.score,
                    score_chunk(query, *chunk->second, similarity)});
  }
  return hits;
}

}  // namespace kelvane::reference
