/*
 * Serialises a ReportArtifact, the record shared by several commands, and sends it to its
 * destination. report_artifact_to_json writes the fixed members, then the findings, then the
 * optional members. The public write_* functions each emit one JSON value and serve as building
 * blocks here and in other reports, while the private helpers also write their own key.
 * write_report_artifact skips serialising when there is no destination. emit_report writes the
 * file before printing either JSON or the caller's text.
 */
#include "report/report_artifact.h"

#include "config.h"

namespace kelvane::report {

// Copies the effective settings field by field; the embedder is kept only as its debug text, so
// the JSON shows a string.
ReportConfig report_config(const config::Config& config) {
  ReportConfig block;
  block.chunk_size = config.chunk_size;
  block.chunk_overlap = config.chunk_overlap;
  block.min_tokens = config.min_tokens;
  block.max_tokens = config.max_tokens;
  block.top_k = config.top_k;
  block.dominant_threshold = config.dominant_threshold;
  block.low_sim_threshold = config.low_sim_threshold;
  block.no_match_threshold = config.no_match_threshold;
  block.embedder = config.embedder.debug_text();
  block.seed = config.seed;
  return block;
}

// Severity is written by name rather than number, and data goes through the generic JsonValue
// writer, so any structure it holds appears as nested JSON.
void write_finding(util::JsonWriter& w, const diagnostics::Finding& finding) {
  w.begin_object();
  w.member("severity", diagnostics::severity_name(finding.severity));
  w.member("code", finding.code);
  w.member("message", finding.message);
  w.key("data");
  util::write_json_value(w, util::JsonValue(finding.data));
  w.end_object();
}

void write_findings(util::JsonWriter& w, std::span<const diagnostics::Finding> findings) {
  w.begin_array();
  for (const auto& f : findings) {
    write_finding(w, f);
  }
  w.end_array();
}

void write_chunk_stats(util::JsonWriter& w, const diagnostics::ChunkStats& stats) {
  w.begin_object();
  w.member("documents", stats.documents);
  w.member("chunks", stats.chunks);
  w.member("avg_tokens", stats.avg_tokens);
  w.member("min_tokens", stats.min_tokens);
  w.member("max_tokens", stats.max_tokens);
  w.member("p50_tokens", stats.p50_tokens);
  w.member("p95_tokens", stats.p95_tokens);
  w.member("large_chunks", stats.large_chunks);
  w.member("small_chunks", stats.small_chunks);
  w.member("duplicate_chunks", stats.duplicate_chunks);
  w.end_object();
}

void write_doc_freq(util::JsonWriter& w, const diagnostics::DocFreq& freq) {
  w.begin_object();
  w.member("doc_id", freq.doc_id);
  w.member("count", freq.count);
  w.end_object();
}

namespace {

// Unlike the public writers, these two write their key as well, so they must be called where an
// object member is expected.
void write_doc_freqs(util::JsonWriter& w, std::string_view key,
                     const std::vector<diagnostics::DocFreq>& freqs) {
  w.key(key);
  w.begin_array();
  for (const auto& f : freqs) {
    write_doc_freq(w, f);
  }
  w.end_array();
}

void write_doc_ranks(util::JsonWriter& w, std::string_view key, const std::vector<DocRank>& ranks) {
  w.key(key);
  w.begin_array();
  for (const auto& r : ranks) {
    write_doc_rank(w, r);
  }
  w.end_array();
}

// The optional members that follow `findings`, each left out when absent.
void write_optional_members(util::JsonWriter& w, const ReportArtifact& a) {
  // An empty retrievals leaves its key out, but expectations that are present and empty still
  // write an empty array. The order of these checks fixes the order of the keys in the JSON.
  if (!a.retrievals.empty()) {
    w.key("retrievals");
    w.begin_array();
    for (const auto& r : a.retrievals) {
      write_retrieval_result(w, r);
    }
    w.end_array();
  }
  if (a.expectations) {
    w.key("expectations");
    w.begin_array();
    for (const auto& row : *a.expectations) {
      write_expectation_row(w, row);
    }
    w.end_array();
  }
  // coverage is a borrowed pointer; null means the member is absent.
  if (a.coverage != nullptr) {
    w.key("coverage");
    write_coverage_stats(w, *a.coverage);
  }
  if (a.chunk_stats) {
    w.key("chunk_stats");
    write_chunk_stats(w, *a.chunk_stats);
  }
  if (a.sim_summary) {
    w.key("sim_summary");
    write_sim_summary(w, *a.sim_summary);
  }
  if (a.config) {
    w.key("config");
    write_report_config(w, *a.config);
  }
}

}  // namespace

void write_sim_summary(util::JsonWriter& w, const diagnostics::SimSummary& summary) {
  w.begin_object();
  w.member("queries", summary.queries);
  w.member("avg_top1_similarity", summary.avg_top1_similarity);
  w.member("low_similarity_queries", summary.low_similarity_queries);
  w.member("no_match_queries", summary.no_match_queries);
  write_doc_freqs(w, "top1_freq", summary.top1_freq);
  write_doc_freqs(w, "top3_freq", summary.top3_freq);
  // The id lists follow the two frequency arrays, whose entries are objects with doc_id and count.
  w.member("low_similarity_query_ids", summary.low_similarity_query_ids);
  w.member("no_match_query_ids", summary.no_match_query_ids);
  w.end_object();
}

void write_ranked_chunk(util::JsonWriter& w, const retrieval::RankedChunk& chunk) {
  w.begin_object();
  w.member("chunk_id", chunk.chunk_id);
  w.member("score", chunk.score);
  w.member("rank", chunk.rank);
  w.end_object();
}

void write_retrieval_result(util::JsonWriter& w, const retrieval::RetrievalResult& result) {
  w.begin_object();
  w.member("query_id", result.query_id);
  w.member("query_text", result.query_text);
  w.key("ranked");
  w.begin_array();
  for (const auto& c : result.ranked) {
    write_ranked_chunk(w, c);
  }
  w.end_array();
  w.end_object();
}

void write_coverage_stats(util::JsonWriter& w, const diagnostics::CoverageStats& stats) {
  w.begin_object();
  w.member("queries", stats.queries);
  w.member("good", stats.good);
  w.member("weak", stats.weak);
  w.member("none", stats.none);
  w.end_object();
}

void write_doc_rank(util::JsonWriter& w, const DocRank& doc_rank) {
  w.begin_object();
  w.member("doc", doc_rank.doc);
  w.member("rank", doc_rank.rank);
  w.end_object();
}

void write_expectation_row(util::JsonWriter& w, const ExpectationRow& row) {
  w.begin_object();
  w.member("query_id", row.query_id);
  w.member("expected", row.expected);
  w.key("best_rank");
  // A missing best rank becomes JSON null rather than a dropped key, so every row has best_rank.
  // The two rank lists that follow are omitted entirely when absent.
  if (row.best_rank) {
    w.value(*row.best_rank);
  } else {
    w.null();
  }
  w.member("top_docs", row.top_docs);
  w.member("status", row.status);
  if (row.top_doc_ranks) {
    write_doc_ranks(w, "top_doc_ranks", *row.top_doc_ranks);
  }
  if (row.expected_ranks) {
    write_doc_ranks(w, "expected_ranks", *row.expected_ranks);
  }
  w.end_object();
}

void write_report_config(util::JsonWriter& w, const ReportConfig& config) {
  w.begin_object();
  w.member("chunk_size", config.chunk_size);
  w.member("chunk_overlap", config.chunk_overlap);
  w.member("min_tokens", config.min_tokens);
  w.member("max_tokens", config.max_tokens);
  w.member("top_k", config.top_k);
  w.member("dominant_threshold", config.dominant_threshold);
  w.member("low_sim_threshold", config.low_sim_threshold);
  w.member("no_match_threshold", config.no_match_threshold);
  w.member("embedder", config.embedder);
  w.member("seed", config.seed);
  w.end_object();
}

std::string report_artifact_to_json(const ReportArtifact& artifact) {
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, artifact.meta);
  w.member("documents", artifact.documents);
  w.member("chunks", artifact.chunks);
  // passes and fails are left out when absent, while findings is always written, as an empty array
  // when there are none.
  if (artifact.passes) {
    w.member("passes", *artifact.passes);
  }
  if (artifact.fails) {
    w.member("fails", *artifact.fails);
  }
  w.key("findings");
  write_findings(w, artifact.findings);
  write_optional_members(w, artifact);
  w.end_object();
  return w.take();
}

Status write_report_artifact(const std::optional<std::filesystem::path>& artifacts_dir,
                             const std::optional<std::filesystem::path>& json_out,
                             std::string_view file_name, const ReportArtifact& artifact) {
  // With no destination, success is returned without building the JSON at all.
  if (!json_out && !artifacts_dir) {
    return {};
  }
  const std::string text = report_artifact_to_json(artifact);
  return write_artifact(artifacts_dir, json_out, file_name, text);
}

Status emit_report(const ReportArtifact& artifact, std::string_view file_name,
                   const OutputOptions& output, const std::string& text) {
  KV_TRY_STATUS(write_report_artifact(output.artifacts_dir, output.json_out, file_name, artifact));
  if (output.json) {
    // The JSON is serialised again here because write_report_artifact does not return the text it
    // wrote; both come from the same record.
    const std::string json = report_artifact_to_json(artifact);
    return print_json(json);
  }
  // text is built by the caller before this call, so it is computed even when --json prints the
  // JSON instead.
  return print_text(text);
}

}  // namespace kelvane::report
