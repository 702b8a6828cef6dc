#include "report/explain.h"

#include "commands/commands.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "retrieval/run.h"

namespace kelvane::commands {

Status cmd_explain(const path& docs, const config::Config& config, const OutputOptions& output,
                   const std::string& query) {
  // The corpus comes first so a missing documents folder is reported before embedder trouble.
  KV_TRY(const loader::Corpus corpus, loader::load_corpus(docs, config));
  KV_TRY(const auto embedder, embeddings::build_embedder(config));
  KV_TRY(auto hits, retrieval::explain_query(corpus, *embedder, query, config));
  const retrieval::ExplainReport report{std::move(hits)};
  return report::render_explain(query, report, output);
}

}  // namespace kelvane::commands
