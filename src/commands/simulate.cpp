#include "commands/commands.h"
#include "diagnostics/diagnostics.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "report/simulation.h"
#include "retrieval/run.h"

namespace kelvane::commands {

// Runs the query set, reports it, and only then applies the gates, so a tripped gate still
// leaves the report and simulation.json behind.
Status cmd_simulate(const path& docs, const path& queries, const config::Config& config,
                    const OutputOptions& output, const FailOnFlags& fail_on) {
  KV_TRY(loader::Corpus corpus, loader::load_corpus(docs, config));
  KV_TRY(auto embedder, embeddings::build_embedder(config));
  KV_TRY(retrieval::SimulationRun run, retrieval::run_queries(corpus, *embedder, queries, config));
  std::vector<diagnostics::Finding> findings =
      diagnostics::retrieval_findings(run.results, run.queries, config);
  for (auto& f : diagnostics::dominance_cause_hints(corpus, run.results, config)) {
    findings.push_back(std::move(f));
  }
  if (auto s =
          report::render_simulation(corpus, run.results, run.queries, config, findings, output);
      !s) {
    return s;
  }
  std::optional<diagnostics::SimSummary> summary = diagnostics::summarize_results(
      run.results, config.low_sim_threshold, config.no_match_threshold);
  return diagnostics::check_fail_on_gates(fail_on, summary, run.results, config);
}

}  // namespace kelvane::commands
