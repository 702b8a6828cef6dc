// Query sources: the YAML queries document, plain and tab-separated query lines, and the
// automatic queries made from the documents when no file is given.

#include "retrieval/queries.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace kelvane::retrieval {

namespace {

constexpr std::size_t MAX_AUTO_QUERIES = 16;

// Why a YAML text is not a queries document; empty while it is one.
using Rejection = std::string;

// Aliases let a small file name one long list many times over. A document is read only if,
// with every alias expanded, its nodes cost at most this much, each node its text length plus
// NODE_OVERHEAD: millions of nodes or tens of MiB of text, far beyond any queries file written by
// hand or by a generator, while a document that would expand beyond it is rejected rather than
// exhausting memory.
constexpr std::size_t EXPANSION_BUDGET = std::size_t{64} << 20;
constexpr std::size_t NODE_OVERHEAD = 16;

// Reads the queries document out of a loaded YAML tree. Scalars of any kind are texts (yaml-cpp
// keeps their raw text); null and collections are not.
class YamlQueryReader {
 public:
  Rejection read_document(const YAML::Node& root, QueriesFile& out) {
    if (!root.IsMap()) {
      return "the document is not a mapping";
    }
    const YAML::Node queries = root["queries"];
    if (!queries.IsDefined() || !queries.IsSequence()) {
      return "`queries` is missing or not a sequence";
    }
    for (const YAML::Node& item : queries) {
      if (Rejection r = read_query(item, out.queries); !r.empty()) {
        return r;
      }
    }
    return {};
  }

 private:
  static Rejection take_text(const YAML::Node& node, std::string& out, const char* what) {
    if (!node.IsDefined() || !node.IsScalar()) {
      return fmt::format("{} is missing or not a text", what);
    }
    out = util::yaml_scalar_text(node.Scalar());
    return {};
  }

  // Absent or null is an empty list; otherwise a sequence of texts.
  Rejection read_expect_docs(const YAML::Node& node, std::vector<std::string>& out) {
    if (!node.IsDefined() || node.IsNull()) {
      return {};
    }
    if (!node.IsSequence()) {
      return "`expect_docs` is not a sequence";
    }
    for (const YAML::Node& item : node) {
      std::string text;
      if (Rejection r = take_text(item, text, "an `expect_docs` entry"); !r.empty()) {
        return r;
      }
      out.push_back(std::move(text));
    }
    return {};
  }

  Rejection read_query(const YAML::Node& node, std::vector<QuerySpec>& out) {
    if (!node.IsMap()) {
      return "a query is not a mapping";
    }
    QuerySpec spec;
    Rejection r = take_text(node["id"], spec.id, "`id`");
    if (r.empty()) {
      r = take_text(node["query"], spec.query, "`query`");
    }
    if (r.empty()) {
      r = read_expect_docs(node["expect_docs"], spec.expect_docs);
    }
    if (r.empty()) {
      out.push_back(std::move(spec));
    }
    return r;
  }
};

// Walks a YAML stream without building anything. It notes whether a document was the null
// document that ends a stream, and what the document costs with every alias expanded: each node
// its text length plus NODE_OVERHEAD, an alias the cost of the node it names. The cost of every
// anchored node is remembered, so the walk takes time in proportion to the text however far its
// aliases would expand; the cost saturates just above the budget.
class DocumentProbe final : public YAML::EventHandler {
 public:
  bool null_document = false;
  std::size_t expansion = 0;

  void OnDocumentStart(const YAML::Mark&) override { m_events = 0; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    null_document = m_events++ == 0;
    node(anchor, NODE_OVERHEAD);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    ++m_events;
    auto named = m_anchored.find(anchor);
    add(named != m_anchored.end() ? named->second : NODE_OVERHEAD);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    ++m_events;
    node(anchor, capped(value.size(), NODE_OVERHEAD));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    ++m_events;
    m_open.push_back({anchor, NODE_OVERHEAD});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    ++m_events;
    m_open.push_back({anchor, NODE_OVERHEAD});
  }
  void OnMapEnd() override { close(); }

 private:
  struct OpenCollection {
    YAML::anchor_t anchor;
    std::size_t cost;
  };

  // Both terms are at most just above the budget, so the sum cannot wrap.
  static std::size_t capped(std::size_t a, std::size_t b) {
    return std::min(std::min(a, EXPANSION_BUDGET + 1) + b, EXPANSION_BUDGET + 1);
  }
  void add(std::size_t cost) {
    std::size_t& total = m_open.empty() ? expansion : m_open.back().cost;
    total = capped(total, cost);
  }
  void node(YAML::anchor_t anchor, std::size_t cost) {
    if (anchor != YAML::NullAnchor) {
      m_anchored[anchor] = cost;
    }
    add(cost);
  }
  void close() {
    if (m_open.empty()) {
      return;
    }
    OpenCollection done = m_open.back();
    m_open.pop_back();
    node(done.anchor, done.cost);
  }

  std::size_t m_events = 0;
  std::vector<OpenCollection> m_open;
  std::unordered_map<YAML::anchor_t, std::size_t> m_anchored;
};

struct StreamShape {
  std::size_t documents = 0;
  std::size_t first_expansion = 0;  // the expanded cost of the first document
};

// The number of documents in the stream, counted as yaml-cpp's LoadAll counts them (up to the
// first null document) but never beyond two. LoadAll itself must not be used: on some malformed
// streams (",:a" is one) every call yields the same document again and it never returns.
StreamShape probe_stream(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  StreamShape shape;
  while (shape.documents < 2) {
    DocumentProbe probe;
    if (!parser.HandleNextDocument(probe) || probe.null_document) {
      break;
    }
    if (shape.documents++ == 0) {
      shape.first_expansion = probe.expansion;
    }
  }
  return shape;
}

// yaml-cpp bounds its own nesting depth (it throws past a few hundred levels), so deeply nested
// input fails here like any other malformed text.
Result<QueriesFile> parse_queries_yaml(const std::string& text) {
  QueriesFile file;
  Rejection rejection;
  try {
    if (!util::is_yaml_printable(text)) {
      rejection = "the text holds characters YAML does not allow";
    } else if (StreamShape shape = probe_stream(text); shape.documents != 1) {
      rejection = shape.documents == 0 ? "the text holds no YAML document"
                                       : "the text holds more than one YAML document";
    } else if (shape.first_expansion > EXPANSION_BUDGET) {
      rejection = "the document expands beyond the size limit";
    } else {
      rejection = YamlQueryReader().read_document(YAML::Load(text), file);
    }
  } catch (const std::exception& e) {
    rejection = e.what();
  }
  if (!rejection.empty()) {
    return fail(std::move(rejection));
  }
  return file;
}

bool counts_as_yaml(const std::filesystem::path& path, std::string_view text) {
  std::string ext = util::ascii_lower(util::path_text(path.extension()));
  if (ext == ".yml" || ext == ".yaml") {
    return true;
  }
  return util::trim_start(text).starts_with("queries:");
}

QuerySpec query_from_line(std::string_view line, std::size_t n) {
  QuerySpec spec;
  std::size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) {
    spec.id = fmt::format("q{}", n);
    spec.query = std::string(line);
    return spec;
  }
  std::string_view first = util::trim(line.substr(0, tab1));
  std::string_view rest = line.substr(tab1 + 1);
  std::size_t tab2 = rest.find('\t');
  std::string_view second = tab2 == std::string_view::npos ? rest : rest.substr(0, tab2);
  spec.id = first.empty() ? fmt::format("q{}", n) : std::string(first);
  spec.query = std::string(util::trim(second));
  if (tab2 != std::string_view::npos) {
    spec.expect_docs = parse_expect_docs(rest.substr(tab2 + 1));
  }
  return spec;
}

std::vector<QuerySpec> parse_valid_query_lines(std::string_view text) {
  std::vector<QuerySpec> specs;
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = util::trim(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#') {
      specs.push_back(query_from_line(line, ++n));
    }
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return specs;
}

}  // namespace

std::vector<QuerySpec> parse_query_lines(std::string_view text) {
  // The trimming helpers expect UTF-8; other bytes are read as U+FFFD rather than misread.
  if (!util::is_valid_utf8(text)) {
    return parse_valid_query_lines(util::utf8_lossy(text));
  }
  return parse_valid_query_lines(text);
}

std::vector<std::string> parse_expect_docs(std::string_view text) {
  std::vector<std::string> docs;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = util::trim(text.substr(start, end - start));
    if (!piece.empty()) {
      docs.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      return docs;
    }
    start = comma + 1;
  }
}

std::vector<QuerySpec> auto_queries(const std::vector<loader::Document>& documents) {
  std::vector<QuerySpec> specs;
  std::size_t count = std::min(documents.size(), MAX_AUTO_QUERIES);
  for (std::size_t i = 0; i < count; ++i) {
    const loader::Document& doc = documents[i];
    specs.push_back({fmt::format("auto_{}", i), doc.title ? *doc.title : doc.id, {doc.id}});
  }
  return specs;
}

Result<std::vector<QuerySpec>> load_queries(const std::optional<std::filesystem::path>& path,
                                            const std::vector<loader::Document>& documents) {
  if (!path) {
    return auto_queries(documents);
  }
  Result<std::string> text = util::read_text_file(*path);
  if (!text) {
    return fail(std::move(text.error())
                    .with_context(fmt::format("reading queries file {}", util::path_text(*path))));
  }
  // Editors on some systems open a UTF-8 file with a byte-order mark; it is no part of the first
  // query, comment or YAML key. Only the one at the very start goes.
  if (text->starts_with(util::BYTE_ORDER_MARK)) {
    text->erase(0, util::BYTE_ORDER_MARK.size());
  }
  Result<QueriesFile> yaml = parse_queries_yaml(*text);
  if (yaml) {
    return std::move(yaml->queries);
  }
  if (counts_as_yaml(*path, *text)) {
    return fail(
        std::move(yaml.error())
            .with_context(fmt::format("parsing YAML queries in {}", util::path_text(*path))));
  }
  return parse_query_lines(*text);
}

std::vector<std::string_view> collect_query_texts(const std::vector<QuerySpec>& queries) {
  std::vector<std::string_view> texts;
  texts.reserve(queries.size());
  for (const QuerySpec& q : queries) {
    texts.push_back(q.query);
  }
  return texts;
}

}  // namespace kelvane::retrieval
