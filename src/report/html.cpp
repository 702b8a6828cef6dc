/*
 * Builds the explain and compare HTML pages from a query and its explained hits. Both pages come
 * from build_page, which places fixed markup pieces around a per-page PageParts and then appends
 * one table row per hit through a row function. explain_row and compare_row share row_start for
 * their first three cells. Formatted numbers go into cells as they are, while the query, chunk ids
 * and document ids pass through html_escape.
 */
#include "report/html.h"

#include "util/format.h"

namespace kelvane::report {
namespace {

constexpr std::string_view PAGE_HEAD =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"/><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"/><title>";
constexpr std::string_view STYLE_OPEN = "</title><style>";
constexpr std::string_view STYLE_CLOSE = "</style></head><body><h1>";
constexpr std::string_view PAGE_TAIL = "</tbody></table></body></html>";

constexpr std::string_view COMPARE_STYLE =
    "body { font-family: -apple-system, Segoe UI, Roboto, sans-serif; margin: 24px; color: #111; }"
    "table { border-collapse: collapse; width: 100%; font-size: 14px; }"
    "th, td { border: 1px solid #ddd; padding: 8px; text-align: left; }"
    "th { background: #f7f7f7; }"
    "code { background: #f3f3f3; padding: 1px 4px; border-radius: 4px; }";

constexpr std::string_view EXPLAIN_STYLE =
    "body { font-family: -apple-system, Segoe UI, Roboto, sans-serif; margin: 24px; color: #111; }"
    "h1 { margin: 0 0 8px; }"
    ".query { margin: 0 0 18px; color: #444; }"
    "table { border-collapse: collapse; width: 100%; font-size: 14px; }"
    "th, td { border: 1px solid #ddd; padding: 8px; text-align: left; vertical-align: top; }"
    "th { background: #f7f7f7; }"
    "code { background: #f3f3f3; padding: 1px 4px; border-radius: 4px; }";

constexpr std::string_view COMPARE_TABLE_HEAD =
    "</p><table><thead><tr><th>Rank</th><th>Chunk</th><th>Document</th><th>Score</th>"
    "<th>Semantic</th><th>Keyword overlap</th></tr></thead><tbody>";
constexpr std::string_view EXPLAIN_TABLE_HEAD =
    "</p><table><thead><tr><th>Rank</th><th>Chunk</th><th>Document</th><th>Total score</th>"
    "<th>Semantic</th><th>Keyword overlap</th><th>Phrase match</th><th>Tokens</th></tr></thead>"
    "<tbody>";

// Per-page pieces, each inserted verbatim and unescaped, so only fixed markup belongs here.
struct PageParts {
  std::string_view title;
  std::string_view style;
  std::string_view heading;
  std::string_view query_open;
  std::string_view table_head;
};

// The content is not escaped; callers pass only formatted numbers and "yes" or "no".
std::string cell(std::string_view content) { return "<td>" + std::string(content) + "</td>"; }

std::string code_cell(std::string_view raw) {
  return "<td><code>" + html_escape(raw) + "</code></td>";
}

// Rank, chunk id and document id open the rows of both pages.
std::string row_start(const retrieval::ExplainedHit& hit) {
  return "<tr>" + cell(std::to_string(hit.rank)) + code_cell(hit.chunk_id) + code_cell(hit.doc_id);
}

// Uses the hit's ranking score, where explain_row shows the explanation's total score instead.
std::string compare_row(const retrieval::ExplainedHit& hit) {
  const auto& b = hit.explanation;
  return row_start(hit) + cell(util::format_fixed(hit.score, 3)) +
         cell(util::format_fixed(b.similarity, 3)) + cell(std::to_string(b.keyword_overlap)) +
         "</tr>";
}

std::string explain_row(const retrieval::ExplainedHit& hit) {
  const auto& b = hit.explanation;
  return row_start(hit) + cell(util::format_fixed(b.total_score, 3)) +
         cell(util::format_fixed(b.similarity, 3)) +
         cell(std::to_string(b.keyword_overlap) + " (" +
              util::format_fixed(b.keyword_overlap_norm, 2) + ")") +
         cell(b.phrase_match ? "yes" : "no") + cell(std::to_string(b.token_count)) + "</tr>";
}

// Each fixed piece closes what the previous one opened. PAGE_HEAD ends inside title, STYLE_OPEN
// closes it and opens style, and STYLE_CLOSE ends inside h1. query_open closes the heading and
// opens the query paragraph, and the table head closes that paragraph and opens tbody, which
// PAGE_TAIL closes. Reordering the appends breaks the nesting. With no hits the page still has its
// header row and an empty body.
template <typename RowFn>
std::string build_page(const PageParts& parts, std::string_view query,
                       const std::vector<retrieval::ExplainedHit>& hits, RowFn row) {
  std::string out;
  out += PAGE_HEAD;
  out += parts.title;
  out += STYLE_OPEN;
  out += parts.style;
  out += STYLE_CLOSE;
  out += parts.heading;
  out += parts.query_open;
  out += html_escape(query);
  out += parts.table_head;
  for (const auto& hit : hits) {
    out += row(hit);
  }
  out += PAGE_TAIL;
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  // The input size is only a lower bound, because each escaped character adds bytes; "a<b" grows
  // from 3 to 6 characters.
  out.reserve(text.size());
  // One pass replacing each special character is the same as the five replacements in order
  // with "&" first: no replacement ever re-reads what an earlier one produced.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string explain_page(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits) {
  const PageParts parts{"Kelvane Explain", EXPLAIN_STYLE, "Kelvane Retrieval Explanation",
                        "</h1><p class=\"query\"><strong>Query:</strong> ", EXPLAIN_TABLE_HEAD};
  // Passing explain_row by name makes RowFn a function pointer, so both pages share one build_page
  // body.
  return build_page(parts, query, hits, explain_row);
}

std::string compare_page(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits) {
  const PageParts parts{"Kelvane Compare", COMPARE_STYLE, "Kelvane Retrieval Compare",
                        "</h1><p><strong>Query:</strong> ", COMPARE_TABLE_HEAD};
  return build_page(parts, query, hits, compare_row);
}

}  // namespace kelvane::report
