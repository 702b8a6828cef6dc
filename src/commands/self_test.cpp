/*
 * Runs the self-test command. It loads the corpus, runs the queries file and passes four counts to
 * build_self_test_report. It renders the report and only then turns a failed check into the
 * exit-coded error. Load, embedder and query errors end the run before any report exists.
 */
#include "report/self_test.h"

#include "commands/commands.h"
#include "commands/self_test_checks.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "retrieval/run.h"

namespace kelvane::commands {

Status cmd_self_test(const path& docs, const path& queries, const config::Config& config,
                     const OutputOptions& output) {
  // The corpus loads before the embedder is built, so a missing documents folder is reported
  // first.
  KV_TRY(const loader::Corpus corpus, loader::load_corpus(docs, config));
  KV_TRY(const auto embedder, embeddings::build_embedder(config));
  KV_TRY(const retrieval::SimulationRun run,
         retrieval::run_queries(corpus, *embedder, queries, config));
  const report::SelfTestReport report = build_self_test_report({
      .documents = corpus.documents.size(),
      .chunks = corpus.chunks.size(),
      .queries = run.queries.size(),
      .failed_expectations =
          retrieval::count_expectation_failures(run.results, run.queries, config.top_k),
  });
  KV_TRY_STATUS(report::render_self_test(report, output));
  // Failed checks end the run only after the report and the file exist.
  if (!report.ok) {
    return fail(self_test_failed_error());
  }
  return {};
}

}  // namespace kelvane::commands
