#pragma once
// The retrieval engine: query sources (YAML, plain and tab-separated lines, automatic queries),
// the hybrid chunk score with its breakdown, ranking, and the query runs every query-running
// command uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chunker.h"
#include "embeddings.h"
#include "loader.h"
#include "util/error.h"
#include "util/huge_pages.h"
#include "util/string_ids.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::retrieval {

struct QuerySpec {
  std::string id;
  std::string query;
  std::vector<std::string> expect_docs;

  bool operator==(const QuerySpec&) const = default;
};

struct QueriesFile {
  std::vector<QuerySpec> queries;
};

struct ScoreBreakdown {
  std::string chunk_id;
  float similarity = 0.0f;
  std::uint64_t keyword_overlap = 0;
  float keyword_overlap_norm = 0.0f;
  float keyword_boost = 0.0f;
  bool phrase_match = false;
  float phrase_boost = 0.0f;
  std::uint64_t token_count = 0;
  float metadata_boost = 0.0f;
  float length_penalty = 0.0f;
  float total_score = 0.0f;
};

struct RankedChunk {
  std::string chunk_id;
  float score = 0.0f;
  std::uint64_t rank = 0;

  bool operator==(const RankedChunk&) const = default;
};

struct RetrievalResult {
  std::string query_id;
  std::string query_text;
  std::vector<RankedChunk> ranked;
};

struct SimulationRun {
  std::vector<RetrievalResult> results;
  std::vector<QuerySpec> queries;
};

struct ExplainedHit {
  std::uint64_t rank = 0;
  std::string chunk_id;
  std::string doc_id;
  float score = 0.0f;
  ScoreBreakdown explanation;
};

struct ExplainReport {
  std::vector<ExplainedHit> ranked;
};

// (chunk id, vector) pairs: cache hits first, then newly embedded chunks, each in corpus order.
using EmbeddedChunks = std::vector<std::pair<std::string, embeddings::Vector>>;

// Gathers the vectors of all chunks through the embedding cache of cache_dir.
Result<EmbeddedChunks> embed_chunks_cached(const std::vector<chunker::Chunk>& chunks,
                                           embeddings::Embedder& embedder,
                                           const config::Config& config);
// The texts of the chunks, in order: the list handed to embed_batch for the cache misses.
std::vector<std::string> collect_chunk_texts(const std::vector<const chunker::Chunk*>& chunks);

// The queries of the file, or automatic queries without a path.
Result<std::vector<QuerySpec>> load_queries(const std::optional<std::filesystem::path>& path,
                                            const std::vector<loader::Document>& documents);
std::vector<QuerySpec> parse_query_lines(std::string_view text);
std::vector<std::string> parse_expect_docs(std::string_view text);
std::vector<QuerySpec> auto_queries(const std::vector<loader::Document>& documents);

// Runs of two or more ASCII letters or digits of an already lower-cased text.
std::unordered_set<std::string> keyword_set(std::string_view lowered);
// The sum of v[i] * v[i] over the first n components, in index order.
float sum_of_squares(const embeddings::Vector& v, std::size_t n);
// dot / (sqrt(cc) * sqrt(qq)); 0 when either sum is 0 or the result is not finite.
float cosine_from_sums(float dot, float qq, float cc);
float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk);
ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk, float similarity);
// total_score when finite, else the similarity.
float ranking_score(const ScoreBreakdown& breakdown);
// The terms of the score, shared by score_chunk and the ranking index so both compute alike.
float keyword_overlap_norm(std::uint64_t overlap, std::size_t query_keywords);
float keyword_boost(float overlap_norm);
float phrase_boost(bool phrase_match);
float length_penalty(std::uint64_t token_count);
// ((similarity + keyword boost) + phrase boost) - length penalty, in 32-bit floats.
float total_score(float similarity, float keyword_boost, float phrase_boost, float penalty);

// Runs every query of the file (or the automatic queries) against the corpus.
Result<SimulationRun> run_queries(const loader::Corpus& corpus, embeddings::Embedder& embedder,
                                  const std::optional<std::filesystem::path>& queries_path,
                                  const config::Config& config);
// Ranks one query and explains each hit with its score breakdown.
Result<std::vector<ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                embeddings::Embedder& embedder,
                                                std::string_view query,
                                                const config::Config& config);
// Queries with expected documents none of which has a chunk ranked within top_k.
std::uint64_t count_expectation_failures(const std::vector<RetrievalResult>& results,
                                         const std::vector<QuerySpec>& queries,
                                         std::uint64_t top_k);

// The `query` texts of the queries, in order, as handed to embed_batch.
std::vector<std::string> collect_query_texts(const std::vector<QuerySpec>& queries);

// Chunk id -> chunk (a repeated id: the later chunk wins). The chunks must outlive the index.
using ChunkIndex = std::unordered_map<std::string, const chunker::Chunk*>;
ChunkIndex chunk_index(const std::vector<chunker::Chunk>& chunks);
// Chunk id -> vector (a repeated id: the later entry wins). The list must outlive the index.
using EmbeddingIndex = std::unordered_map<std::string, const embeddings::Vector*>;
EmbeddingIndex embedding_index(const EmbeddedChunks& embedded);

// Everything scoring needs that depends on the chunk alone, computed once and shared by every
// query. Points into the chunk and the embedded list, which must outlive it.
struct PreparedChunk {
  const std::string* id = nullptr;  // the embedded list's id
  const chunker::Chunk* chunk = nullptr;
  const embeddings::Vector* vector = nullptr;
  std::string lowered;
  std::unordered_set<std::string> keywords;
  float norm_sq = 0.0f;  // sum of c[i] * c[i] over the whole vector, in index order
};
// The same for one query; the text and the vector must outlive it.
struct PreparedQuery {
  std::string_view text;
  const embeddings::Vector* vector = nullptr;
  std::string lowered;
  std::unordered_set<std::string> keywords;
  float norm_sq = 0.0f;
};
PreparedChunk prepare_chunk(const std::string& id, const chunker::Chunk& chunk,
                            const embeddings::Vector& vector);
PreparedQuery prepare_query(std::string_view text, const embeddings::Vector& vector);
// cosine_similarity and score_chunk over prepared inputs; the results are identical.
float prepared_cosine(const PreparedQuery& query, const PreparedChunk& chunk);
ScoreBreakdown score_prepared(const PreparedQuery& query, const PreparedChunk& chunk,
                              float similarity);

// Everything ranking needs that depends on the chunks alone, built once per run and shared by
// every query: the candidates in candidate order, their vectors in one block (eight chunks
// interleaved, so the dot products of eight chunks run side by side, each in its own index
// order), the lower-cased texts, keyword postings (keyword -> candidates holding it), a
// signature of the 4- and 8-byte substrings of each lowered text (to rule out phrase matches before
// any substring search), and the length penalties. Ranking with it gives exactly the results
// of scoring chunk by chunk. Points into the embedded list and the chunks, which must outlive
// it.
class RankingIndex {
 public:
  static constexpr std::size_t LANES = 8;       // chunks per block of interleaved vectors
  static constexpr std::size_t SHORT_GRAM = 4;  // bytes per substring, short signature
  static constexpr std::size_t LONG_GRAM = 8;   // bytes per substring, long signature
  static constexpr std::size_t SLOT_BITS = 11;
  static constexpr std::size_t GRAM_SLOTS = std::size_t{1} << SLOT_BITS;  // slots per signature
  static constexpr std::size_t GROUP = 64;  // chunks per signature word

  RankingIndex(const EmbeddedChunks& embedded, const ChunkIndex& index);
  // The keyword table holds views into the lowered texts: the index stays where it was built.
  RankingIndex(const RankingIndex&) = delete;
  RankingIndex& operator=(const RankingIndex&) = delete;
  std::size_t size() const { return m_ids.size(); }
  // The best top_k candidates for the query, ties in candidate order, ranks from 1.
  std::vector<RankedChunk> rank(std::string_view query, const embeddings::Vector& query_vector,
                                std::uint64_t top_k) const;

 private:
  // The large arrays, built once, are backed by huge pages where the system has them.
  template <typename T>
  using Array = std::vector<T, util::HugePageAllocator<T>>;
  struct QueryState;
  void add_texts(const std::vector<const chunker::Chunk*>& chunks);
  void add_vectors();
  void add_keywords();
  void similarities(const QueryState& q, std::vector<float>& out) const;
  void add_signature(std::size_t c, std::string_view lowered);
  bool contains(std::size_t c, const QueryState& q) const;
  std::vector<unsigned char> phrase_matches(const QueryState& q) const;
  std::vector<float> scores(const QueryState& q) const;

  std::vector<const std::string*> m_ids;
  std::vector<const embeddings::Vector*> m_vectors;
  std::vector<float> m_penalty;
  std::vector<float> m_norm_sq;              // sum of squares over the whole vector, in index order
  std::vector<float> m_norm_root;            // its square root
  Array<char> m_lowered;                     // all lowered texts, one after another
  std::vector<std::size_t> m_lowered_start;  // size() + 1 offsets into m_lowered
  // [group][slot]: bit l of a word is set when chunk group * GROUP + l has a substring of
  // SHORT_GRAM (LONG_GRAM) bytes hashed to the slot. A query substring whose slot bit is clear
  // in either signature is not in that chunk.
  Array<std::uint64_t> m_short_signature;
  Array<std::uint64_t> m_long_signature;
  std::size_t m_dim = 0;                       // the common vector length; 0 when lengths differ
  Array<float> m_block;                        // [block][component][lane], padded with zero chunks
  util::StringIds m_keyword_ids;               // views into m_lowered
  std::vector<std::uint32_t> m_posting_start;  // per keyword id, into m_postings (+1 at end)
  Array<std::uint32_t> m_postings;             // candidate positions, ascending per keyword
};

// Whether score a ranks before score b: IEEE-754 total order, highest first (+0 before -0).
bool ranks_before(float a, float b);
// The best top_k of the embedded chunks found in the index, ties in candidate order, ranks
// from 1 (a ranking index built for this call alone).
std::vector<RankedChunk> rank_chunks(const EmbeddedChunks& embedded, const ChunkIndex& index,
                                     std::string_view query, const embeddings::Vector& query_vector,
                                     std::uint64_t top_k);
// One candidate with rank 0, or nothing when its id is not in the index.
std::optional<RankedChunk> score_hit(const std::pair<std::string, embeddings::Vector>& embedded,
                                     const ChunkIndex& index, std::string_view query,
                                     const embeddings::Vector& query_vector);

struct ExplainContext {
  const ChunkIndex& chunks;
  const EmbeddingIndex& embeddings;
  const embeddings::Vector& query_vector;
  std::string_view query;
};
// The ranked chunk with its recomputed breakdown, or nothing when its id is not in the index.
std::optional<ExplainedHit> explain_hit(const RankedChunk& ranked, const ExplainContext& context);

}  // namespace kelvane::retrieval
