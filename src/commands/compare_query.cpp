/*
 * Loads the corpus, builds the embedder from the config, runs the one query through
 * retrieval::explain_query, and renders at most the first five hits. Each step can fail, and any
 * failure is returned through KV_TRY before rendering.
 */
#include <cstddef>

#include "commands/commands.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "report/explain.h"
#include "retrieval/run.h"

namespace kelvane::commands {
namespace {

// compare-query shows the head of the ranking side by side.
constexpr std::size_t COMPARED_HITS = 5;

}  // namespace

Status cmd_compare_query(const path& docs, const config::Config& config,
                         const OutputOptions& output, const std::string& query) {
  KV_TRY(const loader::Corpus corpus, loader::load_corpus(docs, config));
  KV_TRY(const auto embedder, embeddings::build_embedder(config));
  KV_TRY(auto hits, retrieval::explain_query(corpus, *embedder, query, config));
  // A ranking shorter than five is passed on whole.
  if (hits.size() > COMPARED_HITS) {
    hits.resize(COMPARED_HITS);
  }
  return report::render_compare_query(query, hits, output);
}

}  // namespace kelvane::commands
