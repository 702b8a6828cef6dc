#pragma once
// The literal scoring and ranking path, kept as a yardstick: every rule transcribed as plainly as
// it reads, with no preparation shared between queries or chunks. Each score lower-cases both
// texts and builds both keyword sets afresh; ranking scores every embedded chunk, sorts all
// candidates with a stable sort and cuts the list. The differential test holds the engine's fast
// path to these results bit for bit; the benchmarks time it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "retrieval/run.h"

namespace kelvane::reference {

std::unordered_set<std::string> keyword_set(std::string_view lowered);
float cosine_similarity(const embeddings::Vector& query, const embeddings::Vector& chunk);
retrieval::ScoreBreakdown score_chunk(std::string_view query, const chunker::Chunk& chunk,
                                      float similarity);
std::unordered_map<std::string, const chunker::Chunk*> chunk_index(
    const std::vector<chunker::Chunk>& chunks);
std::vector<retrieval::RankedChunk> rank_chunks(
    const retrieval::EmbeddedChunks& embedded,
    const std::unordered_map<std::string, const chunker::Chunk*>& index, std::string_view query,
    const embeddings::Vector& query_vector, std::uint64_t top_k);

// The whole query run: vectors through the cache, queries, one embed_batch, literal ranking.
Result<retrieval::SimulationRun> run_queries(
    const loader::Corpus& corpus, embeddings::Embedder& embedder,
    const std::optional<std::filesystem::path>& queries_path, const config::Config& config);
// One explained query: literal ranking, then each hit's breakdown recomputed.
Result<std::vector<retrieval::ExplainedHit>> explain_query(const loader::Corpus& corpus,
                                                           embeddings::Embedder& embedder,
                                                           std::string_view query,
                                                           const config::Config& config);

}  // namespace kelvane::reference
