/*
 * Runs the readiness command. It builds a corpus report from metadata and chunk findings and, when
 * a queries file is given, adds retrieval findings, dominance hints, a similarity summary and
 * coverage. Findings accumulate in one list in that order and are rendered together.
 */
#include "commands/commands.h"
#include "diagnostics/diagnostics.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "report/corpus_reports.h"
#include "retrieval/run.h"

namespace kelvane::commands {

namespace {

bool any_fail_on_flag(const FailOnFlags& flags) {
  return flags.fail_on_weak || flags.fail_on_no_match || flags.fail_on_dominant;
}

// Moves each finding onto the end of the list, keeping its order.
void append(std::vector<diagnostics::Finding>& to, std::vector<diagnostics::Finding> from) {
  for (auto& f : from) {
    to.push_back(std::move(f));
  }
}

}  // namespace

// The full check. Without queries nothing is embedded (no embedder is even built) and no gate
// applies; with queries the gates run after the report exists.
Status cmd_readiness(const path& docs, const std::optional<path>& queries,
                     const config::Config& config, const OutputOptions& output,
                     const FailOnFlags& fail_on) {
  // Checked before anything is loaded, so a flag misuse fails without reading the documents
  // folder.
  if (!queries && any_fail_on_flag(fail_on)) {
    return fail("--fail-on-* flags for readiness require --queries");
  }
  KV_TRY(loader::Corpus corpus, loader::load_corpus(docs, config));
  diagnostics::ChunkAnalysis analysis = diagnostics::analyze_chunks(corpus, config);
  std::vector<diagnostics::Finding> findings =
      diagnostics::missing_metadata_findings(corpus, config);
  append(findings, std::move(analysis.findings));
  if (!queries) {
    return report::render_readiness(corpus, findings, analysis.stats, std::nullopt, std::nullopt,
                                    config, output);
  }
  KV_TRY(auto embedder, embeddings::build_embedder(config));
  KV_TRY(retrieval::SimulationRun run, retrieval::run_queries(corpus, *embedder, queries, config));
  append(findings, diagnostics::retrieval_findings(run.results, run.queries, config));
  append(findings, diagnostics::dominance_cause_hints(corpus, run.results, config));
  std::optional<diagnostics::SimSummary> summary = diagnostics::summarize_results(
      run.results, config.low_sim_threshold, config.no_match_threshold);
  std::optional<diagnostics::CoverageStats> coverage =
      diagnostics::coverage_stats(run.results, config.low_sim_threshold, config.no_match_threshold);
  // A render failure returns here, before the gates; a gate failure is reported only after the
  // report has been rendered.
  KV_TRY_STATUS(report::render_readiness(corpus, findings, analysis.stats, summary, coverage,
                                         config, output));
  return diagnostics::check_fail_on_gates(fail_on, summary, run.results, config);
}

}  // namespace kelvane::commands
