#pragma once
// Findings and summaries: chunk statistics and chunk findings, metadata and topic findings, the
// summary of a query run, dominance and expectation findings, cause hints, and the fail-on gates
// of readiness and simulate (exit code 2). Pure computation over records; nothing here fails but
// the gates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loader/corpus.h"
#include "options.h"
#include "retrieval/run.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::diagnostics {

enum class Severity { High, Medium, Low, Info, Fail };
// "High", "Medium", "Low", "Info", "Fail": the JSON form.
std::string_view severity_name(Severity severity);
// "HIGH", "MEDIUM", "LOW", "INFO", "FAIL": the label of the text reports.
std::string_view severity_label(Severity severity);

struct Finding {
  Severity severity = Severity::Info;
  std::string code;
  std::string message;
  util::JsonValue::Object data;  // insertion order
};

struct ChunkStats {
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  float avg_tokens = 0.0f;
  std::uint64_t min_tokens = 0;
  std::uint64_t max_tokens = 0;
  std::uint64_t p50_tokens = 0;
  std::uint64_t p95_tokens = 0;
  std::uint64_t large_chunks = 0;
  std::uint64_t small_chunks = 0;
  std::uint64_t duplicate_chunks = 0;
};

struct ChunkAnalysis {
  ChunkStats stats;
  std::vector<Finding> findings;
};

struct DocFreq {
  std::string doc_id;
  std::uint64_t count = 0;
};

struct SimSummary {
  std::uint64_t queries = 0;
  float avg_top1_similarity = 0.0f;
  std::uint64_t low_similarity_queries = 0;
  std::uint64_t no_match_queries = 0;
  std::vector<DocFreq> top1_freq;
  std::vector<DocFreq> top3_freq;
  std::vector<std::string> low_similarity_query_ids;
  std::vector<std::string> no_match_query_ids;
};

// Queries counted by the score of their best chunk; the buckets do not overlap.
struct CoverageStats {
  std::uint64_t queries = 0;
  std::uint64_t good = 0;  // top-1 >= low_sim_threshold
  std::uint64_t weak = 0;  // below low_sim_threshold, at least no_match_threshold
  std::uint64_t none = 0;  // everything else (NaN included)
};

// Chunk statistics and up to seven chunk findings.
ChunkAnalysis analyze_chunks(const loader::Corpus& corpus, const config::Config& config);
std::vector<const chunker::Chunk*> chunks_above_max_tokens(
    const std::vector<chunker::Chunk>& chunks, const config::Config& config);
std::vector<const chunker::Chunk*> chunks_below_min_tokens(
    const std::vector<chunker::Chunk>& chunks, const config::Config& config);
bool is_multi_topic_chunk(const chunker::Chunk& chunk, const config::Config& config);
bool ends_mid_sentence(const chunker::Chunk& chunk, const config::Config& config);
// The number of words the start of `b` repeats from the end of `a` (the overlap of two
// neighbouring chunks), at most 200.
std::uint64_t seam_overlap(std::string_view a, std::string_view b);

// MISSING_METADATA findings in the order of required_metadata.
std::vector<Finding> missing_metadata_findings(const loader::Corpus& corpus,
                                               const config::Config& config);
// TOPIC_DOMINANCE and TOPIC_LOW_COVERAGE findings in first-occurrence order of the topics.
std::vector<Finding> topic_coverage_findings(const loader::Corpus& corpus);

SimSummary summarize_results(const std::vector<retrieval::RetrievalResult>& results,
                             float low_sim_threshold, float no_match_threshold);
CoverageStats coverage_stats(const std::vector<retrieval::RetrievalResult>& results,
                             float low_sim_threshold, float no_match_threshold);
// Every DOMINANT_DOCUMENT, then every EXPECTATION_MISS: one per query with expected documents
// whose own result (retrieval::result_of_query) ranks none of them within top_k.
std::vector<Finding> retrieval_findings(const std::vector<retrieval::RetrievalResult>& results,
                                        const std::vector<retrieval::QuerySpec>& queries,
                                        const config::Config& config);
std::vector<Finding> dominance_cause_hints(const loader::Corpus& corpus,
                                           const std::vector<retrieval::RetrievalResult>& results,
                                           const config::Config& config);
// The largest share of top-1 results held by one document; none without any top-1 result.
std::optional<float> max_top1_share(const std::vector<retrieval::RetrievalResult>& results);
// The --fail-on-* gates; a tripped gate is an exit-coded error with code 2.
Status check_fail_on_gates(const FailOnFlags& flags, const std::optional<SimSummary>& summary,
                           const std::vector<retrieval::RetrievalResult>& results,
                           const config::Config& config);

}  // namespace kelvane::diagnostics
