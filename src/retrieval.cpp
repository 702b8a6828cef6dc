// The hybrid chunk score, ranking, and the query runs. All score arithmetic is in 32-bit floats,
// each sum accumulated in index order with every product rounded on its own (the build passes
// -ffp-contract=off so no multiply-add is fused).

#include "retrieval.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "config.h"
#include "util/text.h"

namespace kelvane::retrieval {

namespace {

// The keyword boost is the share of query keywords found in the chunk times 0.15, capped at 0.15;
// a query matching 2 of its 4 keywords gets 0.5 * 0.15 = 0.075.
constexpr float KEYWORD_BOOST_WEIGHT = 0.15f;
constexpr float KEYWORD_BOOST_CAP = 0.15f;
constexpr float PHRASE_BOOST = 0.08f;
// Chunks of up to 800 tokens carry no penalty. Above that, each token adds 1/800, up to 0.3: 1000
// tokens give (1000 - 800) / 800 = 0.25, and 1040 or more give 0.3.
constexpr std::uint64_t PENALTY_FREE_TOKENS = 800;
constexpr float PENALTY_BASE = 800.0f;
constexpr float PENALTY_CAP = 0.3f;

// ASCII only: the bytes of multi-byte characters act as separators, so non-ASCII letters never
// form keywords.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Adds the products in index order over the first n components; callers pass the common length, so
// neither vector is read past its end.
float dot_product(const embeddings::Vector& a, const embeddings::Vector& b, std::size_t n) {
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
  }
  return dot;
}

std::uint64_t count_common(const std::unordered_set<std::string>& a,
                           const std::unordered_set<std::string>& b) {
  // Walks the smaller set and probes the larger one, so the cost follows the smaller set; the
  // count is the same either way.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::uint64_t common = 0;
  for (const std::string& word : small) {
    if (large.contains(word)) {
      ++common;
    }
  }
  return common;
}

// The breakdown from the lowered texts and their keyword sets, without the chunk id: ranking
// needs only the score and should not copy an id per chunk and query.
ScoreBreakdown score_lowered(std::string_view ql, const std::unordered_set<std::string>& q_words,
                             std::string_view cl, const std::unordered_set<std::string>& c_words,
                             const chunker::Chunk& chunk, float similarity) {
  ScoreBreakdown b;
  b.similarity = similarity;
  b.keyword_overlap = count_common(q_words, c_words);
  b.keyword_overlap_norm = keyword_overlap_norm(b.keyword_overlap, q_words.size());
  b.keyword_boost = keyword_boost(b.keyword_overlap_norm);
  // An empty lowered query counts as a match, since every text contains the empty string.
  // Otherwise the whole lowered query must appear verbatim in the lowered chunk: "cache hit"
  // matches "a cache hit rate" but not "cache-hit".
  b.phrase_match = ql.empty() || cl.find(ql) != std::string_view::npos;
  b.phrase_boost = phrase_boost(b.phrase_match);
  b.token_count = chunk.token_count;
  b.metadata_boost = 0.0f;
  b.length_penalty = length_penalty(chunk.token_count);
  b.total_score = total_score(similarity, b.keyword_boost, b.phrase_boost, b.length_penalty);
  return b;
}

// Maps a float to an integer whose order is the IEEE-754 total order of the floats.
std::int32_t total_order_key(float value) {
  // Non-negative floats keep their bits, which already grow with the value. Negative floats have
  // the sign bit set and so become negative integers; flipping the low 31 bits reverses their
  // order. -0.0 maps to -1, just below +0.0 at 0, and NaNs end up at either end according to their
  // sign.
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// Whether a chunk of one of the expected documents is ranked within top_k.
bool expectation_met(const std::vector<std::string>& expect_docs, const RetrievalResult& result,
                     std::uint64_t top_k) {
  // The stored rank, not the position in the list, is checked against top_k, and the document
  // comes from the chunk id. The first qualifying chunk ends the scan.
  for (const RankedChunk& chunk : result.ranked) {
    if (chunk.rank <= top_k &&
        std::find(expect_docs.begin(), expect_docs.end(),
                  chunker::doc_id_of_chunk(chunk.chunk_id)) != expect_docs.end()) {
      return true;
    }
  }
  return false;
}

Error vector_count_error(std::size_t vectors, std::size_t texts) {
  return Error(fmt::format("embedder returned {} vectors for {} texts", vectors, texts));
}

}  // namespace

float sum_of_squares(const embeddings::Vector& v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum += v[i] * v[i];
  }
  return sum;
}

float cosine_from_sums(float dot, float qq, float cc) {
  // An all-zero vector gives 0 instead of a division by zero. The two square roots are taken
  // separately, so sums whose product would overflow can still give a finite quotient. A
  // non-finite result, for example from NaN or infinite components, also collapses to 0.
  if (qq == 0.0f || cc == 0.0f) {
    return 0.0f;
  }
  float result = dot / (std::sqrt(cc) * std::sqrt(qq));
  return std::isfinite(result) ? result : 0.0f;
}

std::unordered_set<std::string> keyword_set(std::string_view lowered) {
  std::unordered_set<std::string> words;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_ascii_alnum(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < lowered.size() && is_ascii_alnum(lowered[i])) {
      ++i;
    }
    // Runs of a single byte are dropped, and repeats collapse in the set: "a b2 c3d b2" yields
    // {b2, c3d}. Overlap therefore counts distinct words.
    if (i - start >= 2) {
      words.emplace(lowered.substr(start, i - start));
    }
  }
  return words;
}

float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk) {
  // Vectors of different lengths are compared over their common prefix; an empty vector gives 0.
  std::size_t n = std::min(query.size(), chunk.size());
  if (n == 0) {
    return 0.0f;
  }
  return cosine_from_sums(dot_product(query, chunk, n), sum_of_squares(query, n),
                          sum_of_squares(chunk, n));
}

ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk, float similarity) {
  // Lowers and tokenizes both texts on every call. When many queries meet many chunks,
  // prepare_chunk and prepare_query do this once per text instead.
  std::string ql = util::to_lower(query);
  std::string cl = util::to_lower(chunk.text);
  ScoreBreakdown b = score_lowered(ql, keyword_set(ql), cl, keyword_set(cl), chunk, similarity);
  b.chunk_id = chunk.id;
  return b;
}

float keyword_overlap_norm(std::uint64_t overlap, std::size_t query_keywords) {
  // A query without keywords divides by 1, so the result is 0 rather than NaN; 3 shared keywords
  // out of 4 give 0.75.
  return static_cast<float>(overlap) / static_cast<float>(std::max<std::size_t>(query_keywords, 1));
}

float keyword_boost(float overlap_norm) {
  return std::min(overlap_norm * KEYWORD_BOOST_WEIGHT, KEYWORD_BOOST_CAP);
}

float phrase_boost(bool phrase_match) { return phrase_match ? PHRASE_BOOST : 0.0f; }

float length_penalty(std::uint64_t token_count) {
  if (token_count <= PENALTY_FREE_TOKENS) {
    return 0.0f;
  }
  return std::min((static_cast<float>(token_count) - PENALTY_BASE) / PENALTY_BASE, PENALTY_CAP);
}

float total_score(float similarity, float keyword_boost, float phrase_boost, float penalty) {
  // The grouping fixes the order of the float additions, so every caller gets the same bits.
  // Similarity 0.80, keyword boost 0.075, phrase boost 0.08 and penalty 0.25 give about 0.705.
  return ((similarity + keyword_boost) + phrase_boost) - penalty;
}

float ranking_score(const ScoreBreakdown& breakdown) {
  // A NaN or infinite total falls back to the similarity, which is finite whenever it came from
  // cosine_from_sums.
  return std::isfinite(breakdown.total_score) ? breakdown.total_score : breakdown.similarity;
}

PreparedChunk prepare_chunk(const std::string& id, const chunker::Chunk& chunk,
                            const embeddings::Vector& vector) {
  PreparedChunk p;
  p.id = &id;
  p.chunk = &chunk;
  p.vector = &vector;
  p.lowered = util::to_lower(chunk.text);
  p.keywords = keyword_set(p.lowered);
  // Sums over the whole vector; prepared_cosine reuses it only when the query has at least as many
  // components.
  p.norm_sq = sum_of_squares(vector, vector.size());
  return p;
}

PreparedQuery prepare_query(std::string_view text, const embeddings::Vector& vector) {
  PreparedQuery p;
  p.text = text;
  p.vector = &vector;
  p.lowered = util::to_lower(text);
  p.keywords = keyword_set(p.lowered);
  p.norm_sq = sum_of_squares(vector, vector.size());
  return p;
}

float prepared_cosine(const PreparedQuery& query, const PreparedChunk& chunk) {
  const embeddings::Vector& q = *query.vector;
  const embeddings::Vector& c = *chunk.vector;
  std::size_t n = std::min(q.size(), c.size());
  if (n == 0) {
    return 0.0f;
  }
  // A norm over the whole vector is the sum over the common prefix only when the prefix is the
  // whole vector; otherwise the shorter sum is taken afresh, in the same order.
  float qq = n == q.size() ? query.norm_sq : sum_of_squares(q, n);
  float cc = n == c.size() ? chunk.norm_sq : sum_of_squares(c, n);
  return cosine_from_sums(dot_product(q, c, n), qq, cc);
}

ScoreBreakdown score_prepared(const PreparedQuery& query, const PreparedChunk& chunk,
                              float similarity) {
  ScoreBreakdown b = score_lowered(query.lowered, query.keywords, chunk.lowered, chunk.keywords,
                                   *chunk.chunk, similarity);
  b.chunk_id = chunk.chunk->id;
  return b;
}

// Going through the total-order key makes this a strict weak order even when NaNs are present, so
// a sort never sees inconsistent comparisons.
bool ranks_before(float a, float b) { return total_order_key(a) > total_order_key(b); }

std::vector<RankedChunk> rank_chunks(const EmbeddedChunks& embedded, const ChunkIndex& index,
                                     std::string_view query, const embeddings::Vector& query_vector,
                                     std::uint64_t top_k) {
  // Builds a full ranking index for a single query; run_queries instead builds one and shares it
  // across all queries.
  return RankingIndex(embedded, index).rank(query, query_vector, top_k);
}

std::optional<RankedChunk> score_hit(const std::pair<std::string, embeddings::Vector>& embedded,
                                     const ChunkIndex& index, std::string_view query,
                                     const embeddings::Vector& query_vector) {
  auto it = index.find(embedded.first);
  if (it == index.end()) {
    return std::nullopt;
  }
  // Scores through the unprepared path and stores ranking_score, the value that ranking keeps; the
  // caller assigns the rank.
  float similarity = cosine_similarity(query_vector, embedded.second);
  ScoreBreakdown breakdown = score_chunk(query, *it->second, similarity);
  return RankedChunk{embedded.first, ranking_score(breakdown), 0};
}

std::optional<ExplainedHit> explain_hit(const RankedChunk& ranked, const ExplainContext& context) {
  auto chunk = context.chunks.find(ranked.chunk_id);
  if (chunk == context.chunks.end()) {
    return std::nullopt;
  }
  auto vector = context.embeddings.find(ranked.chunk_id);
  // A chunk without a vector is explained with similarity 0 but keeps its ranked score, so the two
  // can disagree.
  float similarity = vector == context.embeddings.end()
                         ? 0.0f
                         : cosine_similarity(context.query_vector, *vector->second);
  return ExplainedHit{ranked.rank, ranked.chunk_id, chunk->second->doc_id, ranked.score,
                      score_chunk(context.query, *chunk->second, similarity)};
}

ChunkIndex chunk_index(const std::vector<chunker::Chunk>& chunks) {
  ChunkIndex index;
  index.reserve(chunks.size());
  for (const chunker::Chunk& chunk : chunks) {
    index.insert_or_assign(chunk.id, &chunk);
  }
  return index;
}

EmbeddingIndex embedding_index(const EmbeddedChunks& embedded) {
  EmbeddingIndex index;
  index.reserve(embedded.size());
  for (const auto& [id, vector] : embedded) {
    index.insert_or_assign(id, &vector);
  }
  return index;
}

std::vector<std::string> collect_query_texts(const std::vector<QuerySpec>& queries) {
  std::vector<std::string> texts;
  texts.reserve(queries.size());
  for (const QuerySpec& q : queries) {
    texts.push_back(q.query);
  }
  return texts;
}

Result<SimulationRun> run_queries(const loader::Corpus& corpus, embeddings::Embedder& embedder,
                                  const std::optional<std::filesystem::path>& queries_path,
                                  const config::Config& config) {
  // Chunk vectors come first, through the cache; then the queries are loaded and embedded in one
  // batch. Vectors are paired with queries by position, so a batch of the wrong length is an
  // error.
  KV_TRY(EmbeddedChunks embedded, embed_chunks_cached(corpus.chunks, embedder, config));
  ChunkIndex index = chunk_index(corpus.chunks);
  KV_TRY(std::vector<QuerySpec> queries, load_queries(queries_path, corpus.documents));
  KV_TRY(std::vector<embeddings::Vector> vectors,
         embedder.embed_batch(collect_query_texts(queries)));
  if (vectors.size() != queries.size()) {
    return fail(vector_count_error(vectors.size(), queries.size()));
  }
  // Built only after the count check, so a failed batch costs no index; one index serves every
  // query.
  const RankingIndex ranking(embedded, index);
  SimulationRun run;
  run.results.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    run.results.push_back({queries[i].id, queries[i].query,
                           ranking.rank(queries[i].query, vectors[i], config.top_k)});
  }
  // The queries move into the run only after the loop, which still reads their ids and texts; each
  // result holds its own copies.
  run.queries = std::move(queries);
  return run;
}

Result<std::vector<ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                embeddings::Embedder& embedder,
                                                std::string_view query,
                                                const config::Config& config) {
  KV_TRY(EmbeddedChunks embedded, embed_chunks_cached(corpus.chunks, embedder, config));
  ChunkIndex index = chunk_index(corpus.chunks);
  // The single query is embedded alone; anything other than exactly one vector is the same count
  // error.
  KV_TRY(std::vector<embeddings::Vector> vectors, embedder.embed_batch({std::string(query)}));
  if (vectors.size() != 1) {
    return fail(vector_count_error(vectors.size(), 1));
  }
  const embeddings::Vector& query_vector = vectors.front();
  // Ranks with a throwaway index, then rescores each hit through the unprepared path to get its
  // breakdown. Hits whose chunk is not in the index are dropped.
  std::vector<RankedChunk> ranked = rank_chunks(embedded, index, query, query_vector, config.top_k);
  EmbeddingIndex vectors_by_id = embedding_index(embedded);
  ExplainContext context{index, vectors_by_id, query_vector, query};
  std::vector<ExplainedHit> hits;
  hits.reserve(ranked.size());
  for (const RankedChunk& r : ranked) {
    if (auto hit = explain_hit(r, context)) {
      hits.push_back(std::move(*hit));
    }
  }
  return hits;
}

std::uint64_t count_expectation_failures(const std::vector<RetrievalResult>& results,
                                         const std::vector<QuerySpec>& queries,
                                         std::uint64_t top_k) {
  std::unordered_map<std::string_view, const RetrievalResult*> first_result;
  for (const RetrievalResult& r : results) {
    // emplace keeps the first result for each query id, so a repeated id is judged by its earliest
    // result. The keys are views into the results, which outlive the map.
    first_result.emplace(r.query_id, &r);
  }
  std::uint64_t failures = 0;
  for (const QuerySpec& q : queries) {
    if (q.expect_docs.empty()) {
      continue;
    }
    auto it = first_result.find(q.id);
    // A query with expected documents but no result counts as a failure, as does one with no chunk
    // of its expected documents ranked at or above top_k.
    if (it == first_result.end() || !expectation_met(q.expect_docs, *it->second, top_k)) {
      ++failures;
    }
  }
  return failures;
}

}  // namespace kelvane::retrieval
