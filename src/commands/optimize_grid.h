#pragma once
// The query runs of optimize's grid: for each chunk setting the corpus and the results that
// load_corpus and run_queries give, with what no setting changes done once for the whole grid.
// The files are read and normalised once and only chunked per setting, the queries are loaded
// and embedded once, and the embedding cache stays in memory from one setting to the next.

#include <filesystem>
#include <optional>
#include <vector>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "retrieval/run.h"
#include "util/error.h"

namespace kelvane::config {
struct Config;
}

namespace kelvane::commands {

// One setting's run: the corpus cut with its chunk settings and the result of every query, in
// query order. The references hold until the next run of the same GridRunner.
struct GridRun {
  const loader::Corpus& corpus;
  std::vector<retrieval::RetrievalResult> results;
  const std::vector<retrieval::QuerySpec>& queries;
};

class GridRunner {
 public:
  // Runs the queries file over the documents folder with `embedder`, which must outlive it.
  GridRunner(std::filesystem::path docs, std::filesystem::path queries,
             embeddings::Embedder& embedder);

  // The run of a validated configuration; the settings of a grid differ only in chunk_size and
  // chunk_overlap. The steps and their errors are those of load_corpus and run_queries in the
  // same order: the first run reads the folder, each run gathers its chunk vectors (saving the
  // cache when it embedded something, a failed save a warning line), the first run then loads
  // and embeds the queries. The cache file is read by the first run and again after a failed
  // save, so a run sees what a run of its own would read; another process's entries saved
  // meanwhile come in with this grid's next save.
  Result<GridRun> run(const config::Config& config);

 private:
  std::filesystem::path m_docs;
  std::filesystem::path m_queries;
  embeddings::Embedder& m_embedder;
  std::optional<loader::CorpusSource> m_source;
  std::optional<embeddings::EmbeddingCache> m_cache;
  std::optional<retrieval::EmbeddedQueries> m_embedded_queries;
};

}  // namespace kelvane::commands
