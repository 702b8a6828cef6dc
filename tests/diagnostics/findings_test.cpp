/*
 * Table-driven tests for the metadata and topic-coverage findings. Each case builds a small
 * corpus, runs missing_metadata_findings or topic_coverage_findings, and checks severity, code and
 * message in order through expect_findings, which also requires every finding's data to be empty.
 * The tables fix the severity split for missing keys, the dominance and low-coverage cutoffs for
 * topics, and the order in which findings come out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "diagnostics/diagnostics.h"
#include "loader/corpus.h"

namespace kelvane::diagnostics {
namespace {

// Only the presence of each listed key matters to these tests, so every value is the same
// placeholder.
loader::Document doc_with(std::vector<std::string> keys) {
  loader::Document d;
  for (auto& k : keys) {
    d.metadata.emplace(std::move(k), "x");
  }
  return d;
}

struct Expected {
  Severity severity;
  std::string code;
  std::string message;
};

void expect_findings(const std::vector<Finding>& actual, const std::vector<Expected>& expected) {
  // ASSERT_EQ returns from this helper on a size mismatch, so the loop never indexes past the
  // shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].severity, expected[i].severity);
    EXPECT_EQ(actual[i].code, expected[i].code);
    EXPECT_EQ(actual[i].message, expected[i].message);
    EXPECT_TRUE(actual[i].data.empty());
  }
}

TEST(DiagnosticsMetadataTest, MissingMetadata) {
  struct Case {
    const char* name;
    std::vector<loader::Document> documents;
    std::vector<std::string> required;
    std::vector<Expected> findings;
  };
  // Two of four documents missing a key gives Low and three of four gives High, so the split lies
  // above one half; a lone document without the key is High. No required keys, no documents, or no
  // key lacking each give nothing, and findings follow the order of the required keys, not their
  // counts.
  const Case cases[] = {
      {"two of four lack region",
       {doc_with({"region"}), doc_with({}), doc_with({"region"}), doc_with({})},
       {"region"},
       {{Severity::Low, "MISSING_METADATA", "2 docs missing region"}}},
      {"three of four lack region",
       {doc_with({"region"}), doc_with({}), doc_with({}), doc_with({})},
       {"region"},
       {{Severity::High, "MISSING_METADATA", "3 docs missing region"}}},
      {"one of one",
       {doc_with({})},
       {"product"},
       {{Severity::High, "MISSING_METADATA", "1 docs missing product"}}},
      {"no key lacking", {doc_with({"product"})}, {"product"}, {}},
      {"nothing required", {doc_with({})}, {}, {}},
      {"no documents", {}, {"product"}, {}},
      {"order of the required keys",
       {doc_with({"version"}), doc_with({}), doc_with({})},
       {"version", "product"},
       {{Severity::High, "MISSING_METADATA", "2 docs missing version"},
        {Severity::High, "MISSING_METADATA", "3 docs missing product"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loader::Corpus corpus;
    corpus.documents = c.documents;
    config::Config config;
    config.required_metadata = c.required;
    expect_findings(missing_metadata_findings(corpus, config), c.findings);
  }
}

TEST(DiagnosticsMetadataTest, EmptyValueIsPresent) {
  loader::Corpus corpus;
  loader::Document d;
  // An empty value still counts as present, and lookup is case-sensitive, so only "Region" is
  // reported.
  d.metadata.emplace("region", "");
  corpus.documents = {d};
  config::Config config;
  config.required_metadata = {"region", "Region"};
  expect_findings(missing_metadata_findings(corpus, config),
                  {{Severity::High, "MISSING_METADATA", "1 docs missing Region"}});
}

// Chunks whose heading paths start with the given topics; "" stands for no heading path.
loader::Corpus corpus_of_topics(const std::vector<std::pair<std::string, int>>& topics) {
  // Chunk ids count across all topics ("d#0", "d#1", ...), so each is unique; the second heading
  // "sub" shows that only the first heading names the topic.
  loader::Corpus corpus;
  for (const auto& [topic, count] : topics) {
    for (int i = 0; i < count; ++i) {
      chunker::Chunk c;
      c.id = "d#" + std::to_string(corpus.chunks.size());
      if (!topic.empty()) {
        c.headings = {topic, "sub"};
      }
      corpus.chunks.push_back(c);
    }
  }
  return corpus;
}

TEST(DiagnosticsMetadataTest, TopicCoverage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> topics;
    std::vector<Expected> findings;
  };
  // Chunks without headings are reported as "general". Dominance is Medium: 2 of 5 (40%) is not, 3
  // of 7 (43%) is, and each of two topics at 50% is reported, B before A. Low coverage is Low and
  // strictly below 5%: 1 of 20 passes, 1 of 21 (4.76%, printed 5%) does not. The last case shows
  // findings follow each topic's first appearance and that scattered headingless chunks are
  // pooled, 2 of 42.
  const Case cases[] = {
      {"no chunks", {}, {}},
      {"all general",
       {{"", 4}},
       {{Severity::Medium, "TOPIC_DOMINANCE", "general topic dominates corpus (100%)"}}},
      {"two equal topics",
       {{"B", 2}, {"A", 2}},
       {{Severity::Medium, "TOPIC_DOMINANCE", "B topic dominates corpus (50%)"},
        {Severity::Medium, "TOPIC_DOMINANCE", "A topic dominates corpus (50%)"}}},
      {"two of five is not dominance", {{"A", 2}, {"B", 1}, {"C", 1}, {"D", 1}}, {}},
      {"one of twenty is not low", {{"A", 1}, {"B", 8}, {"C", 8}, {"D", 3}}, {}},
      {"one of twenty-one is low",
       {{"A", 1}, {"B", 8}, {"C", 8}, {"D", 4}},
       {{Severity::Low, "TOPIC_LOW_COVERAGE", "A coverage very low (5%)"}}},
      {"three of seven",
       {{"A", 2}, {"B", 3}, {"C", 2}},
       {{Severity::Medium, "TOPIC_DOMINANCE", "B topic dominates corpus (43%)"}}},
      {"first occurrence order",
       {{"", 1}, {"X", 40}, {"", 1}},
       {{Severity::Low, "TOPIC_LOW_COVERAGE", "general coverage very low (5%)"},
        {Severity::Medium, "TOPIC_DOMINANCE", "X topic dominates corpus (95%)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_findings(topic_coverage_findings(corpus_of_topics(c.topics)), c.findings);
  }
}

}  // namespace
}  // namespace kelvane::diagnostics
