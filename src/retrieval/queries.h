#pragma once
// Query sources: a queries file in its YAML, plain-line and tab-separated forms, or automatic
// queries made from the documents' titles.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/corpus.h"
#include "util/error.h"

namespace kelvane::retrieval {

struct QuerySpec {
  std::string id;
  std::string query;
  std::vector<std::string> expect_docs;

  bool operator==(const QuerySpec&) const = default;
};

struct QueriesFile {
  std::vector<QuerySpec> queries;
};

// The queries of the file, or automatic queries without a path.
Result<std::vector<QuerySpec>> load_queries(const std::optional<std::filesystem::path>& path,
                                            const std::vector<loader::Document>& documents);
std::vector<QuerySpec> parse_query_lines(std::string_view text);
std::vector<std::string> parse_expect_docs(std::string_view text);
std::vector<QuerySpec> auto_queries(const std::vector<loader::Document>& documents);

// Views of the `query` texts of the queries, in order, as handed to embed_batch.
std::vector<std::string_view> collect_query_texts(const std::vector<QuerySpec>& queries);

}  // namespace kelvane::retrieval
