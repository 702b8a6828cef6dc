#pragma once
// Ranking the chunks for a query: the ranking index, built once per run from the chunks and their
// vectors and shared by every query, which gives exactly the results of scoring chunk by chunk
// and keeping the first top_k of a stable sort, highest score first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunker.h"
#include "embeddings/embedder.h"
#include "retrieval/embed_chunks.h"
#include "util/huge_pages.h"
#include "util/string_ids.h"

namespace kelvane::retrieval {

class WordLowering;

struct RankedChunk {
  std::string chunk_id;
  float score = 0.0f;
  std::uint64_t rank = 0;

  bool operator==(const RankedChunk&) const = default;
};

// Chunk id -> chunk (a repeated id: the later chunk wins). The chunks must outlive the index.
using ChunkIndex = std::unordered_map<std::string, const chunker::Chunk*>;
ChunkIndex chunk_index(const std::vector<chunker::Chunk>& chunks);
// Chunk id -> vector (a repeated id: the later entry wins). The list must outlive the index.
using EmbeddingIndex = std::unordered_map<std::string, const embeddings::Vector*>;
EmbeddingIndex embedding_index(const EmbeddedChunks& embedded);

// Everything ranking needs that depends on the chunks alone, built once per run and shared by
// every query: the candidates in candidate order, their vectors in one block (eight chunks
// interleaved, so the dot products of eight chunks run side by side, each in its own index
// order), a signature of the 4- and 8-byte substrings of each lower-cased text (to rule out
// phrase matches before any substring search), and the length penalties. Keyword postings
// (keyword -> candidates holding it) are built by rank_all for the keywords of its queries only.
// The texts are the chunks' own: no lower-cased copy is kept. Ranking with it gives exactly the
// results of scoring chunk by chunk. Points into the embedded list and the chunks, which must
// outlive it.
class RankingIndex {
 public:
  static constexpr std::size_t LANES = 8;       // chunks per block of interleaved vectors
  static constexpr std::size_t SHORT_GRAM = 4;  // bytes per substring, short signature
  static constexpr std::size_t LONG_GRAM = 8;   // bytes per substring, long signature
  static constexpr std::size_t SLOT_BITS = 11;
  static constexpr std::size_t GRAM_SLOTS = std::size_t{1} << SLOT_BITS;  // slots per signature
  static constexpr std::size_t GROUP = 64;  // chunks per signature word

  // How a chunk's text lower-cases: it already is lower case, its ASCII lower-casing is its
  // lower-casing, or that with patches (non-ASCII words the full mapping changes otherwise).
  enum class Casing : unsigned char { Lower, AsciiUpper, Unicode };

  RankingIndex(const EmbeddedChunks& embedded, const ChunkIndex& index);
  // Built once per run and shared by every query; never copied.
  RankingIndex(const RankingIndex&) = delete;
  RankingIndex& operator=(const RankingIndex&) = delete;
  std::size_t size() const { return m_ids.size(); }
  struct Query {
    std::string_view text;
    const embeddings::Vector* vector = nullptr;
  };
  // For each query, the best top_k candidates, ties in candidate order, ranks from 1.
  std::vector<std::vector<RankedChunk>> rank_all(const std::vector<Query>& queries,
                                                 std::uint64_t top_k) const;
  // rank_all of the one query.
  std::vector<RankedChunk> rank(std::string_view query, const embeddings::Vector& query_vector,
                                std::uint64_t top_k) const;

 private:
  // The large arrays, built once, are backed by huge pages where the system has them.
  template <typename T>
  using Array = std::vector<T, util::HugePageAllocator<T>>;
  struct QueryState;
  struct Postings;
  void add_texts(const std::vector<const chunker::Chunk*>& chunks);
  void add_vectors();
  void similarities(const QueryState* group, std::size_t count, std::vector<float>* out) const;
  void similarities_one_by_one(const QueryState& q, std::vector<float>& out) const;
  void add_signature(std::size_t c, std::string_view lowered);
  void add_patches(std::size_t c, WordLowering& lowering);
  // The lower-cased text of candidate c, written into `buffer`.
  std::string_view lowered_text(std::size_t c, std::string& buffer) const;
  QueryState prepare(const Query& query, Postings& postings) const;
  void add_postings(Postings& postings) const;
  void phrase_candidates(const QueryState& q, const Postings& postings,
                         std::vector<std::uint32_t>& inner_count,
                         std::vector<std::uint32_t>& out) const;
  void phrase_matches(const QueryState* batch, std::size_t count, const Postings& postings,
                      std::vector<std::uint64_t>& matches) const;
  void scores(const QueryState& q, const Postings& postings, const std::uint64_t* phrase_row,
              std::vector<std::uint32_t>& overlap, std::vector<float>& out) const;

  std::vector<const std::string*> m_ids;
  std::vector<const embeddings::Vector*> m_vectors;
  std::vector<float> m_penalty;
  std::vector<float> m_norm_sq;    // sum of squares over the whole vector, in index order
  std::vector<float> m_norm_root;  // its square root
  // Per candidate, the chunk's text and how it lower-cases: the phrase search lower-cases the
  // few texts it looks into, into a reused buffer.
  std::vector<std::string_view> m_text;
  std::vector<Casing> m_casing;
  // A word of a text at [start, start + length) whose lower-casing is m_patch_text[at, at + size).
  struct Patch {
    std::size_t start;
    std::size_t length;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Patch> m_patches;            // per candidate in order, each text's words in order
  std::vector<std::size_t> m_patch_start;  // size() + 1 offsets into m_patches
  std::string m_patch_text;
  // [group][slot]: bit l of a word is set when chunk group * GROUP + l has a substring of
  // SHORT_GRAM (LONG_GRAM) bytes hashed to the slot. A query substring whose slot bit is clear
  // in either signature is not in that chunk.
  Array<std::uint64_t> m_short_signature;
  Array<std::uint64_t> m_long_signature;
  std::size_t m_dim = 0;        // the common vector length; 0 when lengths differ
  Array<float> m_block;         // [block][component][lane], padded with zero chunks
  bool m_block_finite = false;  // no component of the block is infinite or NaN
};

// The best top_k of the embedded chunks found in the index, ties in candidate order, ranks
// from 1: what RankingIndex::rank gives, each chunk scored once without building the index.
std::vector<RankedChunk> rank_chunks(const EmbeddedChunks& embedded, const ChunkIndex& index,
                                     std::string_view query, const embeddings::Vector& query_vector,
                                     std::uint64_t top_k);

}  // namespace kelvane::retrieval
