#pragma once
// The simulate report: the expectation check of every query that names expected documents, the
// text report and simulation.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"
#include "options.h"
#include "retrieval/run.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::report {

struct ReportArtifact;

// A document with the 1-based rank of one of its ranked chunks.
struct DocRank {
  std::string doc;
  std::uint64_t rank = 0;
};

// One row of the expectation check, one per query with at least one expected document.
struct ExpectationRow {
  std::string query_id;
  std::vector<std::string> expected;
  std::optional<std::uint64_t> best_rank;  // written null when absent
  std::vector<std::string> top_docs;       // distinct documents of the first three ranked chunks
  std::string status;                      // "PASS" or "FAIL"
  std::optional<std::vector<DocRank>> top_doc_ranks;   // left out of the JSON when absent
  std::optional<std::vector<DocRank>> expected_ranks;  // left out of the JSON when absent
};

// The rank of the first ranked chunk of `result` whose document is `expected_doc`; none when no
// ranked chunk belongs to it.
std::optional<DocRank> expected_doc_rank(const retrieval::RetrievalResult& result,
                                         std::string_view expected_doc);

// The expectation rows of the queries in query order; a query without expected documents gets
// no row, and each row is judged against the query's own result (retrieval::result_of_query), a
// FAIL row without ranks when it has none.
std::vector<ExpectationRow> expectation_rows(const std::vector<retrieval::RetrievalResult>& results,
                                             const std::vector<retrieval::QuerySpec>& queries,
                                             std::uint64_t top_k);

// The simulate record: expectation rows with their PASS and FAIL counts, all results, the
// summary under the configured thresholds and the configuration block. It borrows `results` and
// `findings`.
ReportArtifact simulation_artifact(const loader::Corpus& corpus,
                                   const std::vector<retrieval::RetrievalResult>& results,
                                   const std::vector<retrieval::QuerySpec>& queries,
                                   const config::Config& config,
                                   const std::vector<diagnostics::Finding>& findings);

// The human simulate report of a built simulate artifact (its retrievals, expectations, summary
// and findings) under `config`.
std::string simulation_text(const ReportArtifact& artifact, const config::Config& config);

// Builds the simulate record, writes simulation.json to its destination, then prints the JSON
// (with --json) or the text report. Fails with the bare file-system error when writing fails,
// before anything is printed.
Status render_simulation(const loader::Corpus& corpus,
                         const std::vector<retrieval::RetrievalResult>& results,
                         const std::vector<retrieval::QuerySpec>& queries,
                         const config::Config& config,
                         const std::vector<diagnostics::Finding>& findings,
                         const OutputOptions& output);

}  // namespace kelvane::report
