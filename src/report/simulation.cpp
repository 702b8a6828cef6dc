/*
 * Judges simulated retrievals against the documents each query expects and renders the simulate
 * report. expectation_rows turns each query with expected documents into an ExpectationRow through
 * judge_query. simulation_artifact counts PASS rows, adds the similarity summary and config block,
 * and borrows the findings and results, so it must not outlive the caller's vectors.
 * simulation_text renders counts, the expectations table, weak and no-match ids and findings, and
 * render_simulation hands both to emit_report.
 */
#include "report/simulation.h"

#include <algorithm>

#include "chunker.h"
#include "config.h"
#include "report/report_artifact.h"
#include "report/text.h"
#include "util/format.h"

namespace kelvane::report {

// Scans the ranked chunks in stored order and returns the rank field of the first chunk from the
// expected document, not its position. If no chunk belongs to that document, it returns nullopt.
std::optional<DocRank> expected_doc_rank(const retrieval::RetrievalResult& result,
                                         std::string_view expected_doc) {
  for (const auto& chunk : result.ranked) {
    if (chunker::doc_id_of_chunk(chunk.chunk_id) == expected_doc) {
      return DocRank{std::string(expected_doc), chunk.rank};
    }
  }
  return std::nullopt;
}

namespace {

// The distinct documents of the first three ranked chunks, each with the rank of its first chunk.
std::vector<DocRank> top_three_docs(const retrieval::RetrievalResult& result) {
  std::vector<DocRank> docs;
  // Only the first three chunks are read, so the result holds one to three documents, or none when
  // nothing is ranked. Chunks from documents A, A and B with ranks 1, 2 and 3 give A at rank 1 and
  // B at rank 3.
  std::size_t n = std::min<std::size_t>(3, result.ranked.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string doc = chunker::doc_id_of_chunk(result.ranked[i].chunk_id);
    bool seen =
        std::any_of(docs.begin(), docs.end(), [&](const DocRank& d) { return d.doc == doc; });
    if (!seen) {
      docs.push_back({std::move(doc), result.ranked[i].rank});
    }
  }
  return docs;
}

// The row of `query` judged against its own result; a FAIL row without ranks when it has none.
ExpectationRow judge_query(const retrieval::QuerySpec& query,
                           const retrieval::RetrievalResult* result, std::uint64_t top_k) {
  ExpectationRow row;
  row.query_id = query.id;
  row.expected = query.expect_docs;
  row.status = "FAIL";
  // A query with no result keeps only its id, its expected documents and FAIL. Its best rank and
  // rank lists stay absent, so the JSON shows a null best_rank and no rank lists.
  if (result == nullptr) {
    return row;
  }
  row.best_rank = retrieval::best_expected_rank(*result, query.expect_docs);
  std::vector<DocRank> expected_ranks;
  // Expected documents that appear nowhere in the ranked list are skipped, so expected_ranks can
  // be shorter than expected.
  for (const auto& doc : query.expect_docs) {
    if (auto r = expected_doc_rank(*result, doc)) {
      expected_ranks.push_back(std::move(*r));
    }
  }
  std::vector<DocRank> top = top_three_docs(*result);
  for (const auto& d : top) {
    row.top_docs.push_back(d.doc);
  }
  row.top_doc_ranks = std::move(top);
  row.expected_ranks = std::move(expected_ranks);
  // Only expected_within_top_k decides PASS; best_rank and the two lists are extra detail.
  if (retrieval::expected_within_top_k(*result, query.expect_docs, top_k)) {
    row.status = "PASS";
  }
  return row;
}

std::vector<std::string> first_three(const std::vector<std::string>& ids) {
  // Copies at most three ids, so the weak block lists three even when there are more.
  return {ids.begin(),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, ids.size()))};
}

std::string expectation_line(std::string_view query, std::string_view stat, std::string_view best,
                             std::string_view expected, std::string_view top3) {
  // Columns are padded to 12, 6, 10 and 20 characters; the top3 column comes last and is not
  // padded.
  return util::pad_right(query, 12) + " " + util::pad_right(stat, 6) + " " +
         util::pad_right(best, 10) + " " + util::pad_right(expected, 20) + " " + std::string(top3) +
         "\n";
}

std::string expectations_block(const std::vector<ExpectationRow>& rows) {
  // With no rows there is no heading at all, so a run without expectations prints nothing here.
  if (rows.empty()) {
    return "";
  }
  std::string out = "Expectations (top-3 preview):\n";
  out += expectation_line("query", "stat", "best_rank", "expected", "top3");
  for (const auto& row : rows) {
    std::string best = row.best_rank ? std::to_string(*row.best_rank) : "-";
    out += expectation_line(row.query_id, row.status, best, util::debug_list(row.expected),
                            util::debug_list(row.top_docs));
  }
  out += "\n";
  return out;
}

std::string weak_block(const diagnostics::SimSummary& summary, const config::Config& config) {
  const auto& weak = summary.low_similarity_query_ids;
  const auto& none = summary.no_match_query_ids;
  // The block appears only when one of the lists is non-empty, and each line only for its own
  // non-empty list.
  if (weak.empty() && none.empty()) {
    return "";
  }
  std::string out = "Weak/no-match queries:\n";
  if (!weak.empty()) {
    out += "  weak (" + util::format_fixed(config.low_sim_threshold, 2) +
           "): " + util::debug_list(first_three(weak)) + "\n";
  }
  if (!none.empty()) {
    out += "  no-match (" + util::format_fixed(config.no_match_threshold, 2) +
           "): " + util::debug_list(first_three(none)) + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace

std::vector<ExpectationRow> expectation_rows(const std::vector<retrieval::RetrievalResult>& results,
                                             const std::vector<retrieval::QuerySpec>& queries,
                                             std::uint64_t top_k) {
  std::vector<ExpectationRow> rows;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Queries without expected documents produce no row, so they count neither as pass nor as
    // fail. A null result for the index and query still yields a FAIL row.
    if (!queries[i].expect_docs.empty()) {
      rows.push_back(
          judge_query(queries[i], retrieval::result_of_query(results, i, queries[i]), top_k));
    }
  }
  return rows;
}

std::string simulation_text(const ReportArtifact& artifact, const config::Config& config) {
  std::string out = title_block("RAG Retrieval Simulation");
  // Counts retrieval results, not query specs.
  out += "Queries: " + std::to_string(artifact.retrievals.size()) + "\n";
  out += "Documents: " + std::to_string(artifact.documents) + "\n";
  out += "Chunks: " + std::to_string(artifact.chunks) + "\n";
  out += config_line(config);
  // value_or(0) prints 0 when a count is absent; simulation_artifact always sets both.
  out += "PASS: " + std::to_string(artifact.passes.value_or(0)) +
         "  FAIL: " + std::to_string(artifact.fails.value_or(0)) + "\n\n";
  if (artifact.expectations) {
    out += expectations_block(*artifact.expectations);
  }
  if (artifact.sim_summary) {
    out += weak_block(*artifact.sim_summary, config);
  }
  out += findings_block(artifact.findings);
  return out;
}

ReportArtifact simulation_artifact(const loader::Corpus& corpus,
                                   const std::vector<retrieval::RetrievalResult>& results,
                                   const std::vector<retrieval::QuerySpec>& queries,
                                   const config::Config& config,
                                   const std::vector<diagnostics::Finding>& findings) {
  std::vector<ExpectationRow> rows = expectation_rows(results, queries, config.top_k);
  auto passes = static_cast<std::uint64_t>(std::count_if(
      rows.begin(), rows.end(), [](const ExpectationRow& r) { return r.status == "PASS"; }));
  ReportArtifact artifact;
  artifact.meta.command = "simulate";
  artifact.documents = corpus.documents.size();
  artifact.chunks = corpus.chunks.size();
  artifact.passes = passes;
  // passes is counted from rows, so it never exceeds their number; 5 rows with 3 PASS give 2
  // fails.
  artifact.fails = rows.size() - passes;
  // These spans bind to the caller's vectors without copying, which is why the artifact must not
  // outlive them.
  artifact.findings = findings;
  artifact.retrievals = results;
  artifact.expectations = std::move(rows);
  artifact.sim_summary =
      diagnostics::summarize_results(results, config.low_sim_threshold, config.no_match_threshold);
  artifact.config = report_config(config);
  return artifact;
}

Status render_simulation(const loader::Corpus& corpus,
                         const std::vector<retrieval::RetrievalResult>& results,
                         const std::vector<retrieval::QuerySpec>& queries,
                         const config::Config& config,
                         const std::vector<diagnostics::Finding>& findings,
                         const OutputOptions& output) {
  ReportArtifact artifact = simulation_artifact(corpus, results, queries, config, findings);
  return emit_report(artifact, "simulation.json", output, simulation_text(artifact, config));
}

}  // namespace kelvane::report
