// The ranking index: everything about the chunks that ranking needs, computed once per run, so
// that each query costs a pass over flat arrays instead of lower-casing and re-cutting every
// chunk text. Every score is computed with the same 32-bit operations in the same order as
// score_chunk and cosine_similarity, so the results are identical to ranking chunk by chunk.

#include "retrieval/ranking_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "retrieval/kernels.h"
#include "retrieval/score.h"
#include "retrieval/top_k.h"
#include "util/text.h"

namespace kelvane::retrieval {
static_assert(RankingIndex::LANES == kernels::LANES);

namespace {

// The signature slot of the Gram (at most 8) bytes at `p`.
template <std::size_t Gram>
std::size_t gram_slot(const char* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, Gram);
  return static_cast<std::size_t>((x * 0x9e3779b97f4a7c15ULL) >> (64 - RankingIndex::SLOT_BITS));
}

// Marks the chunk's bit in the slot of every `gram`-byte substring of the text.
template <std::size_t Gram>
void mark_grams(std::uint64_t* group, std::uint64_t bit, std::string_view text) {
  for (std::size_t j = 0; j + Gram <= text.size(); ++j) {
    group[gram_slot<Gram>(text.data() + j)] |= bit;
  }
}

// The distinct slots of the Gram-byte substrings of the text, ascending.
template <std::size_t Gram>
std::vector<std::size_t> gram_slots(std::string_view text) {
  std::vector<std::size_t> slots;
  for (std::size_t j = 0; j + Gram <= text.size(); ++j) {
    slots.push_back(gram_slot<Gram>(text.data() + j));
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// How a text lower-cases: an ASCII text byte by byte (only A-Z change), any other through
// util::to_lower.
using Casing = RankingIndex::Casing;

Casing casing_of(std::string_view text) {
  unsigned char high = 0;
  bool upper = false;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    high |= b;
    upper = upper || (b >= 'A' && b <= 'Z');
  }
  if ((high & 0x80) != 0) {
    return Casing::Unicode;
  }
  return upper ? Casing::AsciiUpper : Casing::Lower;
}

char ascii_lower_char(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The distinct keyword runs of the lowered text that neither start it nor end it.
std::unordered_set<std::string_view> inner_keywords(std::string_view lowered) {
  std::unordered_set<std::string_view> inner;
  for_each_keyword(lowered, [&](std::string_view word) {
    const auto start = static_cast<std::size_t>(word.data() - lowered.data());
    if (start > 0 && start + word.size() < lowered.size()) {
      inner.insert(word);
    }
  });
  return inner;
}

// Of the chunks of one signature group whose bits are set in `maybe`, those whose signature has
// every one of the slots.
std::uint64_t group_candidates(const std::uint64_t* group, const std::vector<std::size_t>& slots,
                               std::uint64_t maybe) {
  for (std::size_t slot : slots) {
    maybe &= group[slot];
    if (maybe == 0) {
      break;
    }
  }
  return maybe;
}

}  // namespace

// The full lower-casing of the non-ASCII words of a corpus, each distinct word worked out once:
// a corpus repeats its words, and the full mapping costs far more than a lookup. Words longer
// than MAX_WORD (a line of text with no ASCII space, say) are mapped each time they come, which
// bounds what is kept to the distinct short words.
class WordLowering {
 public:
  // Appends the word's full lower-casing.
  void append(std::string& out, std::string_view word) {
    if (word.size() > MAX_WORD) {
      util::append_word_lower(out, word);
      return;
    }
    bool added = false;
    const std::uint32_t id = m_ids.intern(word, added);
    if (added) {
      m_lowered.emplace_back();
      util::append_word_lower(m_lowered.back(), word);
    }
    out += m_lowered[id];
  }
  // The lower-cased text, as util::to_lower gives it.
  void lower(std::string_view text, std::string& out) {
    out.clear();
    util::append_lowered(out, text,
                         [&](std::string& to, std::string_view word) { append(to, word); });
  }

 private:
  static constexpr std::size_t MAX_WORD = 64;
  util::StringIds m_ids;
  std::vector<std::string> m_lowered;  // by id
};

struct RankingIndex::QueryState {
  const embeddings::Vector* vector = nullptr;
  float norm_sq = 0.0f;
  // The components of the vector that are not zero, ascending, and their values.
  std::vector<std::size_t> components;
  std::vector<float> values;
  std::string lowered;
  // Distinct signature slots of the lowered text's 4-byte and 8-byte substrings; both empty
  // when the query is shorter than 4 bytes.
  std::vector<std::size_t> short_slots;
  std::vector<std::size_t> long_slots;
  std::size_t keywords = 0;  // distinct keywords of the query
  // The ids of its distinct keywords among the keywords of all queries, each with whether it is
  // an inner keyword: a keyword run of the query with a byte of the query on both sides. A chunk
  // holding the query holds those bytes around it too, so it has each inner keyword among its
  // own keywords.
  std::vector<std::pair<std::uint32_t, bool>> found;
  std::size_t inner_keywords = 0;  // distinct inner keywords of the query
  bool inner_missing = false;      // one of them is in no chunk: no chunk matches
};

// The keywords of a set of queries, and for each the candidates holding it (ascending), found
// in one pass over the chunk texts. Nearly every word of a chunk is looked up, so the lookup is a
// small open-addressing table keyed by the string ids' hash of the whole word, which compares
// the word's bytes only when hash and length agree (and for words of up to eight bytes not even
// then). Keywords that share a long prefix (ticket ids, error codes) spread over the table like
// any others.
struct RankingIndex::Postings {
  util::StringIds ids;
  std::vector<std::string> words;     // by id
  std::vector<std::uint32_t> start;   // per keyword id, into chunks (+1 at end)
  std::vector<std::uint32_t> chunks;  // candidate positions, ascending per keyword

  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t size = 0;
    std::uint32_t id_plus_one = 0;  // 0 marks an empty slot
  };
  std::vector<Slot> slots;  // a power of two in size, at most a quarter full

  std::size_t slot_of(std::uint64_t hash) const {
    return static_cast<std::size_t>(hash) & (slots.size() - 1);
  }
  void build_table() {
    std::size_t size = 16;
    while (size < 4 * words.size()) {
      size *= 2;
    }
    slots.assign(size, Slot{});
    for (std::size_t id = 0; id < words.size(); ++id) {
      const std::string& w = words[id];
      const std::uint64_t hash = util::StringIds::hash_of(w);
      std::size_t at = slot_of(hash);
      while (slots[at].id_plus_one != 0) {
        at = (at + 1) & (slots.size() - 1);
      }
      slots[at] = Slot{hash, w.size(), static_cast<std::uint32_t>(id + 1)};
    }
  }
  // The id of the word at [at, at + size) of the text plus one, or 0 when it is no keyword.
  std::uint32_t find_plus_one(std::string_view text, std::size_t at, std::size_t size) const {
    const char* p = text.data() + at;
    const std::uint64_t hash = util::StringIds::hash_of(p, size, text.size() - at);
    for (std::size_t k = slot_of(hash);; k = (k + 1) & (slots.size() - 1)) {
      const Slot& slot = slots[k];
      if (slot.id_plus_one == 0) {
        return 0;
      }
      if (slot.hash == hash && slot.size == size &&
          (size <= 8 || std::memcmp(words[slot.id_plus_one - 1].data(), p, size) == 0)) {
        return slot.id_plus_one;
      }
    }
  }
  bool empty(std::uint32_t id) const { return start[id] == start[id + 1]; }
};

RankingIndex::RankingIndex(const EmbeddedChunks& embedded, const ChunkIndex& index) {
  std::vector<const chunker::Chunk*> chunks;
  chunks.reserve(embedded.size());
  m_ids.reserve(embedded.size());
  m_vectors.reserve(embedded.size());
  for (const auto& [id, vector] : embedded) {
    auto it = index.find(id);
    if (it != index.end()) {
      m_ids.push_back(&id);
      m_vectors.push_back(&vector);
      chunks.push_back(it->second);
    }
  }
  add_texts(chunks);
  add_vectors();
}

// One pass over the texts: each is lower-cased once, into a reused buffer unless it already is
// lower case, and its substring signature and keyword ids are taken from that. No lowered copy
// is kept: the texts a query's phrase must be searched in are lower-cased again then, cheaply,
// from the text and its patches.
void RankingIndex::add_texts(const std::vector<const chunker::Chunk*>& chunks) {
  const std::size_t n = chunks.size();
  m_text.reserve(n);
  m_casing.reserve(n);
  m_patch_start.reserve(n + 1);
  m_patch_start.push_back(0);
  m_penalty.reserve(n);
  m_short_signature.assign((n + GROUP - 1) / GROUP * GRAM_SLOTS, 0);
  m_long_signature.assign(m_short_signature.size(), 0);
  WordLowering lowering;
  std::string scratch;
  for (std::size_t c = 0; c < n; ++c) {
    const std::string& text = chunks[c]->text;
    m_text.emplace_back(text);
    m_casing.push_back(casing_of(text));
    if (m_casing[c] == Casing::Unicode) {
      add_patches(c, lowering);
    }
    m_patch_start.push_back(m_patches.size());
    const std::string_view lowered = m_casing[c] == Casing::Lower ? text : lowered_text(c, scratch);
    add_signature(c, lowered);
    m_penalty.push_back(length_penalty(chunks[c]->token_count));
  }
}

// One pass over the texts, each lower-cased into a reused buffer unless it already is lower
// case; the distinct keyword ids of each chunk are turned inside out into postings at the end.
void RankingIndex::add_postings(Postings& postings) const {
  const std::size_t n = m_ids.size();
  const std::size_t keywords = postings.ids.size();
  std::vector<std::uint32_t> forward;
  std::vector<std::size_t> forward_start(n + 1, 0);
  std::vector<std::uint32_t> last_seen(keywords, 0);
  std::string scratch;
  for (std::size_t c = 0; c < n; ++c) {
    const std::string_view lowered =
        m_casing[c] == Casing::Lower ? m_text[c] : lowered_text(c, scratch);
    forward_start[c] = forward.size();
    const auto mark = static_cast<std::uint32_t>(c + 1);
    for_each_keyword(lowered, [&](std::string_view word) {
      const auto start = static_cast<std::size_t>(word.data() - lowered.data());
      const std::uint32_t id_plus_one = postings.find_plus_one(lowered, start, word.size());
      if (id_plus_one != 0 && last_seen[id_plus_one - 1] != mark) {
        last_seen[id_plus_one - 1] = mark;
        forward.push_back(id_plus_one - 1);
      }
    });
  }
  forward_start[n] = forward.size();
  postings.start.assign(keywords + 1, 0);
  for (std::uint32_t id : forward) {
    ++postings.start[id + 1];
  }
  for (std::size_t k = 1; k < postings.start.size(); ++k) {
    postings.start[k] += postings.start[k - 1];
  }
  postings.chunks.resize(forward.size());
  std::vector<std::uint32_t> fill(postings.start.begin(), postings.start.end() - 1);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t j = forward_start[c]; j < forward_start[c + 1]; ++j) {
      postings.chunks[fill[forward[j]]++] = static_cast<std::uint32_t>(c);
    }
  }
}

void RankingIndex::add_vectors() {
  const std::size_t n = m_vectors.size();
  m_norm_sq.reserve(n);
  m_norm_root.reserve(n);
  for (const embeddings::Vector* v : m_vectors) {
    m_norm_sq.push_back(sum_of_squares(*v, v->size()));
    m_norm_root.push_back(std::sqrt(m_norm_sq.back()));
  }
  m_dim = n == 0 ? 0 : m_vectors.front()->size();
  for (const embeddings::Vector* v : m_vectors) {
    if (v->size() != m_dim) {
      m_dim = 0;
    }
  }
  if (m_dim == 0) {
    return;
  }
  const std::size_t blocks = (n + LANES - 1) / LANES;
  m_block.assign(blocks * m_dim * LANES, 0.0f);
  m_block_finite = true;
  for (std::size_t c = 0; c < n; ++c) {
    float* base = m_block.data() + (c / LANES) * m_dim * LANES + c % LANES;
    const embeddings::Vector& v = *m_vectors[c];
    for (std::size_t i = 0; i < m_dim; ++i) {
      base[i * LANES] = v[i];
      m_block_finite = m_block_finite && std::isfinite(v[i]);
    }
  }
}

// Cosines of a group of queries with every candidate. With one common length the dot products
// of eight chunks are accumulated side by side, each lane in index order with every product
// rounded on its own, exactly as the one-chunk loop does; the block is walked in tiles, each
// tile done for every query of the group before the next, so it is read from memory once per
// group rather than once per query. A query with zero components (a few words hashed into 64
// components, say) skips them when the block is all finite: their products are zeros.
void RankingIndex::similarities(const QueryState* group, std::size_t count,
                                std::vector<float>* out) const {
  const std::size_t n = m_ids.size();
  const std::size_t blocks = (n + LANES - 1) / LANES;
  // Blocks per tile: 256 KiB of vectors.
  const std::size_t tile =
      m_dim == 0 ? 0 : std::max<std::size_t>(1, (256 << 10) / (m_dim * LANES * sizeof(float)));
  std::vector<std::size_t> blocked;  // the queries of the common length
  for (std::size_t j = 0; j < count; ++j) {
    out[j].resize(n);
    if (m_dim != 0 && group[j].vector->size() == m_dim) {
      blocked.push_back(j);
      out[j].resize(blocks * LANES);
    } else {
      similarities_one_by_one(group[j], out[j]);
    }
  }
  for (std::size_t first = 0; first < blocks && !blocked.empty(); first += tile) {
    const std::size_t size = std::min(tile, blocks - first);
    for (std::size_t j : blocked) {
      const QueryState& q = group[j];
      const float* tile_block = m_block.data() + first * m_dim * LANES;
      float* dots = out[j].data() + first * LANES;
      if (m_block_finite && q.components.size() < m_dim) {
        kernels::sparse_block_dots(tile_block, size, m_dim, q.components.data(), q.values.data(),
                                   q.components.size(), dots);
      } else {
        kernels::block_dots(tile_block, size, q.vector->data(), m_dim, dots);
      }
    }
  }
  for (std::size_t j : blocked) {
    const QueryState& q = group[j];
    std::vector<float>& dots = out[j];
    dots.resize(n);
    if (q.norm_sq == 0.0f) {
      std::fill(dots.begin(), dots.end(), 0.0f);
      continue;
    }
    const float q_root = std::sqrt(q.norm_sq);
    // cosine_from_sums with the square roots of both sums already taken (the same operations on
    // the same values), without branches so that the loop runs several chunks at a time: the
    // quotient is taken for every chunk and replaced by 0 where the cosine is 0.
    const float* norm_sq = m_norm_sq.data();
    const float* norm_root = m_norm_root.data();
    float* d = dots.data();
    for (std::size_t c = 0; c < n; ++c) {
      const float result = d[c] / (norm_root[c] * q_root);
      d[c] = norm_sq[c] != 0.0f && std::fabs(result) <= std::numeric_limits<float>::max() ? result
                                                                                          : 0.0f;
    }
  }
}

// The cosines of one query whose vector is not of the common length (or there is none),
// chunk by chunk over their common prefix.
void RankingIndex::similarities_one_by_one(const QueryState& q, std::vector<float>& out) const {
  const embeddings::Vector& qv = *q.vector;
  const std::size_t n = m_ids.size();
  for (std::size_t c = 0; c < n; ++c) {
    const embeddings::Vector& cv = *m_vectors[c];
    std::size_t len = std::min(qv.size(), cv.size());
    if (len == 0) {
      out[c] = 0.0f;
      continue;
    }
    float dot = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
      dot += qv[i] * cv[i];
    }
    float qq = len == qv.size() ? q.norm_sq : sum_of_squares(qv, len);
    float cc = len == cv.size() ? m_norm_sq[c] : sum_of_squares(cv, len);
    out[c] = cosine_from_sums(dot, qq, cc);
  }
}

void RankingIndex::add_signature(std::size_t c, std::string_view lowered) {
  const std::size_t offset = c / GROUP * GRAM_SLOTS;
  const std::uint64_t bit = std::uint64_t{1} << (c % GROUP);
  mark_grams<SHORT_GRAM>(m_short_signature.data() + offset, bit, lowered);
  mark_grams<LONG_GRAM>(m_long_signature.data() + offset, bit, lowered);
}

// A non-ASCII text: the words whose full lower-casing is not their ASCII lower-casing, with the
// full one. Its casing becomes AsciiUpper or Lower when it has none.
void RankingIndex::add_patches(std::size_t c, WordLowering& lowering) {
  const std::string_view text = m_text[c];
  bool capitals = false;
  util::for_each_non_ascii_word(text, [&](std::size_t start, std::size_t length) {
    const std::size_t at = m_patch_text.size();
    lowering.append(m_patch_text, text.substr(start, length));
    const std::size_t size = m_patch_text.size() - at;
    bool same = size == length;
    for (std::size_t i = 0; same && i < length; ++i) {
      same = m_patch_text[at + i] == ascii_lower_char(text[start + i]);
    }
    if (same) {
      m_patch_text.resize(at);
      return;
    }
    m_patches.push_back({start, length, at, size});
  });
  if (m_patches.size() == m_patch_start[c]) {
    for (char ch : text) {
      capitals = capitals || (ch >= 'A' && ch <= 'Z');
    }
    m_casing[c] = capitals ? Casing::AsciiUpper : Casing::Lower;
  }
}

// The buffer only grows, so that lowering a text into it neither frees nor zero-fills.
std::string_view RankingIndex::lowered_text(std::size_t c, std::string& buffer) const {
  const std::string_view text = m_text[c];
  std::size_t size = text.size();
  for (std::size_t k = m_patch_start[c]; k < m_patch_start[c + 1]; ++k) {
    size = size - m_patches[k].length + m_patches[k].size;
  }
  if (buffer.size() < size) {
    buffer.resize(std::max(size, 2 * buffer.size()));
  }
  char* out = buffer.data();
  std::size_t done = 0;
  for (std::size_t k = m_patch_start[c]; k < m_patch_start[c + 1]; ++k) {
    const Patch& p = m_patches[k];
    kernels::ascii_lower(text.data() + done, p.start - done, out);
    out += p.start - done;
    std::memcpy(out, m_patch_text.data() + p.at, p.size);
    out += p.size;
    done = p.start + p.length;
  }
  kernels::ascii_lower(text.data() + done, text.size() - done, out);
  return {buffer.data(), size};
}

// The query's state, its keywords added to those of the postings (which are not built yet).
RankingIndex::QueryState RankingIndex::prepare(const Query& query, Postings& postings) const {
  QueryState q;
  q.vector = query.vector;
  q.norm_sq = sum_of_squares(*query.vector, query.vector->size());
  for (std::size_t i = 0; i < query.vector->size(); ++i) {
    if ((*query.vector)[i] != 0.0f) {
      q.components.push_back(i);
      q.values.push_back((*query.vector)[i]);
    }
  }
  q.lowered = util::to_lower(query.text);
  q.short_slots = gram_slots<SHORT_GRAM>(q.lowered);
  q.long_slots = gram_slots<LONG_GRAM>(q.lowered);
  const std::unordered_set<std::string> words = keyword_set(q.lowered);
  q.keywords = words.size();
  const std::unordered_set<std::string_view> inner = inner_keywords(q.lowered);
  q.inner_keywords = inner.size();
  for (const std::string& word : words) {
    bool added = false;
    q.found.emplace_back(postings.ids.intern(word, added), inner.count(word) != 0);
    if (added) {
      postings.words.push_back(word);
    }
  }
  return q;
}

// The chunks whose lowered text may hold the query: those that hold every inner keyword of the
// query and whose signatures hold every 4-byte and every 8-byte substring of it. A chunk that
// contains the query has all of them, so the others cannot match.
void RankingIndex::phrase_candidates(const QueryState& q, const Postings& postings,
                                     std::vector<std::uint32_t>& inner_count,
                                     std::vector<std::uint32_t>& out) const {
  const std::size_t n = m_ids.size();
  out.clear();
  if (q.inner_missing) {
    return;
  }
  if (q.inner_keywords != 0) {
    inner_count.assign(n, 0);
    for (const auto& [id, is_inner] : q.found) {
      if (is_inner) {
        for (std::uint32_t k = postings.start[id]; k < postings.start[id + 1]; ++k) {
          ++inner_count[postings.chunks[k]];
        }
      }
    }
  }
  auto consider = [&](std::size_t c) {
    if (q.inner_keywords == 0 || inner_count[c] == q.inner_keywords) {
      out.push_back(static_cast<std::uint32_t>(c));
    }
  };
  for (std::size_t g = 0; g * GROUP < n; ++g) {
    std::uint64_t maybe =
        group_candidates(m_long_signature.data() + g * GRAM_SLOTS, q.long_slots, ~std::uint64_t{0});
    maybe = group_candidates(m_short_signature.data() + g * GRAM_SLOTS, q.short_slots, maybe);
    while (maybe != 0) {
      const std::size_t c = g * GROUP + static_cast<std::size_t>(std::countr_zero(maybe));
      maybe &= maybe - 1;
      if (c < n) {
        consider(c);
      }
    }
  }
}

// The phrase test of a batch of queries, chunk by chunk: each chunk some query may match is
// lower-cased once and searched for each of those queries, so the texts are read in order and
// once per batch. Bit c of row j of `matches` tells whether query j's lowered text occurs in
// chunk c; an empty lowered query is in every chunk.
void RankingIndex::phrase_matches(const QueryState* batch, std::size_t count,
                                  const Postings& postings,
                                  std::vector<std::uint64_t>& matches) const {
  const std::size_t n = m_ids.size();
  const std::size_t row = (n + 63) / 64;
  matches.assign(count * row, 0);
  // Queries shorter than one substring are searched in every chunk; the others only in their
  // candidates, gathered as (chunk, query) pairs and ordered by chunk. The pairs held at once
  // are bounded: past the bound the gathered ones are searched before gathering goes on.
  const std::size_t pair_bound = 16 * n + 4096;
  std::vector<std::uint32_t> every;
  std::vector<std::uint32_t> pair_chunk;
  std::vector<std::uint32_t> pair_query;
  std::vector<std::uint32_t> bucket_start;
  std::vector<std::uint32_t> bucket;
  std::string scratch;
  auto search = [&](std::size_t c, std::string_view lowered, std::uint32_t j) {
    if (kernels::contains_bytes(lowered, batch[j].lowered)) {
      matches[j * row + c / 64] |= std::uint64_t{1} << (c % 64);
    }
  };
  auto search_pairs = [&](const std::vector<std::uint32_t>& all_chunks) {
    bucket_start.assign(n + 1, 0);
    for (std::uint32_t c : pair_chunk) {
      ++bucket_start[c + 1];
    }
    for (std::size_t c = 0; c < n; ++c) {
      bucket_start[c + 1] += bucket_start[c];
    }
    bucket.resize(pair_chunk.size());
    std::vector<std::uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::size_t k = 0; k < pair_chunk.size(); ++k) {
      bucket[fill[pair_chunk[k]]++] = pair_query[k];
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (bucket_start[c] == bucket_start[c + 1] && all_chunks.empty()) {
        continue;
      }
      const std::string_view lowered =
          m_casing[c] == Casing::Lower ? m_text[c] : lowered_text(c, scratch);
      for (std::uint32_t k = bucket_start[c]; k < bucket_start[c + 1]; ++k) {
        search(c, lowered, bucket[k]);
      }
      for (std::uint32_t j : all_chunks) {
        search(c, lowered, j);
      }
    }
    pair_chunk.clear();
    pair_query.clear();
  };
  std::vector<std::uint32_t> inner_count;
  std::vector<std::uint32_t> candidates;
  for (std::size_t j = 0; j < count; ++j) {
    const QueryState& q = batch[j];
    if (q.lowered.empty()) {
      std::fill_n(matches.begin() + static_cast<std::ptrdiff_t>(j * row), row, ~std::uint64_t{0});
    } else if (q.short_slots.empty()) {  // shorter than 4 bytes: it has no inner keyword
      every.push_back(static_cast<std::uint32_t>(j));
    } else {
      phrase_candidates(q, postings, inner_count, candidates);
      pair_chunk.insert(pair_chunk.end(), candidates.begin(), candidates.end());
      pair_query.insert(pair_query.end(), candidates.size(), static_cast<std::uint32_t>(j));
      if (pair_chunk.size() >= pair_bound) {
        search_pairs({});
      }
    }
  }
  search_pairs(every);
}

// The scores of one query from its similarities, keyword boosts from the postings, its row of
// phrase matches and the length penalties, in one pass over flat arrays without branches:
// total_score's operations in its order, and "finite" as |total| <= FLT_MAX (NaN is not).
void RankingIndex::scores(const QueryState& q, const Postings& postings,
                          const std::uint64_t* phrase_row, const std::vector<float>& similarities,
                          Scratch& scratch, std::vector<float>& out) const {
  const std::size_t n = m_ids.size();
  std::vector<std::uint32_t>& overlap = scratch.overlap;
  overlap.assign(n, 0);
  for (const auto& [id, is_inner] : q.found) {
    for (std::uint32_t k = postings.start[id]; k < postings.start[id + 1]; ++k) {
      ++overlap[postings.chunks[k]];
    }
  }
  // The keyword boost depends only on the overlap count, which is at most the query's keywords.
  std::vector<float>& boost = scratch.boost;
  boost.resize(q.keywords + 1);
  for (std::size_t k = 0; k <= q.keywords; ++k) {
    boost[k] = keyword_boost(keyword_overlap_norm(k, q.keywords));
  }
  const float phrase[2] = {phrase_boost(false), phrase_boost(true)};
  out.resize(n);
  const float* penalty = m_penalty.data();
  const float* sim = similarities.data();
  const std::uint32_t* count = overlap.data();
  const float* kb = boost.data();
  float* o = out.data();
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint64_t matched = (phrase_row[c / 64] >> (c % 64)) & 1;
    const float total = ((sim[c] + kb[count[c]]) + phrase[matched]) - penalty[c];
    o[c] = std::fabs(total) <= std::numeric_limits<float>::max() ? total : sim[c];
  }
}

std::vector<std::vector<RankedChunk>> RankingIndex::rank_all(const std::vector<Query>& queries,
                                                             std::uint64_t top_k) const {
  // Batches bound the phrase matches held at once to a bit per chunk for each of BATCH queries;
  // the similarities are held for GROUP_QUERIES queries at once.
  constexpr std::size_t BATCH = 256;
  constexpr std::size_t GROUP_QUERIES = 16;
  const std::size_t n = m_ids.size();
  const std::size_t row = (n + 63) / 64;
  Postings postings;
  std::vector<QueryState> states;
  states.reserve(queries.size());
  for (const Query& query : queries) {
    states.push_back(prepare(query, postings));
  }
  postings.build_table();
  add_postings(postings);
  for (QueryState& q : states) {
    for (const auto& [id, is_inner] : q.found) {
      q.inner_missing = q.inner_missing || (is_inner && postings.empty(id));  // in no chunk
    }
  }
  std::vector<std::vector<RankedChunk>> ranked_all;
  ranked_all.reserve(queries.size());
  std::vector<std::uint64_t> matches;
  Scratch scratch;
  std::vector<float> scored;
  std::vector<std::vector<float>> similarities_of(GROUP_QUERIES);
  for (std::size_t first = 0; first < states.size(); first += BATCH) {
    const std::size_t count = std::min(states.size() - first, BATCH);
    const QueryState* batch = states.data() + first;
    phrase_matches(batch, count, postings, matches);
    for (std::size_t group = 0; group < count; group += GROUP_QUERIES) {
      const std::size_t size = std::min(GROUP_QUERIES, count - group);
      similarities(batch + group, size, similarities_of.data());
      for (std::size_t j = group; j < group + size; ++j) {
        scores(batch[j], postings, matches.data() + j * row, similarities_of[j - group], scratch,
               scored);
        ranked_all.push_back(best_ranked(scored, m_ids, top_k));
      }
    }
  }
  return ranked_all;
}

std::vector<RankedChunk> RankingIndex::rank(std::string_view query,
                                            const embeddings::Vector& query_vector,
                                            std::uint64_t top_k) const {
  return std::move(rank_all({{query, &query_vector}}, top_k).front());
}

ChunkIndex chunk_index(const std::vector<chunker::Chunk>& chunks) {
  ChunkIndex index;
  index.reserve(chunks.size());
  for (const chunker::Chunk& chunk : chunks) {
    index.insert_or_assign(chunk.id, &chunk);
  }
  return index;
}

EmbeddingIndex embedding_index(const EmbeddedChunks& embedded) {
  EmbeddingIndex index;
  index.reserve(embedded.size());
  for (const auto& [id, vector] : embedded) {
    index.insert_or_assign(id, &vector);
  }
  return index;
}

// For one query the whole ranking index costs more than it saves: each chunk is lower-cased
// into one reused buffer and scored once, with the index's rules and the same operations
// (cosine_similarity, the keyword runs, the byte search, total_score), and the best kept as
// the index keeps them.
std::vector<RankedChunk> rank_chunks(const EmbeddedChunks& embedded, const ChunkIndex& index,
                                     std::string_view query, const embeddings::Vector& query_vector,
                                     std::uint64_t top_k) {
  const std::string lowered_query = util::to_lower(query);
  const std::unordered_set<std::string> words = keyword_set(lowered_query);
  // The query's keywords, each with a slot; a chunk's keyword runs are looked up only when
  // their length and first byte are those of some query keyword.
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::array<bool, 256> first_byte{};
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  std::size_t longest = 0;
  for (const std::string& word : words) {
    slot_of.emplace(word, slot_of.size());
    first_byte[static_cast<unsigned char>(word.front())] = true;
    shortest = std::min(shortest, word.size());
    longest = std::max(longest, word.size());
  }
  std::vector<std::uint32_t> seen_in(slot_of.size(), 0);
  std::vector<float> boost(words.size() + 1);
  for (std::size_t k = 0; k <= words.size(); ++k) {
    boost[k] = keyword_boost(keyword_overlap_norm(k, words.size()));
  }
  std::vector<float> scores_of;
  std::vector<const std::string*> ids;
  scores_of.reserve(embedded.size());
  ids.reserve(embedded.size());
  std::string lowered;
  WordLowering lowering;
  std::uint32_t mark = 0;
  for (const auto& [id, vector] : embedded) {
    auto it = index.find(id);
    if (it == index.end()) {
      continue;
    }
    const chunker::Chunk& chunk = *it->second;
    ++mark;
    if (casing_of(chunk.text) == Casing::Unicode) {
      lowering.lower(chunk.text, lowered);
    } else {
      lowered.clear();
      util::append_ascii_lower(lowered, chunk.text);
    }
    std::size_t overlap = 0;
    if (!slot_of.empty()) {
      for_each_keyword(lowered, [&](std::string_view word) {
        if (word.size() < shortest || word.size() > longest ||
            !first_byte[static_cast<unsigned char>(word.front())]) {
          return;
        }
        auto found = slot_of.find(word);
        if (found != slot_of.end() && seen_in[found->second] != mark) {
          seen_in[found->second] = mark;
          ++overlap;
        }
      });
    }
    const bool phrase = lowered_query.empty() || kernels::contains_bytes(lowered, lowered_query);
    const float similarity = cosine_similarity(query_vector, vector);
    const float total = total_score(similarity, boost[overlap], phrase_boost(phrase),
                                    length_penalty(chunk.token_count));
    scores_of.push_back(std::isfinite(total) ? total : similarity);
    ids.push_back(&id);
  }
  return best_ranked(scores_of, ids, top_k);
}

}  // namespace kelvane::retrieval
