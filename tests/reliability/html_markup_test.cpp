// The explain and compare pages never carry markup that the template does not: queries, chunk
// ids and document ids full of tags, quotes and entities are read back by a small HTML
// tokenizer, which must find exactly the elements and attributes of a page built from harmless
// texts, and the texts themselves, decoded, in the page's text.

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "report/html.h"
#include "test_support.h"

namespace kelvane::testing {
namespace {

// One tag as an HTML parser sees it: its name (lower case), whether it closes, its attributes.
struct Tag {
  // Tags compare equal only when name, closing flag and the attribute list, in order, all match.
  // That is what lets whole tag sequences of pages be compared.
  std::string name;
  bool closing = false;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool operator==(const Tag&) const = default;
};

struct Tokens {
  std::vector<Tag> tags;
  std::string text;  // all text between the tags, character references decoded
};

// These are the five characters HTML treats as whitespace between attributes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The named and numeric character references the page writer may produce; any other '&' stays.
std::string decode(std::string_view raw) {
  // At each position every reference is tried; anything unmatched is copied as is. Scanning
  // resumes after a replacement, so "&amp;lt;" decodes once, to "&lt;", not to "<".
  static const std::pair<std::string_view, std::string_view> refs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    bool matched = false;
    for (const auto& [ref, ch] : refs) {
      if (raw.substr(i, ref.size()) == ref) {
        out += ch;
        i += ref.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += raw[i++];
    }
  }
  return out;
}

// run copies text up to each '<' and lets markup() read what follows; a '<' that starts no markup
// is kept as text. Text is gathered raw and decoded once at the end. run moves its result out, so
// each Tokenizer gives one result.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view html) : m_html(html) {}

  Tokens run() {
    while (m_pos < m_html.size()) {
      std::size_t lt = m_html.find('<', m_pos);
      if (lt == std::string_view::npos) {
        m_text += m_html.substr(m_pos);
        break;
      }
      m_text += m_html.substr(m_pos, lt - m_pos);
      m_pos = lt;
      if (!markup()) {
        m_text += '<';
        ++m_pos;
      }
    }
    m_out.text = decode(m_text);
    return std::move(m_out);
  }

 private:
  char at(std::size_t i) const { return i < m_html.size() ? m_html[i] : '\0'; }

  // Reads the markup at '<'; false when the '<' is plain text.
  bool markup() {
    char next = at(m_pos + 1);
    // Anything after "<!" or "<?" is always markup: a comment runs to "-->", anything else to the
    // next '>'. A non-comment is named by the 8 characters after '<', so "<![CDATA[" gives
    // "![cdata[". An unterminated one takes the rest of the input.
    if (next == '!' || next == '?') {
      bool comment = m_html.substr(m_pos, 4) == "<!--";
      std::size_t end = m_html.find(comment ? "-->" : ">", m_pos);
      m_out.tags.push_back({comment ? "!--" : lower(m_html.substr(m_pos + 1, 8)), false, {}});
      m_pos = end == std::string_view::npos ? m_html.size() : end + (comment ? 3 : 1);
      return true;
    }
    bool closing = next == '/';
    // A '<' (or "</") followed by anything but a letter is plain text, as in "a < b".
    if (!is_alpha(at(m_pos + (closing ? 2 : 1)))) {
      return false;
    }
    m_pos += closing ? 2 : 1;
    Tag tag;
    tag.closing = closing;
    tag.name = lower(take_until("/> \t\n\f\r"));
    read_attributes(tag);
    m_out.tags.push_back(tag);
    // The content of these elements is taken as text without looking for tags, up to their own end
    // tag.
    if (!closing && (tag.name == "style" || tag.name == "script" || tag.name == "title" ||
                     tag.name == "textarea")) {
      raw_text(tag.name);
    }
    return true;
  }

  std::string_view take_until(std::string_view stops) {
    std::size_t start = m_pos;
    while (m_pos < m_html.size() && stops.find(m_html[m_pos]) == std::string_view::npos) {
      ++m_pos;
    }
    return m_html.substr(start, m_pos - start);
  }

  void read_attributes(Tag& tag) {
    while (m_pos < m_html.size()) {
      // Slashes are skipped like spaces, so a self-closing "/>" ends the tag as ">" does.
      while (is_space(at(m_pos)) || at(m_pos) == '/') {
        ++m_pos;
      }
      // This consumes the '>', or steps past the end of an unterminated tag.
      if (m_pos >= m_html.size() || at(m_pos) == '>') {
        ++m_pos;
        return;
      }
      // An attribute without '=' is recorded with an empty value.
      std::string name = lower(take_until("/>= \t\n\f\r"));
      std::string value;
      while (is_space(at(m_pos))) {
        ++m_pos;
      }
      if (at(m_pos) == '=') {
        ++m_pos;
        while (is_space(at(m_pos))) {
          ++m_pos;
        }
        char quote = at(m_pos);
        if (quote == '"' || quote == '\'') {
          ++m_pos;
          // A quoted value runs to the same quote character, and the increment after it skips the
          // closing quote. Quoted and unquoted values are both decoded.
          value = decode(take_until(std::string_view(&quote, 1)));
          ++m_pos;
        } else {
          value = decode(take_until("> \t\n\f\r"));
        }
      }
      tag.attributes.emplace_back(std::move(name), std::move(value));
    }
  }

  // The content of a raw-text element runs to its own end tag, whatever it holds.
  void raw_text(const std::string& name) {
    // The rest of the input is lowered so an end tag such as "</TITLE" matches in any case. The
    // end tag itself is left for the main loop to read as a closing tag; without one, the rest of
    // the input is text.
    std::string lowered = lower(m_html.substr(m_pos));
    std::size_t end = lowered.find("</" + name);
    std::size_t stop = end == std::string::npos ? m_html.size() : m_pos + end;
    m_text += m_html.substr(m_pos, stop - m_pos);
    m_pos = stop;
  }

  std::string_view m_html;
  std::size_t m_pos = 0;
  std::string m_text;
  Tokens m_out;
};

Tokens tokenize(std::string_view html) { return Tokenizer(html).run(); }

// Only the rank, the two ids and the explanation's chunk id are set; all other fields keep their
// defaults.
retrieval::ExplainedHit hit(std::uint64_t rank, std::string chunk_id, std::string doc_id) {
  retrieval::ExplainedHit h;
  h.rank = rank;
  h.chunk_id = std::move(chunk_id);
  h.doc_id = std::move(doc_id);
  h.explanation.chunk_id = h.chunk_id;
  return h;
}

// Each text tries to break out of a different context: element text, a quoted or unquoted
// attribute, a raw-text element, a table, a comment. The last one is harmless.
const std::vector<std::string> HOSTILE = {
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "' onmouseover='alert(1)' x='",
    "&lt;b&gt;bold&lt;/b&gt; &amp;amp; &#60;i&#62;",
    "</td></tr></tbody></table><script src=//x></script>",
    "</title><script>x</script><title>",
    "</style><style>body{display:none}</style>",
    "<!-- comment --> <![CDATA[ x ]]> <?php ?>",
    "line\nbreak <p\nclass=x>",
    "<a href=\"javascript:alert('&quot;')\">link</a>",
    "plain words & more",
};

// The expected tags are p, img, /p, title, /title and the comment. The "<b>" inside title is raw
// text, so the text is "ab<b>", and the comment adds none.
TEST(HtmlMarkupTest, TokenizerSeesInjectedMarkup) {
  // The check is only as good as the tokenizer: raw markup must show up in it.
  Tokens t = tokenize("<p>a<img src=x onerror=\"y\">b</p><title><b></title><!-- c -->");
  ASSERT_EQ(t.tags.size(), 6u);
  EXPECT_EQ(t.tags[1], (Tag{"img", false, {{"src", "x"}, {"onerror", "y"}}}));
  EXPECT_EQ(t.tags[4], (Tag{"title", true, {}}));
  EXPECT_EQ(t.text, "ab<b>");
}

TEST(HtmlMarkupTest, HostileTextsAddNoElementOrAttribute) {
  using PageFn = std::string (*)(std::string_view, const std::vector<retrieval::ExplainedHit>&);
  const std::pair<const char*, PageFn> pages[] = {{"explain", report::explain_page},
                                                  {"compare", report::compare_page}};
  // A fixed seed gives the same random texts on every run.
  std::mt19937 gen(20261215);
  // 200 strings of 12 characters drawn from these 14 markup-heavy characters are added to the
  // hand-written texts.
  const std::string alphabet = "<>&\"'=/ !-#;xa";
  std::vector<std::string> texts = HOSTILE;
  for (int i = 0; i < 200; ++i) {
    std::string s;
    for (int n = 0; n < 12; ++n) {
      s += alphabet[gen() % alphabet.size()];
    }
    texts.push_back(s);
  }
  for (const auto& [name, page] : pages) {
    // The page built from harmless texts gives the tag sequence to expect. Since attribute values
    // are compared too, the check also requires the page to put none of these texts in an
    // attribute.
    const Tokens benign = tokenize(page("query", {hit(1, "a.md#0", "a.md"), hit(2, "b#1", "b")}));
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(name) + ": " + text);
      std::string id = text + ".md";
      // The second hit uses the text itself as the document id and "#" + text as the chunk id.
      Tokens t = tokenize(page(text, {hit(1, id + "#0", id), hit(2, "#" + text, text)}));
      EXPECT_EQ(t.tags, benign.tags);
      EXPECT_NE(t.text.find(text), std::string::npos);
      // The decoded text must hold the first chunk id immediately followed by its document id.
      EXPECT_NE(t.text.find(id + "#0" + id), std::string::npos);
    }
  }
}

// Through the binary: document names and a query full of markup.
TEST(HtmlMarkupTest, PagesWrittenByTheBinaryHoldOnlyTheTemplate) {
  const std::string query = "<script>alert('x')</script> \"&amp;\" keys";
  const std::string evil_name = "<img src=x onerror=\"alert('&amp;')\">.md";
  // Builds one corpus whose first document is named a_name, runs explain and then compare-query
  // over it, and returns each page with the run's standard output, in that order.
  auto pages_for = [](const std::string& a_name, const std::string& q) {
    TempDir dir;
    dir.write("docs/" + a_name, "# Keys\nRotate the keys.\n");
    dir.write("docs/b.md", "# Refunds\nRefunds take ten days.\n");
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* command : {"explain", "compare-query"}) {
      RunOptions opts;
      opts.cwd = dir.path();
      RunResult r = run_kelvane({command, "docs", "--query", q, "--artifacts-dir", "out"}, opts);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Each command writes a page of its own name into the artifacts directory "out".
      std::string page = std::string(command) == "explain" ? "explain.html" : "compare.html";
      out.emplace_back(read_file(dir / "out" / page), r.out);
    }
    return out;
  };
  auto benign = pages_for("a.md", "keys");
  auto evil = pages_for(evil_name, query);
  for (std::size_t i = 0; i < evil.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "explain" : "compare-query");
    Tokens t = tokenize(evil[i].first);
    // Each hostile page is compared with the harmless page of the same command.
    EXPECT_EQ(t.tags, tokenize(benign[i].first).tags);
    EXPECT_NE(t.text.find(query), std::string::npos);
    EXPECT_NE(t.text.find(evil_name), std::string::npos);
    // The text report carries the raw query.
    EXPECT_NE(evil[i].second.find("Query: " + query + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane::testing
