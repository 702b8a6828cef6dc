// The ranking index: order, cut, ranks and ties, held to the literal stable sort of the
// per-chunk scores.

#include "retrieval/ranking_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "reference/reference_path.h"
#include "retrieval/score.h"
#include "test_support.h"

namespace kelvane::retrieval {
namespace {

using embeddings::Vector;
using testing::make_chunk;

struct Fixture {
  std::vector<chunker::Chunk> chunks;
  EmbeddedChunks embedded;
  ChunkIndex index;
};

TEST(RetrievalRankTest, OrderCutAndRanks) {
  Fixture f;
  f.chunks = {make_chunk("a.md#0", "alpha"), make_chunk("b.md#1", "beta"),
              make_chunk("c.md#2", "gamma"), make_chunk("d.md#3", "gamma")};
  f.index = chunk_index(f.chunks);
  // Candidate order differs from corpus order: d before c, and an unknown id in between.
  f.embedded = {{"a.md#0", {1, 1}},
                {"d.md#3", {0, 1}},
                {"ghost#9", {1, 0}},
                {"c.md#2", {0, 1}},
                {"b.md#1", {1, 0}}};
  const Vector q = {1, 0};
  auto all = rank_chunks(f.embedded, f.index, "zz", q, 10);
  std::vector<RankedChunk> expected = {{"b.md#1", 1.0f, 1},
                                       {"a.md#0", cosine_similarity(q, {1, 1}), 2},
                                       {"d.md#3", 0.0f, 3},
                                       {"c.md#2", 0.0f, 4}};
  EXPECT_EQ(all, expected);
  auto top2 = rank_chunks(f.embedded, f.index, "zz", q, 2);
  expected.resize(2);
  EXPECT_EQ(top2, expected);
  EXPECT_TRUE(rank_chunks({}, f.index, "zz", q, 3).empty());
}

TEST(RetrievalRankTest, ZeroQueryVectorRanksByBoostsAndPenalty) {
  Fixture f;
  f.chunks = {make_chunk("a#0", "nothing here"), make_chunk("b#1", "rate limits", 2000),
              make_chunk("c#2", "rate limits apply"), make_chunk("d#3", "limits")};
  f.index = chunk_index(f.chunks);
  for (const auto& c : f.chunks) {
    f.embedded.push_back({c.id, {1, 2, 3}});
  }
  auto ranked = rank_chunks(f.embedded, f.index, "rate limits", {0, 0, 0}, 5);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0], (RankedChunk{"c#2", 0.15f + 0.08f, 1}));
  EXPECT_EQ(ranked[1], (RankedChunk{"d#3", 0.5f * 0.15f, 2}));
  EXPECT_EQ(ranked[2], (RankedChunk{"a#0", 0.0f, 3}));
  EXPECT_EQ(ranked[3], (RankedChunk{"b#1", (0.15f + 0.08f) - 0.3f, 4}));
}

// Many equal scores: the ranking must be the literal stable sort of the scored candidates.
TEST(RetrievalRankTest, MatchesStableSortOfCandidates) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> small(0, 2);
  Fixture f;
  for (int i = 0; i < 300; ++i) {
    std::string id = "doc" + std::to_string(i % 7) + "#" + std::to_string(i);
    f.chunks.push_back(make_chunk(id, i % 3 == 0 ? "rate limits" : "other text",
                                  700 + static_cast<std::uint64_t>(i) * 2));
    f.embedded.push_back({id, {static_cast<float>(small(gen)), static_cast<float>(small(gen))}});
  }
  std::shuffle(f.embedded.begin(), f.embedded.end(), gen);
  f.index = chunk_index(f.chunks);
  const Vector q = {1, 1};
  const std::vector<RankedChunk> reference =
      reference::rank_chunks(f.embedded, reference::chunk_index(f.chunks), "Rate limits", q, 300);
  ASSERT_EQ(reference.size(), 300u);
  for (std::uint64_t top_k : {1u, 5u, 64u, 300u, 1000u}) {
    SCOPED_TRACE(top_k);
    std::vector<RankedChunk> expected(
        reference.begin(),
        reference.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(top_k, 300)));
    EXPECT_EQ(rank_chunks(f.embedded, f.index, "Rate limits", q, top_k), expected);
  }
}

// Ranking many queries at once walks the vectors in tiles, queries in groups and the phrase test
// chunk by chunk, in several passes once the gathered candidates pass their bound; every query
// must still get what the literal path gives it alone. Long vectors
// make several tiles of a few hundred chunks; some query vectors are of another length; the
// texts are lower case, ASCII with capitals, and non-ASCII with and without words whose full
// lower-casing differs from the ASCII one.
TEST(RetrievalRankTest, ManyQueriesAtOnceMatchTheLiteralPath) {
  const std::vector<std::string> words = {"rate", "Limits", "ΟΔΟΣ", "İstanbul", "été",  "ab",
                                          "a",    "KEYS",   "x",    "straße",   "日本", "rates"};
  std::mt19937 gen(11);
  auto pick = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += (i > 0 ? " " : "") + words[gen() % words.size()];
    }
    return out;
  };
  constexpr std::size_t DIM = 1024;
  auto vector_of = [&](std::size_t dim) {
    Vector v(dim);
    for (float& x : v) {
      x = static_cast<float>(static_cast<int>(gen() % 2001) - 1000) / 997.0f;
    }
    return v;
  };
  Fixture f;
  for (int i = 0; i < 300; ++i) {
    std::string id = "d" + std::to_string(i % 11) + "#" + std::to_string(i);
    f.chunks.push_back(make_chunk(id, i % 5 == 0 ? "rate limits" : pick(1 + gen() % 30)));
    f.embedded.push_back({id, vector_of(DIM)});
  }
  f.index = chunk_index(f.chunks);
  std::vector<std::string> texts = {"", "a", "ab", "rate limits"};
  while (texts.size() < 300) {
    texts.push_back(pick(1 + gen() % 3));
  }
  std::vector<Vector> vectors;
  std::vector<RankingIndex::Query> queries;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    vectors.push_back(vector_of(i % 7 == 3 ? DIM / 2 : DIM));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    queries.push_back({texts[i], &vectors[i]});
  }
  const RankingIndex ranking(f.embedded, f.index);
  const auto literal_index = reference::chunk_index(f.chunks);
  const std::vector<std::vector<RankedChunk>> all = ranking.rank_all(queries, 7);
  ASSERT_EQ(all.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(all[i], reference::rank_chunks(f.embedded, literal_index, texts[i], vectors[i], 7));
  }
}

// Keywords that share their first eight bytes and their length (ticket ids, error codes) are
// told apart by all their bytes: each query finds exactly the chunks holding its own keyword,
// whether the chunk word ends at the text's end, before more text, or is longer by a byte.
TEST(RetrievalRankTest, KeywordsSharingTheirFirstEightBytesAreToldApart) {
  struct Case {
    const char* query;
    std::vector<std::string> holders;  // ids of the chunks holding the query's keyword
  };
  Fixture f;
  f.chunks = {make_chunk("a#0", "ticketid000123 opened"),
              make_chunk("b#1", "see ticketid000124"),
              make_chunk("c#2", "ticketid100123"),
              make_chunk("d#3", "ticketid0001234"),
              make_chunk("e#4", "err conn0042 and conn0043"),
              make_chunk("f#5", "TICKETID000124 again"),
              make_chunk("g#6", "ticketid00012")};
  f.index = chunk_index(f.chunks);
  for (const auto& c : f.chunks) {
    f.embedded.push_back({c.id, {1, 0}});
  }
  const Case cases[] = {
      {"ticketid000123", {"a#0"}},
      {"ticketid000124", {"b#1", "f#5"}},
      {"ticketid100123", {"c#2"}},
      {"ticketid0001234", {"d#3"}},
      {"ticketid00012", {"g#6"}},
      {"conn0042", {"e#4"}},
      {"conn0044", {}},
      {"ticketid000125", {}},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    texts.push_back(std::string("x ") + c.query);  // the phrase never matches
  }
  const Vector q = {0, 1};  // every similarity 0: only the keyword boost orders the chunks
  std::vector<RankingIndex::Query> queries;
  queries.reserve(texts.size());
  for (const auto& t : texts) {
    queries.push_back({t, &q});
  }
  const RankingIndex ranking(f.embedded, f.index);
  const auto all = ranking.rank_all(queries, f.chunks.size());
  const auto literal_index = reference::chunk_index(f.chunks);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    EXPECT_EQ(all[i],
              reference::rank_chunks(f.embedded, literal_index, texts[i], q, f.chunks.size()));
    std::vector<std::string> boosted;
    for (const auto& r : all[i]) {
      if (r.score > 0.0f) {
        boosted.push_back(r.chunk_id);
      }
    }
    EXPECT_EQ(boosted, cases[i].holders);
  }
}

TEST(RetrievalIndexTest, LaterEntriesWin) {
  std::vector<chunker::Chunk> chunks = {make_chunk("a#0", "first"), make_chunk("a#0", "second")};
  ChunkIndex index = chunk_index(chunks);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("a#0")->text, "second");
  EmbeddedChunks embedded = {{"a#0", {1}}, {"a#0", {2}}};
  EXPECT_EQ(*embedding_index(embedded).at("a#0"), Vector{2});
}

}  // namespace
}  // namespace kelvane::retrieval
