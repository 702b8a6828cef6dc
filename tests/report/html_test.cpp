/*
 * Checks html_escape and the two pages built by explain_page and compare_page. Each page is a
 * fixed head, a one-line style sheet and a table with one row per hit, compared as a whole string.
 * The hostile-input test rebuilds a page from placeholders to show that the query, chunk id and
 * document id can only add escaped text.
 */
#include "report/html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kelvane::report {
namespace {

using retrieval::ExplainedHit;

// score 0.8125 and total_score 0.6875 differ, so the explain page's 0.688 shows it uses the total
// and the compare page's 0.812 shows it uses the score.
ExplainedHit make_hit(std::uint64_t rank, std::string chunk_id, std::string doc_id) {
  ExplainedHit hit;
  hit.rank = rank;
  hit.chunk_id = std::move(chunk_id);
  hit.doc_id = std::move(doc_id);
  hit.score = 0.8125f;
  hit.explanation.chunk_id = hit.chunk_id;
  hit.explanation.similarity = 0.5f;
  hit.explanation.keyword_overlap = 3;
  hit.explanation.keyword_overlap_norm = 0.43f;
  hit.explanation.phrase_match = true;
  hit.explanation.token_count = 42;
  hit.explanation.total_score = 0.6875f;
  return hit;
}

// An entity already present has its & escaped again, so any double escaping would show up in
// output.
TEST(HtmlEscapeTest, ReplacesTheFiveCharactersOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "refund policy", "refund policy"},
      {"all five", "&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"an entity already in the text", "&lt;b&gt;", "&amp;lt;b&amp;gt;"},
      {"markup", "<a href=\"x\" title='y'>", "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;"},
      {"line break and tab untouched", "a\nb\tc", "a\nb\tc"},
      {"non-ASCII untouched", "caf\xc3\xa9 & th\xc3\xa9", "caf\xc3\xa9 &amp; th\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_escape(c.in), c.out);
  }
}

// Common start of both pages, up to the title text.
const std::string HEAD =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"/><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"/><title>";

TEST(HtmlPageTest, ExplainPageLayout) {
  const std::string expected =
      HEAD +
      "Kelvane Explain</title><style>body { font-family: -apple-system, Segoe UI, Roboto, "
      "sans-serif; margin: 24px; color: #111; }h1 { margin: 0 0 8px; }.query { margin: 0 0 18px; "
      "color: #444; }table { border-collapse: collapse; width: 100%; font-size: 14px; }th, td { "
      "border: 1px solid #ddd; padding: 8px; text-align: left; vertical-align: top; }th { "
      "background: #f7f7f7; }code { background: #f3f3f3; padding: 1px 4px; border-radius: 4px; "
      "}</style></head><body><h1>Kelvane Retrieval Explanation</h1><p "
      "class=\"query\"><strong>Query:</strong> refunds</p><table><thead><tr><th>Rank</th>"
      "<th>Chunk</th><th>Document</th><th>Total score</th><th>Semantic</th><th>Keyword "
      "overlap</th><th>Phrase match</th><th>Tokens</th></tr></thead><tbody>"
      "<tr><td>1</td><td><code>a.md#0</code></td><td><code>a.md</code></td><td>0.688</td>"
      "<td>0.500</td><td>3 (0.43)</td><td>yes</td><td>42</td></tr>"
      "<tr><td>2</td><td><code>b.md#1</code></td><td><code>b.md</code></td><td>0.688</td>"
      "<td>0.500</td><td>3 (0.43)</td><td>no</td><td>42</td></tr>"
      "</tbody></table></body></html>";
  // Phrase match prints as yes or no; keyword overlap prints the count with the normalised value
  // to two places.
  ExplainedHit second = make_hit(2, "b.md#1", "b.md");
  second.explanation.phrase_match = false;
  EXPECT_EQ(explain_page("refunds", {make_hit(1, "a.md#0", "a.md"), second}), expected);
}

TEST(HtmlPageTest, ComparePageLayout) {
  const std::string expected =
      HEAD +
      "Kelvane Compare</title><style>body { font-family: -apple-system, Segoe UI, Roboto, "
      "sans-serif; margin: 24px; color: #111; }table { border-collapse: collapse; width: 100%; "
      "font-size: 14px; }th, td { border: 1px solid #ddd; padding: 8px; text-align: left; }th { "
      "background: #f7f7f7; }code { background: #f3f3f3; padding: 1px 4px; border-radius: 4px; "
      "}</style></head><body><h1>Kelvane Retrieval Compare</h1><p><strong>Query:</strong> "
      "refunds</p><table><thead><tr><th>Rank</th><th>Chunk</th><th>Document</th><th>Score</th>"
      "<th>Semantic</th><th>Keyword overlap</th></tr></thead><tbody>"
      "<tr><td>1</td><td><code>a.md#0</code></td><td><code>a.md</code></td><td>0.812</td>"
      "<td>0.500</td><td>3</td></tr>"
      "</tbody></table></body></html>";
  // No phrase-match or token columns, and the overlap is a bare count.
  EXPECT_EQ(compare_page("refunds", {make_hit(1, "a.md#0", "a.md")}), expected);
}

TEST(HtmlPageTest, NoHitsGiveAnEmptyTableBody) {
  for (const std::string& page : {explain_page("q", {}), compare_page("q", {})}) {
    EXPECT_NE(page.find("</thead><tbody></tbody></table></body></html>"), std::string::npos);
    EXPECT_EQ(page.find("<tr><td>"), std::string::npos);
  }
}

// Whatever the query, chunk id or document id holds, the page's markup is the markup of a page
// with harmless texts in their places: the inputs can only ever add escaped text.
TEST(HtmlPageTest, HostileTextsCannotBreakOutOfTheirElements) {
  const std::string query = "</p><script>alert(\"x\")</script>\n<p class='q'> & it's";
  const std::string chunk_id = "x</code></td><td onclick='boom'>&amp;#0";
  const std::string doc_id = "\"><img src=x onerror=alert(1)>";
  using PageFn = std::string (*)(std::string_view, const std::vector<ExplainedHit>&);
  for (PageFn page_fn : {&explain_page, &compare_page}) {
    const std::string page = page_fn(query, {make_hit(1, chunk_id, doc_id)});
    // The placeholders contain none of the five escaped characters, so they appear verbatim in
    // this page and can be found and swapped for the escaped inputs.
    std::string neutral = page_fn("@Q@", {make_hit(1, "@C@", "@D@")});
    for (const auto& [mark, raw] :
         {std::pair<std::string, std::string>{"@Q@", query}, {"@C@", chunk_id}, {"@D@", doc_id}}) {
      const std::string escaped = html_escape(raw);
      // Escaped text holds no markup delimiter; any & left starts an entity.
      EXPECT_EQ(escaped.find_first_of("<>\"'"), std::string::npos);
      // Only the first occurrence of each placeholder is replaced, so a page that printed a field
      // twice would fail the equality below.
      neutral.replace(neutral.find(mark), mark.size(), escaped);
    }
    // Equality means the hostile inputs changed nothing beyond their own escaped text.
    EXPECT_EQ(page, neutral);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // The query's own line break is the only one in the page.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 1);
  }
}

TEST(HtmlPageTest, QueryAndIdsAreEscapedExactlyOnce) {
  const std::string page = explain_page("what's <new> & old", {make_hit(1, "r&d.md#0", "r&d.md")});
  EXPECT_NE(page.find("<strong>Query:</strong> what&#39;s &lt;new&gt; &amp; old</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<td><code>r&amp;d.md#0</code></td><td><code>r&amp;d.md</code></td>"),
            std::string::npos);
  // r&d would read &amp;amp; had it been escaped twice.
  EXPECT_EQ(page.find("&amp;amp;"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::report
