#include "commands/commands.h"
#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"
#include "report/corpus_reports.h"

namespace kelvane::commands {

// Chunk sizes and coherence of a documents folder; nothing is embedded.
Status cmd_chunks(const path& docs, const config::Config& config, const OutputOptions& output) {
  KV_TRY(loader::Corpus corpus, loader::load_corpus(docs, config));
  diagnostics::ChunkAnalysis analysis = diagnostics::analyze_chunks(corpus, config);
  return report::render_chunks(corpus, analysis.findings, analysis.stats, config, output);
}

}  // namespace kelvane::commands
