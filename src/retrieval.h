#pragma once
// The retrieval engine: query sources (YAML, plain and tab-separated lines, automatic queries),
// the hybrid chunk score with its breakdown, ranking, and the query runs every query-running
// command uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chunker.h"
#include "embeddings.h"
#include "loader.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::retrieval {

struct QuerySpec {
  std::string id;
  std::string query;
  std::vector<std::string> expect_docs;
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
float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk);
ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk, float similarity);
// total_score when finite, else the similarity.
float ranking_score(const ScoreBreakdown& breakdown);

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

}  // namespace kelvane::retrieval
