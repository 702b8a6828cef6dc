/*
 * Runs the fix command: loads and chunks the corpus, builds the embedder and runs the queries
 * file, then reduces the run to a similarity summary, chunk statistics and an expectation-failure
 * count, which advise_fix turns into one piece of advice for render_fix. A load, embedder or query
 * error returns before anything is rendered.
 */
#include "report/fix.h"

#include "commands/commands.h"
#include "commands/fix_rules.h"
#include "diagnostics/diagnostics.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "retrieval/run.h"

namespace kelvane::commands {

Status cmd_fix(const path& docs, const path& queries, const config::Config& config,
               const OutputOptions& output) {
  KV_TRY(const loader::Corpus corpus, loader::load_corpus(docs, config));
  KV_TRY(const auto embedder, embeddings::build_embedder(config));
  KV_TRY(const retrieval::SimulationRun run,
         retrieval::run_queries(corpus, *embedder, queries, config));
  const diagnostics::SimSummary summary = diagnostics::summarize_results(
      run.results, config.low_sim_threshold, config.no_match_threshold);
  // Only the statistics are kept here; the findings that analyze_chunks also returns are dropped.
  const diagnostics::ChunkStats stats = diagnostics::analyze_chunks(corpus, config).stats;
  const std::uint64_t failures =
      retrieval::count_expectation_failures(run.results, run.queries, config.top_k);
  const report::FixAdvice advice = advise_fix({.summary = summary,
                                               .stats = stats,
                                               .expectation_failures = failures,
                                               .config = config,
                                               .docs = docs,
                                               .queries = queries});
  return report::render_fix(advice, output);
}

}  // namespace kelvane::commands
