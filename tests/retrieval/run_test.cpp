/*
 * Tests run_queries and explain_query with a fake embedder whose vectors count the letters a, e
 * and o, so each expected ranking can be rebuilt with rank_chunks from the same vectors. A run
 * embeds the chunks not yet cached and saves the cache. It then reads the queries and embeds all
 * their texts in one batch, so on a cold cache call 0 is the chunks and call 1 the queries. The
 * expectation tests check that count_expectation_failures pairs each query with the result at its
 * own position, as result_of_query does.
 */
#include "retrieval/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "test_support.h"
#include "util/files.h"

namespace kelvane::retrieval {
namespace {

using embeddings::Vector;

// Vectors from letter counts; records every batch and can break the one-vector-per-text rule or
// fail on a chosen call.
class FakeEmbedder final : public embeddings::Embedder {
 public:
  // The call index is the number of earlier calls, and the texts are recorded before any fault, so
  // a failing call still shows in calls.
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) override {
    std::size_t call = calls.size();
    calls.emplace_back(texts.begin(), texts.end());
    if (call == failing_call) {
      return fail("fake embedder failed");
    }
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (std::string_view text : texts) {
      out.push_back(vector_of(text));
    }
    // For two texts a short call returns one vector and a long call three, which callers must
    // report as a count mismatch.
    if (call == short_call) {
      out.resize(out.empty() ? 0 : out.size() - 1);
    }
    if (call == long_call) {
      out.push_back({1, 1, 1});
    }
    return out;
  }
  std::uint64_t dim() const override { return 3; }

  // Only lower-case a, e and o count: "rate limits" gives {1, 1, 0}, "Rate limits" the same, and
  // "zz" the zero vector.
  static Vector vector_of(std::string_view text) {
    Vector v(3, 0.0f);
    for (char c : text) {
      if (c == 'a') v[0] += 1.0f;
      if (c == 'e') v[1] += 1.0f;
      if (c == 'o') v[2] += 1.0f;
    }
    return v;
  }

  std::vector<std::vector<std::string>> calls;
  // The maximum size_t means no fault, since no call index reaches it.
  std::size_t failing_call = std::numeric_limits<std::size_t>::max();
  std::size_t short_call = std::numeric_limits<std::size_t>::max();
  std::size_t long_call = std::numeric_limits<std::size_t>::max();
};

// Ids take the form doc#n, which doc_id_of_chunk splits at the hash.
chunker::Chunk chunk(std::string doc, std::uint64_t n, std::string text) {
  chunker::Chunk c;
  c.id = doc + "#" + std::to_string(n);
  c.doc_id = std::move(doc);
  c.text = std::move(text);
  c.token_count = 5;
  return c;
}

// Only keys.md gets a title, so automatic queries are "Rotate keys" and then the other two ids.
// limits.md#1 and faq.md#2 share their text and score alike for any query.
loader::Corpus small_corpus() {
  loader::Corpus corpus;
  for (const char* id : {"keys.md", "limits.md", "faq.md"}) {
    loader::Document d;
    d.id = id;
    corpus.documents.push_back(d);
  }
  corpus.documents[0].title = "Rotate keys";
  corpus.chunks = {chunk("keys.md", 0, "rotate your api keys every month"),
                   chunk("limits.md", 1, "rate limits apply per account"),
                   chunk("faq.md", 2, "rate limits apply per account"),
                   chunk("faq.md", 3, "contact support for more help")};
  return corpus;
}

// Keeping the cache inside the test's temporary folder makes each test start cold; top_k 3 cuts
// every ranking to three chunks.
struct RetrievalRunTest : ::testing::Test {
  RetrievalRunTest() {
    config.cache_dir = dir / "cache";
    config.top_k = 3;
  }
  std::filesystem::path queries(const std::string& text) { return dir.write("q.txt", text); }

  testing::TempDir dir;
  config::Config config;
  loader::Corpus corpus = small_corpus();
  FakeEmbedder embedder;
};

TEST_F(RetrievalRunTest, RanksEveryQueryWithOneBatchOfQueryTexts) {
  auto path = queries("rate limits\nk\trotate api keys\tkeys.md\n");
  auto run = run_queries(corpus, embedder, path, config);
  ASSERT_TRUE(run) << run.error().describe();
  // Call 0 embedded the four chunks on the cold cache; call 1 holds both query texts in file
  // order.
  ASSERT_EQ(embedder.calls.size(), 2u);
  EXPECT_EQ(embedder.calls[1], (std::vector<std::string>{"rate limits", "rotate api keys"}));
  EXPECT_EQ(run->queries, (std::vector<QuerySpec>{{"q1", "rate limits", {}},
                                                  {"k", "rotate api keys", {"keys.md"}}}));
  ASSERT_EQ(run->results.size(), 2u);

  EmbeddedChunks embedded;
  for (const auto& c : corpus.chunks) {
    embedded.push_back({c.id, FakeEmbedder::vector_of(c.text)});
  }
  ChunkIndex index = chunk_index(corpus.chunks);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QuerySpec& q = run->queries[i];
    EXPECT_EQ(run->results[i].query_id, q.id);
    EXPECT_EQ(run->results[i].query_text, q.query);
    EXPECT_EQ(run->results[i].ranked,
              rank_chunks(embedded, index, q.query, FakeEmbedder::vector_of(q.query), 3));
  }
  // Equal chunks tie; the earlier chunk of the corpus ranks first on a cold cache.
  EXPECT_EQ(run->results[0].ranked[0].chunk_id, "limits.md#1");
  EXPECT_EQ(run->results[0].ranked[1].chunk_id, "faq.md#2");
  // Query k expects keys.md and finds it within the top 3; q1 expects nothing.
  EXPECT_EQ(count_expectation_failures(run->results, run->queries, config.top_k), 0u);

  // Warm cache: only the query texts reach the embedder, and the results do not change.
  auto again = run_queries(corpus, embedder, path, config);
  ASSERT_TRUE(again);
  // One more call, holding only the query texts, shows every chunk vector came from the cache.
  ASSERT_EQ(embedder.calls.size(), 3u);
  EXPECT_EQ(embedder.calls[2], embedder.calls[1]);
  EXPECT_EQ(again->results[1].ranked, run->results[1].ranked);
}

TEST_F(RetrievalRunTest, TiesFollowTheEmbeddedListOnAPartlyFilledCache) {
  // Same letters, same keywords: the two chunks score alike for any query.
  loader::Corpus later;
  later.chunks = {chunk("b.md", 1, "limits rate apply")};
  // This run caches b.md#1 alone, so the next run embeds only a.md#0 and lists it after the cached
  // entry.
  ASSERT_TRUE(run_queries(later, embedder, queries("zz\n"), config));
  loader::Corpus both;
  both.chunks = {chunk("a.md", 0, "rate limits apply"), chunk("b.md", 1, "limits rate apply")};
  auto run = run_queries(both, embedder, queries("zz\n"), config);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->results[0].ranked.size(), 2u);
  EXPECT_EQ(run->results[0].ranked[0].score, run->results[0].ranked[1].score);
  // The cached chunk comes first, ahead of the newly embedded one earlier in the corpus.
  EXPECT_EQ(run->results[0].ranked[0].chunk_id, "b.md#1");
  EXPECT_EQ(run->results[0].ranked[1].chunk_id, "a.md#0");
}

TEST_F(RetrievalRunTest, AutomaticQueriesWithoutAFile) {
  // The last batch holds the title of keys.md and then the ids of the two untitled documents.
  auto run = run_queries(corpus, embedder, std::nullopt, config);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->results.size(), 3u);
  EXPECT_EQ(embedder.calls.back(),
            (std::vector<std::string>{"Rotate keys", "limits.md", "faq.md"}));
  EXPECT_EQ(run->results[2].query_id, "auto_2");
}

TEST_F(RetrievalRunTest, MissingQueriesFileFailsAfterTheCacheIsSaved) {
  auto missing = dir / "absent.txt";
  auto run = run_queries(corpus, embedder, missing, config);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "reading queries file " + util::path_text(missing));
  // Only the chunk batch ran and embeddings.json exists, so the cache is saved before the queries
  // file is read.
  EXPECT_EQ(embedder.calls.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(config.cache_dir / "embeddings.json"));
}

TEST_F(RetrievalRunTest, EmptyQueriesFileAndEmptyCorpus) {
  auto run = run_queries(corpus, embedder, queries("# nothing\n"), config);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->results.empty());
  EXPECT_TRUE(run->queries.empty());
  ASSERT_EQ(embedder.calls.size(), 2u);
  // A file with no queries still sends one empty batch as call 1.
  EXPECT_TRUE(embedder.calls[1].empty());

  loader::Corpus empty;
  run = run_queries(empty, embedder, queries("a\n\nb\n"), config);
  ASSERT_TRUE(run);
  // The blank line is skipped, and with no chunks each of the two queries still gets a result with
  // an empty ranking.
  ASSERT_EQ(run->results.size(), 2u);
  EXPECT_TRUE(run->results[0].ranked.empty());
  EXPECT_TRUE(run->results[1].ranked.empty());
  // An empty text over an empty corpus gives no hits rather than an error.
  EXPECT_TRUE(explain_query(empty, embedder, "", config)->empty());
}

TEST_F(RetrievalRunTest, EmbedderErrorsAndBrokenReplies) {
  auto path = queries("one\ntwo\n");
  struct Case {
    const char* name;
    // Pointer to the field that picks the faulty call, so one loop covers every fault.
    std::size_t FakeEmbedder::*field;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"error on the query batch", &FakeEmbedder::failing_call, "fake embedder failed"},
      {"too few vectors", &FakeEmbedder::short_call, "embedder returned 1 vectors for 2 texts"},
      {"too many vectors", &FakeEmbedder::long_call, "embedder returned 3 vectors for 2 texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmbedder fake;
    fake.*c.field = 1;  // call 0 embeds the chunks (cold cache), call 1 the queries
    // A fresh cache per case keeps it cold, which the call numbering on the line above relies on.
    testing::TempDir cache;
    config.cache_dir = cache.path();
    auto run = run_queries(corpus, fake, path, config);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.message);
  }
  for (auto field : {&FakeEmbedder::short_call, &FakeEmbedder::long_call}) {
    FakeEmbedder fake;
    fake.*field = 1;
    testing::TempDir cache;
    config.cache_dir = cache.path();
    // explain_query sends its one text as a batch of one, so a short reply has 0 vectors and a
    // long one 2.
    auto hits = explain_query(corpus, fake, "rate", config);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().message(), field == &FakeEmbedder::short_call
                                          ? "embedder returned 0 vectors for 1 texts"
                                          : "embedder returned 2 vectors for 1 texts");
  }
}

TEST_F(RetrievalRunTest, ExplainRepeatsTheRanking) {
  auto hits = explain_query(corpus, embedder, "Rate limits", config);
  ASSERT_TRUE(hits) << hits.error().describe();
  ASSERT_EQ(embedder.calls.size(), 2u);
  EXPECT_EQ(embedder.calls[1], std::vector<std::string>{"Rate limits"});

  EmbeddedChunks embedded;
  for (const auto& c : corpus.chunks) {
    embedded.push_back({c.id, FakeEmbedder::vector_of(c.text)});
  }
  auto ranked = rank_chunks(embedded, chunk_index(corpus.chunks), "Rate limits",
                            FakeEmbedder::vector_of("Rate limits"), config.top_k);
  ASSERT_EQ(hits->size(), ranked.size());
  ASSERT_EQ(hits->size(), 3u);
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    SCOPED_TRACE(i);
    const ExplainedHit& hit = (*hits)[i];
    EXPECT_EQ(hit.rank, ranked[i].rank);
    EXPECT_EQ(hit.chunk_id, ranked[i].chunk_id);
    EXPECT_EQ(hit.score, ranked[i].score);
    // Each explanation carries the ranked score as its total and the id of the chunk it explains.
    EXPECT_EQ(hit.explanation.total_score, hit.score);
    EXPECT_EQ(hit.explanation.chunk_id, hit.chunk_id);
    EXPECT_EQ(hit.doc_id, chunker::doc_id_of_chunk(hit.chunk_id));
  }
  // The top hit is a "rate limits apply" chunk, and its phrase matches the capitalised query.
  EXPECT_TRUE((*hits)[0].explanation.phrase_match);
}

TEST_F(RetrievalRunTest, ExplainHitWithoutChunkOrVector) {
  ChunkIndex index = chunk_index(corpus.chunks);
  EmbeddingIndex no_vectors;
  const Vector q = {1, 0, 0};
  ExplainContext context{index, no_vectors, q, "rate limits"};
  // An id missing from the chunk index gives no hit.
  EXPECT_FALSE(explain_hit({"unknown#7", 0.5f, 1}, context));
  auto hit = explain_hit({"faq.md#2", 0.25f, 2}, context);
  ASSERT_TRUE(hit);
  // A known chunk with no vector gets similarity 0, while score and rank are copied from the
  // ranked entry, not recomputed.
  EXPECT_EQ(hit->explanation.similarity, 0.0f);
  EXPECT_EQ(hit->doc_id, "faq.md");
  EXPECT_EQ(hit->score, 0.25f);
  EXPECT_EQ(hit->rank, 2u);
}

// Through the real loader, chunker and hashing embedder.
TEST(RetrievalRunLoaderTest, YamlQueriesOverALoadedFolder) {
  testing::TempDir dir;
  dir.write("docs/keys.md", "# Rotating API keys\n\nRotate your API keys every ninety days.\n");
  dir.write("docs/limits.md", "# Rate limits\n\nRate limits apply per account and per minute.\n");
  dir.write("docs/notes.txt", "Support hours are nine to five.\n");
  auto queries = dir.write("queries.yaml",
                           "queries:\n"
                           "  - id: keys\n"
                           "    query: rotate api keys\n"
                           "    expect_docs: [keys.md]\n"
                           "  - id: limits\n"
                           "    query: rate limits\n"
                           "    expect_docs: [missing.md]\n");
  config::Config config;
  config.cache_dir = dir / "cache";
  auto corpus = loader::load_corpus(dir / "docs", config);
  ASSERT_TRUE(corpus) << corpus.error().describe();
  embeddings::NullEmbedder embedder;
  auto run = run_queries(*corpus, embedder, queries, config);
  ASSERT_TRUE(run) << run.error().describe();
  ASSERT_EQ(run->results.size(), 2u);
  ASSERT_FALSE(run->results[0].ranked.empty());
  EXPECT_EQ(chunker::doc_id_of_chunk(run->results[0].ranked[0].chunk_id), "keys.md");
  EXPECT_EQ(chunker::doc_id_of_chunk(run->results[1].ranked[0].chunk_id), "limits.md");
  // The default Config is used here, and the ranking length is checked against 5, capped by the
  // number of chunks.
  EXPECT_EQ(run->results[0].ranked.size(), std::min<std::size_t>(5, corpus->chunks.size()));
  // No chunk belongs to missing.md, so only the limits query fails.
  EXPECT_EQ(count_expectation_failures(run->results, run->queries, config.top_k), 1u);
}

// Ranks run 1, 2, ... in list order with every score 0.5, so only ids and ranks matter to the
// expectation tests.
RetrievalResult result_with(std::string id, const std::vector<std::string>& chunk_ids) {
  RetrievalResult r{std::move(id), "text", {}};
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    r.ranked.push_back({chunk_ids[i], 0.5f, i + 1});
  }
  return r;
}

TEST(RetrievalExpectationsTest, ResultOfQueryIsTheOneAtItsPosition) {
  const std::vector<RetrievalResult> results = {result_with("dup", {"a.md#0"}),
                                                result_with("dup", {"b.md#0"})};
  struct Case {
    const char* name;
    std::size_t position;
    std::string id;
    const RetrievalResult* expected;
  };
  const std::vector<Case> cases = {
      {"first of a repeated id", 0, "dup", &results[0]},
      {"second of a repeated id", 1, "dup", &results[1]},
      {"another id at the position", 0, "other", nullptr},
      {"past the last result", 2, "dup", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A result belongs to a query only at the query's position and with its id, so a repeated id
    // is resolved by position. A mismatched id or a position past the end gives nullptr.
    EXPECT_EQ(result_of_query(results, c.position, {c.id, "", {}}), c.expected);
  }
}

TEST(RetrievalExpectationsTest, CountFailures) {
  const RetrievalResult guide = result_with("q1", {"guide.md#0", "faq.md#3"});
  const RetrievalResult deep = result_with("deep", {"x.md#0", "y.md#1"});
  const std::vector<RetrievalResult> dups = {result_with("dup", {"a.md#1"}),
                                             result_with("dup", {"b.md#2"})};
  struct Case {
    const char* name;
    std::vector<RetrievalResult> results;
    std::vector<QuerySpec> queries;
    std::uint64_t top_k;
    std::uint64_t failures;
  };
  // A query fails when it lists documents and none owns a chunk ranked within top_k. The document
  // is the chunk id before its first hash, compared whole, so guide and guide.md#0 both miss
  // guide.md. A query with no expectations never fails, even without a result.
  const std::vector<Case> cases = {
      {"no expectations never fail",
       {guide, result_with("none", {})},
       {{"q1", "", {}}, {"none", "", {}}},
       5,
       0},
      {"either of two documents passes", {guide}, {{"q1", "", {"other.md", "faq.md"}}}, 5, 0},
      {"neither document", {guide}, {{"q1", "", {"other.md", "guide"}}}, 5, 1},
      {"doc id is the text before the first hash", {guide}, {{"q1", "", {"guide.md#0"}}}, 5, 1},
      {"each query of a repeated id passes on its own result",
       dups,
       {{"dup", "", {"a.md"}}, {"dup", "", {"b.md"}}},
       5,
       0},
      {"the second query of a repeated id fails on its own result",
       dups,
       {{"dup", "", {"a.md"}}, {"dup", "", {"a.md"}}},
       5,
       1},
      {"no result past the last one", {guide}, {{"q1", "", {}}, {"gone", "", {"a.md"}}}, 5, 1},
      {"the result at the position has another id",
       {result_with("other", {"a.md#0"})},
       {{"gone", "", {"a.md"}}},
       5,
       1},
      {"results of the ids at other positions are not the queries'",
       {guide, dups[0]},
       {{"dup", "", {"a.md"}}, {"q1", "", {"guide.md"}}},
       5,
       2},
      {"empty ranked list", {result_with("empty", {})}, {{"empty", "", {"a.md"}}}, 5, 1},
      {"rank beyond top_k", {deep}, {{"deep", "", {"y.md"}}}, 1, 1},
      {"rank within top_k", {deep}, {{"deep", "", {"y.md"}}}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_expectation_failures(c.results, c.queries, c.top_k), c.failures);
  }
  // With no results, a and c fail because they expect documents, while b does not.
  EXPECT_EQ(count_expectation_failures({}, {{"a", "", {"x"}}, {"b", "", {}}, {"c", "", {"y"}}}, 5),
            2u);
}

}  // namespace
}  // namespace kelvane::retrieval
