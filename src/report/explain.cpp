/*
 * Renders the explain and compare-query results in three forms: a JSON artifact, an HTML page and
 * a text report. Both artifact types share one JSON layout through a template: meta, the query,
 * then the report holding the ranked hits, each with its score breakdown nested. The two text
 * reports differ in which score they show and how much of the breakdown they list.
 */
#include "report/explain.h"

#include "report/html.h"
#include "report/text.h"
#include "util/format.h"

namespace kelvane::report {
namespace {

// Works for any type with meta, query and report members; ExplainArtifact and CompareArtifact both
// qualify.
template <typename Artifact>
std::string artifact_json(const Artifact& artifact) {
  util::JsonWriter w;
  w.begin_object();
  write_meta_member(w, artifact.meta);
  w.member("query", artifact.query);
  w.key("report");
  write_explain_report(w, artifact.report);
  w.end_object();
  return w.take();
}

std::string bool_text(bool flag) { return flag ? "true" : "false"; }

// The heading line shared by both text reports gives the rank, the chunk id, then the owning
// document.
std::string hit_heading(const retrieval::ExplainedHit& hit) {
  return std::to_string(hit.rank) + " " + hit.chunk_id + " (doc: " + hit.doc_id + ")\n";
}

// Explain lists every component of the breakdown, headed by its total score rather than the hit's
// ranking score.
std::string explain_hit_lines(const retrieval::ExplainedHit& hit) {
  const auto& b = hit.explanation;
  std::string out = hit_heading(hit);
  out += "  score: " + util::format_fixed(b.total_score, 3) + "\n";
  out += "  components:\n";
  out += "    semantic: " + util::format_fixed(b.similarity, 3) + "\n";
  // The overlap is printed as a raw count, then its normalized value with two decimals in
  // brackets.
  out += "    keyword overlap: " + std::to_string(b.keyword_overlap) + " (" +
         util::format_fixed(b.keyword_overlap_norm, 2) +
         ") | keyword boost: " + util::format_fixed(b.keyword_boost, 3) + "\n";
  out += "    metadata boost: " + util::format_fixed(b.metadata_boost, 3) +
         " | length penalty: " + util::format_fixed(b.length_penalty, 3) + "\n";
  out += "    phrase match: " + bool_text(b.phrase_match) +
         " | phrase boost: " + util::format_fixed(b.phrase_boost, 3) +
         " | tokens: " + std::to_string(b.token_count) + "\n";
  return out;
}

// A shorter form: the hit's ranking score, then similarity, overlap count, phrase flag and token
// count on one line.
std::string compare_hit_lines(const retrieval::ExplainedHit& hit) {
  const auto& b = hit.explanation;
  std::string out = hit_heading(hit);
  out += "  score: " + util::format_fixed(hit.score, 3) + "\n";
  out += "  semantic: " + util::format_fixed(b.similarity, 3) +
         " | keyword overlap: " + std::to_string(b.keyword_overlap) +
         " | phrase match: " + bool_text(b.phrase_match) +
         " | tokens: " + std::to_string(b.token_count) + "\n";
  return out;
}

// The three outputs in their fixed order; a failing step ends the sequence.
Status write_three(const OutputOptions& output, std::string_view json_name, std::string_view json,
                   std::string_view page_name, std::string_view page, std::string_view text) {
  // The artifact goes first, the page second and the text last, so a failed write leaves standard
  // output empty.
  KV_TRY_STATUS(write_artifact(output.artifacts_dir, output.json_out, json_name, json));
  KV_TRY_STATUS(write_html_artifact(output.artifacts_dir, output.html_out, page_name, page));
  return print_text(text);
}

}  // namespace

// Keys follow the breakdown's fields; the chunk id is written here even though the enclosing hit
// also carries one.
void write_score_breakdown(util::JsonWriter& w, const retrieval::ScoreBreakdown& b) {
  w.begin_object();
  w.member("chunk_id", b.chunk_id);
  w.member("similarity", b.similarity);
  w.member("keyword_overlap", b.keyword_overlap);
  w.member("keyword_overlap_norm", b.keyword_overlap_norm);
  w.member("keyword_boost", b.keyword_boost);
  w.member("phrase_match", b.phrase_match);
  w.member("phrase_boost", b.phrase_boost);
  w.member("token_count", b.token_count);
  w.member("metadata_boost", b.metadata_boost);
  w.member("length_penalty", b.length_penalty);
  w.member("total_score", b.total_score);
  w.end_object();
}

void write_explained_hit(util::JsonWriter& w, const retrieval::ExplainedHit& hit) {
  w.begin_object();
  w.member("rank", hit.rank);
  w.member("chunk_id", hit.chunk_id);
  w.member("doc_id", hit.doc_id);
  w.member("score", hit.score);
  // The breakdown is nested under explanation rather than flattened into the hit.
  w.key("explanation");
  write_score_breakdown(w, hit.explanation);
  w.end_object();
}

// ranked is wrapped in its own object, and an empty list still yields an empty array.
void write_explain_report(util::JsonWriter& w, const retrieval::ExplainReport& report) {
  w.begin_object();
  w.key("ranked");
  w.begin_array();
  for (const auto& hit : report.ranked) {
    write_explained_hit(w, hit);
  }
  w.end_array();
  w.end_object();
}

std::string explain_artifact_to_json(const ExplainArtifact& artifact) {
  return artifact_json(artifact);
}

std::string compare_artifact_to_json(const CompareArtifact& artifact) {
  return artifact_json(artifact);
}

std::string explain_text(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits) {
  std::string out = title_block("Retrieval Explanation");
  // The query is inserted as given, with no quoting or escaping.
  out += "Query: " + std::string(query) + "\n\n";
  for (const auto& hit : hits) {
    out += explain_hit_lines(hit);
  }
  return out;
}

std::string compare_text(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits) {
  std::string out = title_block("Retrieval Compare");
  out += "Query: " + std::string(query) + "\n\n";
  for (const auto& hit : hits) {
    out += compare_hit_lines(hit);
  }
  return out;
}

Status render_explain(const std::string& query, const retrieval::ExplainReport& report,
                      const OutputOptions& output) {
  const ExplainArtifact artifact{.meta = {.command = "explain"}, .query = query, .report = report};
  return write_three(output, "explain.json", explain_artifact_to_json(artifact), "explain.html",
                     explain_page(query, report.ranked), explain_text(query, report.ranked));
}

Status render_compare_query(const std::string& query,
                            const std::vector<retrieval::ExplainedHit>& hits,
                            const OutputOptions& output) {
  const CompareArtifact artifact{
      .meta = {.command = "compare-query"}, .query = query, .report = {hits}};
  // The page and text report use the hits directly rather than the artifact's copy.
  return write_three(output, "compare.json", compare_artifact_to_json(artifact), "compare.html",
                     compare_page(query, hits), compare_text(query, hits));
}

}  // namespace kelvane::report
