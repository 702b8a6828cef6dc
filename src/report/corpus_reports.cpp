/*
 * Builds the chunks, coverage and readiness reports from a loaded corpus and its findings. Each
 * render function starts from a common artifact holding the document and chunk counts and adds
 * only the figures its command has. It then hands the artifact, its JSON file name and its text
 * report to emit_report. The text functions read back from that artifact, together with the config
 * for thresholds and the config line.
 */
#include "report/corpus_reports.h"

#include <algorithm>

#include "config.h"
#include "report/report_artifact.h"
#include "report/text.h"
#include "util/format.h"

namespace kelvane::report {

namespace {

// The counts are the sizes of the corpus's document and chunk lists, and the findings are copied
// into the artifact.
ReportArtifact corpus_artifact(const char* command, const loader::Corpus& corpus,
                               const std::vector<diagnostics::Finding>& findings) {
  ReportArtifact artifact;
  artifact.meta.command = command;
  artifact.documents = corpus.documents.size();
  artifact.chunks = corpus.chunks.size();
  artifact.findings = findings;
  return artifact;
}

// count / max(chunks, 1) x 100 in 32-bit floats, the division first, printed without decimals.
std::string percent_of_chunks(std::uint64_t count, std::uint64_t chunks) {
  // For example, 3 large chunks out of 12 gives 0.25, printed as 25; with zero chunks the divisor
  // becomes 1 instead of dividing by zero.
  float rate = static_cast<float>(count) / static_cast<float>(std::max<std::uint64_t>(chunks, 1));
  return util::format_fixed(rate * 100.0f, 0);
}

}  // namespace

std::string chunks_text(const ReportArtifact& artifact, const config::Config& config) {
  // Missing stats print as the default ChunkStats values instead of failing.
  diagnostics::ChunkStats stats = artifact.chunk_stats.value_or(diagnostics::ChunkStats{});
  std::string out = title_block("Chunk Diagnostics");
  out += "Chunks: " + std::to_string(artifact.chunks) + "\n";
  out += "Avg tokens: " + util::format_fixed(stats.avg_tokens, 1) + "\n";
  // The thresholds shown come from config, while the percentages are taken over the artifact's
  // total chunk count.
  out += "Large (>" + std::to_string(config.max_tokens) +
         "): " + std::to_string(stats.large_chunks) + " (" +
         percent_of_chunks(stats.large_chunks, artifact.chunks) + "%) | Small (<" +
         std::to_string(config.min_tokens) + "): " + std::to_string(stats.small_chunks) + " (" +
         percent_of_chunks(stats.small_chunks, artifact.chunks) + "%)\n";
  out += "\n";
  out += findings_block(artifact.findings);
  return out;
}

std::string coverage_text(const ReportArtifact& artifact, const config::Config& config) {
  // Without coverage figures the report falls back to the Topic Coverage title and the findings,
  // with no counts and no config line.
  if (artifact.coverage == nullptr) {
    return title_block("Topic Coverage") + findings_block(artifact.findings);
  }
  const diagnostics::CoverageStats& c = *artifact.coverage;
  std::string out = title_block("Retrieval Coverage");
  out += "Queries: " + std::to_string(c.queries) + "\n";
  out += "Good: " + std::to_string(c.good) + "  Weak: " + std::to_string(c.weak) +
         "  None: " + std::to_string(c.none) + "\n";
  out += config_line(config);
  out += findings_block(artifact.findings);
  return out;
}

std::string readiness_text(const ReportArtifact& artifact, const config::Config& config) {
  diagnostics::ChunkStats stats = artifact.chunk_stats.value_or(diagnostics::ChunkStats{});
  std::string out = title_block("RAG Retrieval Readiness Report");
  out += "Documents: " + std::to_string(artifact.documents) + "\n";
  out += "Chunks: " + std::to_string(artifact.chunks) + "\n\n";
  out += config_line(config, "Chunk config");
  out += "Chunk size avg " + util::format_fixed(stats.avg_tokens, 1) + " | min " +
         std::to_string(stats.min_tokens) + " | max " + std::to_string(stats.max_tokens) +
         " | p50 " + std::to_string(stats.p50_tokens) + " | p95 " +
         std::to_string(stats.p95_tokens) + "\n";
  out += findings_block(artifact.findings);
  return out;
}

Status render_chunks(const loader::Corpus& corpus,
                     const std::vector<diagnostics::Finding>& findings,
                     const diagnostics::ChunkStats& stats, const config::Config& config,
                     const OutputOptions& output) {
  ReportArtifact artifact = corpus_artifact("chunks", corpus, findings);
  artifact.chunk_stats = stats;
  return emit_report(artifact, "chunks.json", output, chunks_text(artifact, config));
}

Status render_coverage(const loader::Corpus& corpus,
                       const std::vector<diagnostics::Finding>& findings,
                       const std::optional<diagnostics::CoverageStats>& coverage,
                       const config::Config& config, const OutputOptions& output) {
  ReportArtifact artifact = corpus_artifact("coverage", corpus, findings);
  // Passes are the good queries and fails are the weak plus the none ones; for example, 7 good, 2
  // weak and 1 none give 7 passes and 3 fails.
  if (coverage) {
    artifact.passes = coverage->good;
    artifact.fails = coverage->weak + coverage->none;
    // The artifact points into the caller's optional, which outlives it because emit_report runs
    // before this function returns.
    artifact.coverage = &*coverage;
  }
  // Coverage and readiness record the config in the artifact; chunks does not.
  artifact.config = report_config(config);
  return emit_report(artifact, "coverage.json", output, coverage_text(artifact, config));
}

Status render_readiness(const loader::Corpus& corpus,
                        const std::vector<diagnostics::Finding>& findings,
                        const diagnostics::ChunkStats& stats,
                        const std::optional<diagnostics::SimSummary>& summary,
                        const std::optional<diagnostics::CoverageStats>& coverage,
                        const config::Config& config, const OutputOptions& output) {
  ReportArtifact artifact = corpus_artifact("readiness", corpus, findings);
  if (coverage) {
    // Unlike coverage, readiness keeps the coverage figures without setting passes and fails.
    artifact.coverage = &*coverage;
  }
  artifact.chunk_stats = stats;
  artifact.sim_summary = summary;
  artifact.config = report_config(config);
  return emit_report(artifact, "readiness.json", output, readiness_text(artifact, config));
}

}  // namespace kelvane::report
