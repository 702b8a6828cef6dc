// The ranking index: everything about the chunks that ranking needs, computed once per run, so
// that each query costs a pass over flat arrays instead of lower-casing and re-cutting every
// chunk text. Every score is computed with the same 32-bit operations in the same order as
// score_chunk and cosine_similarity, so the results are identical to ranking chunk by chunk.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "retrieval.h"
#include "util/text.h"

namespace kelvane::retrieval {
namespace {

bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Calls f(piece) for every run of two or more ASCII letters or digits, in text order.
template <typename F>
void for_each_keyword(std::string_view text, F&& f) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_keyword_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < n && is_keyword_char(text[i])) {
      ++i;
    }
    if (i - start >= 2) {
      f(text.substr(start, i - start));
    }
  }
}

// A bit for every pair of adjacent bytes of the text. A text that contains another contains
// all of its pairs, so a pair of the query missing from a chunk's mask rules the phrase out.
RankingIndex::PairMask pair_mask(std::string_view text) {
  RankingIndex::PairMask mask{};
  for (std::size_t j = 1; j < text.size(); ++j) {
    auto pair = static_cast<std::uint32_t>(static_cast<unsigned char>(text[j - 1])) << 8 |
                static_cast<unsigned char>(text[j]);
    std::uint32_t h = (pair * 0x9e3779b1u) >> 23;  // 9 bits: 0 to 511
    mask[h >> 6] |= std::uint64_t{1} << (h & 63u);
  }
  return mask;
}

float sum_of_squares(const embeddings::Vector& v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum += v[i] * v[i];
  }
  return sum;
}

float cosine_from_sums(float dot, float qq, float cc) {
  if (qq == 0.0f || cc == 0.0f) {
    return 0.0f;
  }
  float result = dot / (std::sqrt(cc) * std::sqrt(qq));
  return std::isfinite(result) ? result : 0.0f;
}

std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

struct Candidate {
  std::int32_t key;
  std::uint32_t position;
};

// Candidate a before b: the higher score first, equal scores in candidate order.
bool candidate_before(const Candidate& a, const Candidate& b) {
  return a.key != b.key ? a.key > b.key : a.position < b.position;
}

// The first top_k positions of a stable sort by score, highest first. Small top_k keeps a
// sorted list of the best seen so far: candidates come in position order, so a newcomer only
// enters when it scores strictly above the last kept one.
std::vector<Candidate> select_top(const std::vector<float>& scores, std::size_t keep) {
  std::vector<Candidate> best;
  if (keep == 0) {
    return best;
  }
  constexpr std::size_t small_keep = 64;
  if (keep > small_keep) {
    best.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      best.push_back({total_order_key(scores[i]), static_cast<std::uint32_t>(i)});
    }
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(),
                      candidate_before);
    best.resize(keep);
    return best;
  }
  best.reserve(keep + 1);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    std::int32_t key = total_order_key(scores[i]);
    if (best.size() == keep && key <= best.back().key) {
      continue;
    }
    Candidate c{key, static_cast<std::uint32_t>(i)};
    auto at = std::upper_bound(best.begin(), best.end(), c, candidate_before);
    best.insert(at, c);
    if (best.size() > keep) {
      best.pop_back();
    }
  }
  return best;
}

}  // namespace

struct RankingIndex::QueryState {
  const embeddings::Vector* vector = nullptr;
  float norm_sq = 0.0f;
  std::string lowered;
  PairMask mask{};
  std::size_t keywords = 0;              // distinct keywords of the query
  std::vector<std::uint32_t> overlap;    // per candidate: query keywords it holds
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
  add_keywords();
}

void RankingIndex::add_texts(const std::vector<const chunker::Chunk*>& chunks) {
  std::size_t total = 0;
  for (const chunker::Chunk* chunk : chunks) {
    total += chunk->text.size();
  }
  // Lower-casing can lengthen a text; the reserve is only a first guess.
  m_lowered.reserve(total);
  m_lowered_start.reserve(chunks.size() + 1);
  m_penalty.reserve(chunks.size());
  m_masks.reserve(chunks.size());
  for (const chunker::Chunk* chunk : chunks) {
    m_lowered_start.push_back(m_lowered.size());
    std::string lowered = util::to_lower(chunk->text);
    m_masks.push_back(pair_mask(lowered));
    m_lowered += lowered;
    m_penalty.push_back(length_penalty(chunk->token_count));
  }
  m_lowered_start.push_back(m_lowered.size());
}

void RankingIndex::add_vectors() {
  const std::size_t n = m_vectors.size();
  m_norm_sq.reserve(n);
  for (const embeddings::Vector* v : m_vectors) {
    m_norm_sq.push_back(sum_of_squares(*v, v->size()));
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
  for (std::size_t c = 0; c < n; ++c) {
    float* base = m_block.data() + (c / LANES) * m_dim * LANES + c % LANES;
    const embeddings::Vector& v = *m_vectors[c];
    for (std::size_t i = 0; i < m_dim; ++i) {
      base[i * LANES] = v[i];
    }
  }
}

void RankingIndex::add_keywords() {
  const std::size_t n = m_ids.size();
  // First the distinct keyword ids of each chunk, then the same turned inside out.
  std::vector<std::uint32_t> forward;
  std::vector<std::size_t> forward_start(n + 1, 0);
  std::vector<std::uint32_t> last_seen;
  for (std::size_t c = 0; c < n; ++c) {
    forward_start[c] = forward.size();
    std::string_view text(m_lowered.data() + m_lowered_start[c],
                          m_lowered_start[c + 1] - m_lowered_start[c]);
    auto mark = static_cast<std::uint32_t>(c + 1);
    for_each_keyword(text, [&](std::string_view word) {
      auto [it, added] =
          m_keyword_ids.try_emplace(word, static_cast<std::uint32_t>(m_keyword_ids.size()));
      if (added) {
        last_seen.push_back(0);
      }
      if (last_seen[it->second] != mark) {
        last_seen[it->second] = mark;
        forward.push_back(it->second);
      }
    });
  }
  forward_start[n] = forward.size();
  m_posting_start.assign(m_keyword_ids.size() + 1, 0);
  for (std::uint32_t id : forward) {
    ++m_posting_start[id + 1];
  }
  for (std::size_t k = 1; k < m_posting_start.size(); ++k) {
    m_posting_start[k] += m_posting_start[k - 1];
  }
  m_postings.resize(forward.size());
  std::vector<std::uint32_t> fill(m_posting_start.begin(), m_posting_start.end() - 1);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t j = forward_start[c]; j < forward_start[c + 1]; ++j) {
      m_postings[fill[forward[j]]++] = static_cast<std::uint32_t>(c);
    }
  }
}

// Cosine of the query with every candidate. With one common length the dot products of eight
// chunks are accumulated side by side, each lane in index order with every product rounded on
// its own, exactly as the one-chunk loop does.
void RankingIndex::similarities(const QueryState& q, std::vector<float>& out) const {
  const embeddings::Vector& qv = *q.vector;
  const std::size_t n = m_ids.size();
  out.resize(n);
  if (m_dim != 0 && qv.size() == m_dim) {
    for (std::size_t b = 0; b * LANES < n; ++b) {
      const float* base = m_block.data() + b * m_dim * LANES;
      std::array<float, LANES> dot{};
      for (std::size_t i = 0; i < m_dim; ++i) {
        const float qi = qv[i];
        for (std::size_t l = 0; l < LANES; ++l) {
          dot[l] += qi * base[i * LANES + l];
        }
      }
      for (std::size_t l = 0; l < LANES && b * LANES + l < n; ++l) {
        out[b * LANES + l] = cosine_from_sums(dot[l], q.norm_sq, m_norm_sq[b * LANES + l]);
      }
    }
    return;
  }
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

bool RankingIndex::phrase_in(const QueryState& q, std::size_t c) const {
  const std::size_t start = m_lowered_start[c];
  const std::size_t size = m_lowered_start[c + 1] - start;
  if (q.lowered.size() > size) {
    return false;
  }
  const PairMask& mask = m_masks[c];
  std::uint64_t missing = 0;
  for (std::size_t w = 0; w < MASK_WORDS; ++w) {
    missing |= q.mask[w] & ~mask[w];
  }
  if (missing != 0) {
    return false;
  }
  return std::string_view(m_lowered.data() + start, size).find(q.lowered) !=
         std::string_view::npos;
}

std::vector<float> RankingIndex::scores(const QueryState& q) const {
  const std::size_t n = m_ids.size();
  std::vector<float> out;
  similarities(q, out);
  // The keyword boost depends only on the overlap count, which is at most the query's keywords.
  std::vector<float> boost(q.keywords + 1);
  for (std::size_t k = 0; k <= q.keywords; ++k) {
    boost[k] = keyword_boost(keyword_overlap_norm(k, q.keywords));
  }
  const bool empty_query = q.lowered.empty();
  for (std::size_t c = 0; c < n; ++c) {
    float similarity = out[c];
    float phrase = phrase_boost(empty_query || phrase_in(q, c));
    float total = total_score(similarity, boost[q.overlap[c]], phrase, m_penalty[c]);
    out[c] = std::isfinite(total) ? total : similarity;
  }
  return out;
}

std::vector<RankedChunk> RankingIndex::rank(std::string_view query,
                                            const embeddings::Vector& query_vector,
                                            std::uint64_t top_k) const {
  QueryState q;
  q.vector = &query_vector;
  q.norm_sq = sum_of_squares(query_vector, query_vector.size());
  q.lowered = util::to_lower(query);
  q.mask = pair_mask(q.lowered);
  q.overlap.assign(m_ids.size(), 0);
  std::unordered_set<std::string> words = keyword_set(q.lowered);
  q.keywords = words.size();
  for (const std::string& word : words) {
    auto it = m_keyword_ids.find(word);
    if (it == m_keyword_ids.end()) {
      continue;  // in no chunk
    }
    for (std::uint32_t k = m_posting_start[it->second]; k < m_posting_start[it->second + 1]; ++k) {
      ++q.overlap[m_postings[k]];
    }
  }
  std::vector<float> scores_of = scores(q);
  auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scores_of.size()));
  std::vector<Candidate> best = select_top(scores_of, keep);
  std::vector<RankedChunk> ranked;
  ranked.reserve(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) {
    ranked.push_back({*m_ids[best[i].position], scores_of[best[i].position], i + 1});
  }
  return ranked;
}

}  // namespace kelvane::retrieval
