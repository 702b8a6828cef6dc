// Differential test: the engine's ranking and explain paths against the literal reference path,
// on generated corpora and queries. Ranked lists, scores and breakdowns must agree bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "config.h"
#include "loader/corpus.h"
#include "reference/reference_path.h"
#include "retrieval/ranking_index.h"
#include "retrieval/run.h"
#include "test_support.h"

namespace kelvane {
namespace {

using retrieval::ExplainedHit;
using retrieval::RankedChunk;
using retrieval::ScoreBreakdown;
using retrieval::SimulationRun;

// A small deterministic generator (SplitMix64), independent of the standard library's
// distributions so every platform draws the same corpus.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t m_state;
};

// Words with ASCII and non-ASCII letters, digits, case, punctuation and expanding lower-case
// mappings (İ, ẞ), words inside longer words (rate, xrate, rates) and one long non-ASCII word, so
// that lower-casing, keyword cutting and the phrase test all matter.
const std::vector<std::string> WORDS = {
    "rate", "limits", "Rate", "LIMITS", "token-limit", "ipv6", "a", "x", "keys", "rotate", "API",
    "été", "ÉTÉ", "Σίσυφος", "ΟΔΟΣ", "İstanbul", "straße", "STRASSE", "日本語", "naïve", "résumé",
    "v2.1", "e-mail", "co-op", "the", "of", "and", "retry", "back-off", "cache", "vector", "chunk",
    "ab", "b", "zz", "Zz", "quota?", "(beta)", "ﬁle", "ǅungla", "rates", "xrate", "limitless",
    // Longer than the words whose lower-casing is remembered, with a final sigma inside.
    "ΟΔΟΣ-ΣΊΣΥΦΟΣ-İSTANBUL-STRASSE-ΟΔΟΣ-ΣΊΣΥΦΟΣ-İSTANBUL-ÉTÉ"};

// Words that run keywords together or into non-ASCII letters, so that a keyword of a query cut
// from them is the head, tail or inside of a longer chunk word, which the chunk does not hold as
// a keyword of its own.
const std::vector<std::string> JOINED_WORDS = {
    "ratelimit",       "RateLimit",  "ratelimits",  "limitrate",     "limit",     "exceeded",
    "Exceeded",        "rate-limit", "rate_limit",  "xlimitx",       "ab",        "a",
    "ÉTÉlimit",        "limitÉTÉ",   "straßelimit", "İlimit",        "ΟΔΟΣlimit", "naïveté",
    "limit日本語rate", "ǅlimit",     "v2limit",     "limit.exceeded"};

std::string random_words(Rng& rng, std::size_t n, const std::vector<std::string>& words = WORDS) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      // Mostly spaces, sometimes a no-break space or two spaces: the tokeniser splits at both.
      std::size_t r = rng.below(20);
      out += r == 0 ? "\u00a0" : (r == 1 ? "  " : " ");
    }
    out += words[rng.below(words.size())];
  }
  return out;
}

// A corpus of `docs` documents; some repeat an earlier body so that equal scores tie.
void write_corpus(const testing::TempDir& dir, Rng& rng, std::size_t docs,
                  const std::vector<std::string>& words = WORDS) {
  std::vector<std::string> bodies;
  for (std::size_t d = 0; d < docs; ++d) {
    std::string body;
    if (!bodies.empty() && rng.below(5) == 0) {
      body = bodies[rng.below(bodies.size())];
    } else {
      std::size_t sections = 1 + rng.below(3);
      for (std::size_t s = 0; s < sections; ++s) {
        body += "# " + random_words(rng, 1 + rng.below(3), words) + "\n\n";
        std::size_t paragraphs = 1 + rng.below(3);
        for (std::size_t p = 0; p < paragraphs; ++p) {
          // Now and then a paragraph long enough to reach the length penalty.
          std::size_t count = rng.below(10) == 0 ? 790 + rng.below(300) : 5 + rng.below(60);
          body += random_words(rng, count, words) + ".\n\n";
        }
      }
      bodies.push_back(body);
    }
    dir.write("docs/d" + std::to_string(d) + ".md", "---\ntitle: t\n---\n" + body);
  }
}

std::filesystem::path write_queries(const testing::TempDir& dir, Rng& rng, std::size_t n) {
  std::string text = "qe\t\td0.md\nqs\t \t\nqu\tÉTÉ Σίσυφος\t\nqd\trate  limits\t\nq1\ta x b\t\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += "g" + std::to_string(i) + "\t" + random_words(rng, 1 + rng.below(4)) + "\td" +
            std::to_string(rng.below(10)) + ".md\n";
  }
  return dir.write("queries.txt", text);
}

// Vectors of varying length and sign, some all zero, one with a huge component: every branch
// of the cosine (common prefix, zero norms, overflow to a non-finite result) is taken.
class MixedEmbedder final : public embeddings::Embedder {
 public:
  Result<std::vector<embeddings::Vector>> embed_batch(
      const std::vector<std::string_view>& texts) override {
    std::vector<embeddings::Vector> out;
    for (std::string_view text : texts) {
      Rng rng(std::hash<std::string_view>{}(text));
      std::size_t len = rng.below(12);
      embeddings::Vector v(len, 0.0f);
      if (rng.below(6) != 0) {
        for (float& x : v) {
          x = static_cast<float>(static_cast<std::int64_t>(rng.below(2001)) - 1000) / 300.0f;
        }
      }
      if (len > 0 && rng.below(15) == 0) {
        v[0] = 3.0e38f;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
  std::uint64_t dim() const override { return 7; }
};

void expect_same_breakdown(const ScoreBreakdown& a, const ScoreBreakdown& b) {
  EXPECT_EQ(a.chunk_id, b.chunk_id);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.similarity), std::bit_cast<std::uint32_t>(b.similarity));
  EXPECT_EQ(a.keyword_overlap, b.keyword_overlap);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.keyword_overlap_norm),
            std::bit_cast<std::uint32_t>(b.keyword_overlap_norm));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.keyword_boost),
            std::bit_cast<std::uint32_t>(b.keyword_boost));
  EXPECT_EQ(a.phrase_match, b.phrase_match);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.phrase_boost),
            std::bit_cast<std::uint32_t>(b.phrase_boost));
  EXPECT_EQ(a.token_count, b.token_count);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.metadata_boost),
            std::bit_cast<std::uint32_t>(b.metadata_boost));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.length_penalty),
            std::bit_cast<std::uint32_t>(b.length_penalty));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.total_score),
            std::bit_cast<std::uint32_t>(b.total_score));
}

void expect_same_ranked(const std::vector<RankedChunk>& a, const std::vector<RankedChunk>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].chunk_id, b[i].chunk_id);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].score), std::bit_cast<std::uint32_t>(b[i].score));
    EXPECT_EQ(a[i].rank, b[i].rank);
    if (::testing::Test::HasFailure()) {
      return;  // the first difference tells enough
    }
  }
}

void expect_same_run(const SimulationRun& fast, const SimulationRun& literal) {
  ASSERT_EQ(fast.results.size(), literal.results.size());
  EXPECT_EQ(fast.queries, literal.queries);
  for (std::size_t q = 0; q < fast.results.size(); ++q) {
    SCOPED_TRACE(fast.results[q].query_id);
    EXPECT_EQ(fast.results[q].query_id, literal.results[q].query_id);
    EXPECT_EQ(fast.results[q].query_text, literal.results[q].query_text);
    expect_same_ranked(fast.results[q].ranked, literal.results[q].ranked);
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

void expect_same_hits(const std::vector<ExplainedHit>& fast,
                      const std::vector<ExplainedHit>& literal) {
  ASSERT_EQ(fast.size(), literal.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].rank, literal[i].rank);
    EXPECT_EQ(fast[i].chunk_id, literal[i].chunk_id);
    EXPECT_EQ(fast[i].doc_id, literal[i].doc_id);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fast[i].score),
              std::bit_cast<std::uint32_t>(literal[i].score));
    expect_same_breakdown(fast[i].explanation, literal[i].explanation);
  }
}

void copy_cache(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  if (std::filesystem::exists(from)) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  }
}

enum class CacheState { Cold, Warm, Partial };

struct Case {
  const char* name;
  std::uint64_t seed;
  std::size_t docs;
  std::uint64_t chunk_size;
  std::uint64_t top_k;
  bool mixed_vectors;
  CacheState cache;
};

TEST(ReferencePathTest, FastPathMatchesTheLiteralPathBitForBit) {
  const Case cases[] = {
      {"null embedder, cold cache", 1, 16, 60, 5, false, CacheState::Cold},
      {"null embedder, warm cache, top_k beyond the chunk count", 2, 8, 40, 500, false,
       CacheState::Warm},
      {"null embedder, partly filled cache", 3, 14, 50, 8, false, CacheState::Partial},
      {"mixed vectors, cold cache", 4, 14, 30, 6, true, CacheState::Cold},
      {"mixed vectors, partly filled cache, top_k 1", 5, 12, 80, 1, true, CacheState::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Rng rng(c.seed);
    write_corpus(dir, rng, c.docs);
    auto queries = write_queries(dir, rng, 25);
    config::Config config;
    config.chunk_size = c.chunk_size;
    config.chunk_overlap = c.chunk_size / 5;
    config.top_k = c.top_k;
    config.cache_dir = dir / "cache";
    auto corpus = loader::load_corpus(dir / "docs", config);
    ASSERT_TRUE(corpus) << corpus.error().message();
    embeddings::NullEmbedder null_embedder;
    MixedEmbedder mixed_embedder;
    embeddings::Embedder& embedder =
        c.mixed_vectors ? static_cast<embeddings::Embedder&>(mixed_embedder) : null_embedder;
    if (c.cache != CacheState::Cold) {
      // Fill the cache with every chunk, or with the chunks of every other document only.
      loader::Corpus part = *corpus;
      if (c.cache == CacheState::Partial) {
        std::erase_if(part.chunks, [](const chunker::Chunk& ch) { return ch.id.size() % 2 == 0; });
      }
      ASSERT_TRUE(retrieval::embed_chunks_cached(part.chunks, embedder, config));
    }
    // Both paths start from the same cache file.
    copy_cache(config.cache_dir, dir / "cache-literal");
    config::Config literal_config = config;
    literal_config.cache_dir = dir / "cache-literal";

    auto fast = retrieval::run_queries(*corpus, embedder, queries, config);
    auto literal = reference::run_queries(*corpus, embedder, queries, literal_config);
    ASSERT_TRUE(fast && literal);
    ASSERT_FALSE(fast->results.empty());
    expect_same_run(*fast, *literal);

    for (const char* query :
         {"", "rate limits", "Rate LIMITS", "ÉTÉ été", "zz ab", "ﬁle", "οδος", "i̇stanbul"}) {
      SCOPED_TRACE(query);
      copy_cache(config.cache_dir, literal_config.cache_dir);
      auto fast_hits = retrieval::explain_query(*corpus, embedder, query, config);
      auto literal_hits = reference::explain_query(*corpus, embedder, query, literal_config);
      ASSERT_TRUE(fast_hits && literal_hits);
      expect_same_hits(*fast_hits, *literal_hits);
    }
  }
}

// A piece of the text between two character boundaries, within one line: it mostly starts and
// ends inside words, so its first keyword is the tail of a chunk word, its last one a head, and
// a short piece lies inside one word. Now and then its ASCII letters are made capitals.
std::string cut_piece(Rng& rng, std::string_view text) {
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      boundaries.push_back(i);
    }
  }
  const std::size_t first = rng.below(boundaries.size());
  const std::size_t last = std::min(boundaries.size() - 1, first + 1 + rng.below(24));
  std::string piece(text.substr(boundaries[first], boundaries[last] - boundaries[first]));
  piece = piece.substr(0, piece.find('\n'));
  if (rng.below(4) == 0) {
    for (char& ch : piece) {
      ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
  }
  return piece;
}

// Queries cut out of the chunk texts: most of them match some chunk as a phrase that begins or
// ends inside one of its words, whose pieces the chunk does not hold as keywords.
TEST(ReferencePathTest, QueriesCutFromChunkTextsMatchTheLiteralPath) {
  struct CutCase {
    const char* name;
    std::uint64_t seed;
    const std::vector<std::string>* words;
    std::uint64_t chunk_size;
  };
  const CutCase cases[] = {
      {"the shared vocabulary", 6, &WORDS, 40},
      {"joined words", 7, &JOINED_WORDS, 30},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Rng rng(c.seed);
    write_corpus(dir, rng, 8, *c.words);
    config::Config config;
    config.chunk_size = c.chunk_size;
    config.chunk_overlap = c.chunk_size / 5;
    config.top_k = 100000;  // every chunk, so that every score is compared
    config.cache_dir = dir / "cache";
    config::Config literal_config = config;
    literal_config.cache_dir = dir / "cache-literal";
    auto corpus = loader::load_corpus(dir / "docs", config);
    ASSERT_TRUE(corpus) << corpus.error().message();
    ASSERT_FALSE(corpus->chunks.empty());
    std::vector<std::string> pieces;
    std::string lines;
    for (std::size_t i = 0; i < 60; ++i) {
      pieces.push_back(cut_piece(rng, corpus->chunks[rng.below(corpus->chunks.size())].text));
      lines += "c" + std::to_string(i) + "\t" + pieces.back() + "\t\n";
    }
    auto queries = dir.write("queries.txt", lines);
    embeddings::NullEmbedder embedder;
    auto fast = retrieval::run_queries(*corpus, embedder, queries, config);
    auto literal = reference::run_queries(*corpus, embedder, queries, literal_config);
    ASSERT_TRUE(fast && literal);
    expect_same_run(*fast, *literal);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(pieces[i]);
      auto fast_hits = retrieval::explain_query(*corpus, embedder, pieces[i], config);
      auto literal_hits = reference::explain_query(*corpus, embedder, pieces[i], literal_config);
      ASSERT_TRUE(fast_hits && literal_hits);
      expect_same_hits(*fast_hits, *literal_hits);
    }
  }
}

// Queries whose words are pieces of chunk words, against chunks that hold them only inside longer
// words, ranked all at once by the index and one at a time.
TEST(ReferencePathTest, QueryWordsInsideChunkWordsMatchTheLiteralPath) {
  const std::vector<std::string> texts = {"ratelimit exceeded",
                                          "RateLimit EXCEEDED",
                                          "ratelimitexceeded",
                                          "xlimit exceededx",
                                          "limit exceeded",
                                          "ÉTÉlimit exceeded",
                                          "limitÉTÉ",
                                          "İlimit ΟΔΟΣlimit",
                                          "naïveté limits",
                                          "rate_limit",
                                          "limit",
                                          "the ratelimit"};
  const std::vector<std::string> queries = {
      "limit exceeded", "LIMIT EXCEEDED", "limit",       "imit",          "ratelimit exceed",
      "telimit excee",  "it exc",         "limit ex",    "exceed",        "élimit exceeded",
      "TÉlimit",        "mité",           "i̇limit οδος", "lIMIT ΟΔΟΣLIM", "ve limit",
      "veté limits",    "te_lim",         "e ratelimit", "ratelimit"};
  std::vector<chunker::Chunk> chunks;
  retrieval::EmbeddedChunks embedded;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunks.push_back(testing::make_chunk("d.md#" + std::to_string(i), texts[i], 2));
    embedded.push_back({chunks.back().id, embeddings::hash_embedding(texts[i], 64)});
  }
  const auto index = retrieval::chunk_index(chunks);
  const auto literal_index = reference::chunk_index(chunks);
  const retrieval::RankingIndex ranking(embedded, index);
  std::vector<embeddings::Vector> vectors;
  vectors.reserve(queries.size());
  for (const std::string& query : queries) {
    vectors.push_back(embeddings::hash_embedding(query, 64));
  }
  std::vector<retrieval::RankingIndex::Query> all;
  all.reserve(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    all.push_back({queries[q], &vectors[q]});
  }
  const auto ranked_all = ranking.rank_all(all, texts.size());
  ASSERT_EQ(ranked_all.size(), queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    SCOPED_TRACE(queries[q]);
    const auto literal =
        reference::rank_chunks(embedded, literal_index, queries[q], vectors[q], texts.size());
    expect_same_ranked(ranked_all[q], literal);
    expect_same_ranked(
        retrieval::rank_chunks(embedded, index, queries[q], vectors[q], texts.size()), literal);
  }
}

// Vectors of one length whose queries have few non-zero components (zeros of both signs in the
// rest), against chunk vectors that are all finite or hold an infinity or a NaN, whose products
// with a zero are not zeros.
TEST(ReferencePathTest, SparseQueryVectorsMatchTheLiteralPath) {
  const float inf = std::numeric_limits<float>::infinity();
  struct SparseCase {
    const char* name;
    float odd_component;  // placed in one chunk vector; 0 leaves every vector finite
  };
  const SparseCase cases[] = {
      {"finite vectors", 0.0f}, {"a chunk with an infinity", inf}, {"a chunk with a NaN", NAN}};
  constexpr std::size_t DIM = 16;
  for (const SparseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng(12);
    std::vector<chunker::Chunk> chunks;
    retrieval::EmbeddedChunks embedded;
    for (std::size_t i = 0; i < 40; ++i) {
      chunks.push_back(testing::make_chunk("d.md#" + std::to_string(i), random_words(rng, 6), 6));
      embeddings::Vector v(DIM);
      for (float& x : v) {
        x = rng.below(3) == 0
                ? 0.0f
                : static_cast<float>(static_cast<std::int64_t>(rng.below(2001)) - 1000) / 7.0f;
      }
      embedded.push_back({chunks.back().id, std::move(v)});
    }
    if (c.odd_component != 0.0f) {
      embedded[17].second[3] = c.odd_component;
    }
    std::vector<std::string> texts;
    std::vector<embeddings::Vector> vectors;
    for (std::size_t q = 0; q < 30; ++q) {
      texts.push_back(random_words(rng, 1 + rng.below(3)));
      embeddings::Vector v(DIM, 0.0f);
      for (float& x : v) {
        x = rng.below(2) == 0 ? 0.0f : -0.0f;
      }
      for (std::size_t k = 0, nonzero = rng.below(5); k < nonzero; ++k) {
        v[rng.below(DIM)] = static_cast<float>(static_cast<std::int64_t>(rng.below(21)) - 10);
      }
      vectors.push_back(std::move(v));
    }
    const auto index = retrieval::chunk_index(chunks);
    const auto literal_index = reference::chunk_index(chunks);
    const retrieval::RankingIndex ranking(embedded, index);
    std::vector<retrieval::RankingIndex::Query> all;
    for (std::size_t q = 0; q < texts.size(); ++q) {
      all.push_back({texts[q], &vectors[q]});
    }
    const auto ranked_all = ranking.rank_all(all, chunks.size());
    for (std::size_t q = 0; q < texts.size(); ++q) {
      SCOPED_TRACE(q);
      expect_same_ranked(ranked_all[q], reference::rank_chunks(embedded, literal_index, texts[q],
                                                               vectors[q], chunks.size()));
    }
  }
}

// Equal texts give equal scores: the tie must keep candidate order on every path.
TEST(ReferencePathTest, TiesKeepCandidateOrder) {
  std::vector<chunker::Chunk> chunks;
  retrieval::EmbeddedChunks embedded;
  for (int i = 0; i < 30; ++i) {
    chunker::Chunk ch;
    ch.id = "d.md#" + std::to_string(i);
    ch.doc_id = "d.md";
    ch.text = i % 3 == 0 ? "rate limits apply" : "other words here";
    ch.token_count = 3;
    chunks.push_back(ch);
    embedded.push_back({ch.id, embeddings::hash_embedding(ch.text, 64)});
  }
  auto index = retrieval::chunk_index(chunks);
  auto literal_index = reference::chunk_index(chunks);
  for (std::uint64_t top_k : {1u, 4u, 11u, 30u, 100u}) {
    SCOPED_TRACE(top_k);
    for (const char* query : {"rate limits", "", "nothing"}) {
      auto qv = embeddings::hash_embedding(query, 64);
      expect_same_ranked(retrieval::rank_chunks(embedded, index, query, qv, top_k),
                         reference::rank_chunks(embedded, literal_index, query, qv, top_k));
    }
  }
}

}  // namespace
}  // namespace kelvane
