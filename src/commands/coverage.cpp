/*
 * Loads the corpus, then reports in one of two modes. Without queries it renders topic-coverage
 * findings computed from the corpus alone. With queries it builds the embedder, runs every query,
 * and buckets the results by the low-similarity and no-match thresholds.
 */
#include "commands/commands.h"
#include "diagnostics/diagnostics.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "report/corpus_reports.h"
#include "retrieval/run.h"

namespace kelvane::commands {

// Topic coverage of the corpus, or with a queries file the buckets of the queries' best scores.
Status cmd_coverage(const path& docs, const std::optional<path>& queries,
                    const config::Config& config, const OutputOptions& output) {
  KV_TRY(loader::Corpus corpus, loader::load_corpus(docs, config));
  if (!queries) {
    std::vector<diagnostics::Finding> findings = diagnostics::topic_coverage_findings(corpus);
    return report::render_coverage(corpus, findings, std::nullopt, config, output);
  }
  // The embedder is built only in query mode, so corpus-only coverage never embeds anything.
  KV_TRY(auto embedder, embeddings::build_embedder(config));
  KV_TRY(retrieval::SimulationRun run, retrieval::run_queries(corpus, *embedder, queries, config));
  std::optional<diagnostics::CoverageStats> coverage =
      diagnostics::coverage_stats(run.results, config.low_sim_threshold, config.no_match_threshold);
  // Query mode passes no findings, only the bucket statistics.
  return report::render_coverage(corpus, {}, coverage, config, output);
}

}  // namespace kelvane::commands
