#pragma once
// The query runs: every query of a file (or the automatic queries) ranked against the corpus,
// and one query ranked and explained hit by hit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "retrieval/queries.h"
#include "retrieval/ranking_index.h"
#include "retrieval/score.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::retrieval {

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

// The queries of a run with their vectors, one per query in query order.
struct EmbeddedQueries {
  std::vector<QuerySpec> queries;
  std::vector<embeddings::Vector> vectors;
};

// Runs every query of the file (or the automatic queries) against the corpus.
Result<SimulationRun> run_queries(const loader::Corpus& corpus, embeddings::Embedder& embedder,
                                  const std::optional<std::filesystem::path>& queries_path,
                                  const config::Config& config);
// The queries of the file (or the automatic queries of the documents), embedded in one batch;
// the errors of load_queries and of the embedder unchanged, and an error when the embedder gives
// another number of vectors than texts.
Result<EmbeddedQueries> embed_queries(const std::optional<std::filesystem::path>& queries_path,
                                      const std::vector<loader::Document>& documents,
                                      embeddings::Embedder& embedder);
// The result of every query, in query order, ranked against the embedded chunks with one
// ranking index; `chunks` are the corpus's chunks the embedded ones come from.
std::vector<RetrievalResult> rank_queries(const EmbeddedChunks& embedded,
                                          const std::vector<chunker::Chunk>& chunks,
                                          const EmbeddedQueries& queries, std::uint64_t top_k);
// Ranks one query and explains each hit with its score breakdown.
Result<std::vector<ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                embeddings::Embedder& embedder,
                                                std::string_view query,
                                                const config::Config& config);
// The result of the query at `position` in the run's queries: a run makes one result per query,
// in query order, so this is results[position] when it exists and carries the query's id (ids
// need not be unique, so the id alone cannot tell two queries apart); none otherwise.
const RetrievalResult* result_of_query(const std::vector<RetrievalResult>& results,
                                       std::size_t position, const QuerySpec& query);
// The smallest rank of a chunk of the result whose document is one of `expect_docs`; none when
// no such chunk was ranked. "An expected document within top_k" means this rank exists and is at
// most top_k, for the failure count, the EXPECTATION_MISS findings and the simulate rows alike;
// each judges a query by result_of_query, and they differ only in a query without a result of
// its own (a failure, no finding, a FAIL row).
std::optional<std::uint64_t> best_expected_rank(const RetrievalResult& result,
                                                const std::vector<std::string>& expect_docs);
// Whether best_expected_rank exists and is at most top_k.
bool expected_within_top_k(const RetrievalResult& result,
                           const std::vector<std::string>& expect_docs, std::uint64_t top_k);
// Queries with expected documents none of which has a chunk ranked within top_k in the query's
// own result (result_of_query); a query without one counts as a failure.
std::uint64_t count_expectation_failures(const std::vector<RetrievalResult>& results,
                                         const std::vector<QuerySpec>& queries,
                                         std::uint64_t top_k);

struct ExplainContext {
  const ChunkIndex& chunks;
  const EmbeddingIndex& embeddings;
  const embeddings::Vector& query_vector;
  std::string_view query;
};
// The ranked chunk with its recomputed breakdown, or nothing when its id is not in the index.
std::optional<ExplainedHit> explain_hit(const RankedChunk& ranked, const ExplainContext& context);

}  // namespace kelvane::retrieval
