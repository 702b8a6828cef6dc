// Chunk analysis: size statistics, the size/coherence predicates, overlap between neighbouring
// chunks of a document, and repeated chunk texts.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "chunker.h"
#include "config.h"
#include "diagnostics/diagnostics.h"
#include "util/format.h"
#include "util/text.h"

namespace kelvane::diagnostics {
namespace {

// The longest overlap searched between two neighbouring chunks, in words.
constexpr std::size_t MAX_OVERLAP_WORDS = 200;
// How far back from the end the mid-sentence test looks for the last sentence end, in characters.
constexpr std::size_t SENTENCE_LOOKBACK_CHARS = 200;
constexpr std::size_t MIN_HEADINGS_FOR_MULTI_TOPIC = 3;

bool is_heading_line(std::string_view line) {
  std::string_view rest = util::trim_start(line);
  return !rest.empty() && rest.front() == '#';
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Lower-casing works word by word between ASCII white space, so the lower-cased text ends with
// the lower-cased last word; no abbreviation holds white space, so only that word can end with
// one.
bool ends_with_abbreviation(std::string_view text) {
  static constexpr std::array<std::string_view, 6> ABBREVIATIONS = {"e.g.", "i.e.", "mr.",
                                                                    "mrs.", "dr.",  "vs."};
  const std::size_t last_break = text.find_last_of(" \t\n\r\f\v");
  const std::string lowered =
      util::to_lower(last_break == std::string_view::npos ? text : text.substr(last_break + 1));
  return std::any_of(ABBREVIATIONS.begin(), ABBREVIATIONS.end(),
                     [&](std::string_view abbr) { return ends_with(lowered, abbr); });
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool is_upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || util::is_uppercase(c); }

// Decides a text whose last character is none of the explicit marks: it is whole when, within
// its last characters, the last sentence end is followed by an upper-case letter.
bool cut_after_last_sentence_end(std::string_view text) {
  std::array<char32_t, SENTENCE_LOOKBACK_CHARS> tail;  // backwards from the last character
  std::size_t count = 0;
  std::size_t end = text.size();
  while (end > 0 && count < tail.size()) {
    tail[count++] = util::decode_utf8_backward(text, end);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_sentence_end(tail[i])) {
      continue;
    }
    for (std::size_t j = i; j-- > 0;) {
      if (!util::is_white_space(tail[j])) {
        return !is_upper_letter(tail[j]);
      }
    }
    return true;
  }
  return true;
}

// How many bytes before its end the scan of a chunk's last words first starts: room for the cap
// of words of eight bytes each (most words of prose are shorter).
constexpr std::size_t TAIL_SCAN_BYTES = MAX_OVERLAP_WORDS * 8;

// The last position at or before `from` where a word scan of `text` may start and find exactly
// the words a scan from the start finds there: 0, or just after ASCII white space with only ASCII
// bytes among the four before it. A scan from the start reaches such a position on a character
// boundary even in text that is not UTF-8, since no longer sequence can reach over those bytes.
std::size_t scan_start_before(std::string_view text, std::size_t from) {
  auto ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  for (std::size_t p = from; p > 0; --p) {
    const char before = text[p - 1];
    if (before != ' ' && (before < '\t' || before > '\r')) {
      continue;
    }
    bool clear = true;
    for (std::size_t i = 2; i <= 4 && i <= p && clear; ++i) {
      clear = ascii(p - i);
    }
    if (clear) {
      return p;
    }
  }
  return 0;
}

bool chunk_order(const chunker::Chunk* a, const chunker::Chunk* b) {
  const std::uint64_t oa = chunker::chunk_ordinal(a->id);
  const std::uint64_t ob = chunker::chunk_ordinal(b->id);
  if (oa != ob) {
    return oa < ob;
  }
  return a->id < b->id;
}

// Overlaps of neighbouring chunks, document group by document group in order of first
// appearance; this order fixes the summation order of the statistics.
std::vector<std::uint64_t> neighbour_overlaps(const std::vector<chunker::Chunk>& chunks) {
  std::vector<std::vector<const chunker::Chunk*>> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const auto& chunk : chunks) {
    auto [it, inserted] = group_of.try_emplace(chunk.doc_id, groups.size());
    if (inserted) {
      groups.emplace_back();
    }
    groups[it->second].push_back(&chunk);
  }
  std::vector<std::uint64_t> overlaps;
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), chunk_order);
    for (std::size_t i = 1; i < group.size(); ++i) {
      overlaps.push_back(seam_overlap(group[i - 1]->text, group[i]->text));
    }
  }
  return overlaps;
}

struct OverlapFindings {
  std::optional<Finding> variance;
  std::optional<Finding> excess;
};

OverlapFindings overlap_findings(const std::vector<std::uint64_t>& overlaps,
                                 std::uint64_t chunk_overlap) {
  OverlapFindings out;
  if (overlaps.empty()) {
    return out;
  }
  std::uint64_t total = 0;
  for (std::uint64_t o : overlaps) {
    total += o;
  }
  const float count = static_cast<float>(overlaps.size());
  const float mean = static_cast<float>(total) / count;
  float squares = 0.0f;
  for (std::uint64_t o : overlaps) {
    const float d = static_cast<float>(o) - mean;
    squares += d * d;
  }
  if (mean > 0.0f) {
    const float cv = std::sqrt(squares / count) / mean;
    if (cv > 0.7f) {
      out.variance = Finding{Severity::Medium,
                             "OVERLAP_VARIANCE",
                             fmt::format("Chunk overlap variance high (mean {} tokens, cv {})",
                                         util::format_fixed(mean, 1), util::format_fixed(cv, 2)),
                             {}};
    }
  }
  const bool excessive = std::any_of(overlaps.begin(), overlaps.end(), [&](std::uint64_t o) {
    // o > 2 × chunk_overlap, without overflowing
    return o > chunk_overlap && o - chunk_overlap > chunk_overlap;
  });
  if (excessive) {
    out.excess = Finding{
        Severity::Low, "OVERLAP_EXCESS", "Some chunk overlaps exceed configured overlap*2", {}};
  }
  return out;
}

std::uint64_t count_duplicates(const std::vector<chunker::Chunk>& chunks) {
  // Hashed over the whole text: chunks cut from templated pages share their length and their
  // first and last lines, and a hash of any part of a text would put them all in one bucket.
  std::unordered_map<std::string_view, std::uint64_t> seen;
  seen.reserve(chunks.size());
  std::uint64_t duplicates = 0;
  for (const auto& chunk : chunks) {
    if (seen[chunk.text]++ > 0) {
      ++duplicates;
    }
  }
  return duplicates;
}

// Index of a percentile: q × m in 32-bit floating point, rounded half away from zero.
// The clamp only matters where n is too large for a 32-bit float to hold exactly.
std::size_t percentile_index(float product, std::size_t n) {
  return std::min(static_cast<std::size_t>(std::round(product)), n - 1);
}

void fill_token_stats(const std::vector<chunker::Chunk>& chunks, ChunkStats& stats) {
  if (chunks.empty()) {
    return;
  }
  std::vector<std::uint64_t> counts;
  counts.reserve(chunks.size());
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) {
    counts.push_back(chunk.token_count);
    total += chunk.token_count;
  }
  std::sort(counts.begin(), counts.end());
  stats.min_tokens = counts.front();
  stats.max_tokens = counts.back();
  const float m = static_cast<float>(counts.size()) - 1.0f;
  stats.p50_tokens = counts[percentile_index(0.5f * m, counts.size())];
  stats.p95_tokens = counts[percentile_index(m * 0.95f, counts.size())];
  stats.avg_tokens = static_cast<float>(total) / static_cast<float>(counts.size());
}

std::uint64_t count_if_chunks(const std::vector<chunker::Chunk>& chunks,
                              const config::Config& config,
                              bool (*predicate)(const chunker::Chunk&, const config::Config&)) {
  return static_cast<std::uint64_t>(std::count_if(
      chunks.begin(), chunks.end(), [&](const chunker::Chunk& c) { return predicate(c, config); }));
}

struct ShapeCounts {
  std::uint64_t multi_topic = 0;
  std::uint64_t cut = 0;
};

// The chunk findings in their fixed order, each at most once.
std::vector<Finding> chunk_findings(const ChunkStats& stats, const ShapeCounts& shapes,
                                    OverlapFindings overlap, const config::Config& config) {
  std::vector<Finding> findings;
  if (stats.large_chunks > 0) {
    findings.push_back(
        {Severity::Medium,
         "OVERSIZED_CHUNK",
         fmt::format("{} chunks exceed max_tokens {}", stats.large_chunks, config.max_tokens),
         {}});
  }
  if (stats.small_chunks > 0) {
    findings.push_back(
        {Severity::Low,
         "TINY_CHUNK",
         fmt::format("{} chunks below min_tokens {}", stats.small_chunks, config.min_tokens),
         {}});
  }
  if (shapes.multi_topic > 0) {
    findings.push_back(
        {Severity::Medium,
         "MULTI_TOPIC_CHUNK",
         fmt::format("{} chunks contain 3+ headings (possible multi-topic)", shapes.multi_topic),
         {}});
  }
  if (shapes.cut > 0) {
    findings.push_back(
        {Severity::Low,
         "SENTENCE_CUT",
         fmt::format("{} chunks end mid-sentence (consider overlap/tokens)", shapes.cut),
         {}});
  }
  for (auto* f : {&overlap.variance, &overlap.excess}) {
    if (*f) {
      findings.push_back(std::move(**f));
    }
  }
  if (stats.duplicate_chunks > 0) {
    findings.push_back({Severity::Medium,
                        "DUPLICATE_CHUNK",
                        fmt::format("{} duplicate chunks detected", stats.duplicate_chunks),
                        {}});
  }
  return findings;
}

}  // namespace

// The number of words the start of `b` repeats from the end of `a`, at most the cap. Only the
// first cap words of `b` and the last cap words of `a` can take part: the scan of `b` stops after
// the cap, and that of `a` starts near its end, going back to the start only when it finds fewer
// than the cap there; the words of `a` are kept in a ring as the scan passes.
std::uint64_t seam_overlap(std::string_view a, std::string_view b) {
  // Any overlap starts with the first word of `b`, and every word of `a` is a part of its bytes:
  // where that word is no part of them, most seams between sections, no word list is needed.
  std::string_view first;
  util::for_each_word_up_to(b, 1, [&](std::string_view word) { first = word; });
  if (first.empty() || a.find(first) == std::string_view::npos) {
    return 0;
  }
  std::array<std::string_view, MAX_OVERLAP_WORDS> head;
  std::size_t nb = 0;
  util::for_each_word_up_to(b, head.size(), [&](std::string_view word) { head[nb++] = word; });
  std::array<std::string_view, MAX_OVERLAP_WORDS> tail;  // word i of the scan at i % cap
  std::size_t na = 0;
  auto scan_from = [&](std::size_t start) {
    na = 0;
    util::for_each_word(a.substr(start),
                        [&](std::string_view word) { tail[na++ % tail.size()] = word; });
  };
  const std::size_t start =
      a.size() > TAIL_SCAN_BYTES ? scan_start_before(a, a.size() - TAIL_SCAN_BYTES) : 0;
  scan_from(start);
  if (start > 0 && na < MAX_OVERLAP_WORDS) {
    scan_from(0);
  }
  const std::size_t limit = std::min({MAX_OVERLAP_WORDS, na, nb});
  for (std::size_t k = limit; k >= 1; --k) {
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i) {
      same = tail[(na - k + i) % tail.size()] == head[i];
    }
    if (same) {
      return k;
    }
  }
  return 0;
}

std::vector<const chunker::Chunk*> chunks_above_max_tokens(
    const std::vector<chunker::Chunk>& chunks, const config::Config& config) {
  std::vector<const chunker::Chunk*> out;
  for (const auto& chunk : chunks) {
    if (chunk.token_count > config.max_tokens) {
      out.push_back(&chunk);
    }
  }
  return out;
}

std::vector<const chunker::Chunk*> chunks_below_min_tokens(
    const std::vector<chunker::Chunk>& chunks, const config::Config& config) {
  std::vector<const chunker::Chunk*> out;
  for (const auto& chunk : chunks) {
    if (chunk.token_count < config.min_tokens) {
      out.push_back(&chunk);
    }
  }
  return out;
}

bool is_multi_topic_chunk(const chunker::Chunk& chunk, const config::Config& config) {
  if (chunk.token_count <= config.min_tokens) {
    return false;
  }
  // The lines as util::split_lines cuts them (a carriage return before the line feed changes
  // no line's first character), counted until there are enough.
  const std::string_view text = chunk.text;
  std::size_t headings = 0;
  std::size_t start = 0;
  while (start < text.size() && headings < MIN_HEADINGS_FOR_MULTI_TOPIC) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      nl = text.size();
    }
    headings += static_cast<std::size_t>(is_heading_line(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return headings >= MIN_HEADINGS_FOR_MULTI_TOPIC;
}

bool ends_mid_sentence(const chunker::Chunk& chunk, const config::Config& config) {
  if (chunk.token_count <= config.min_tokens) {
    return false;
  }
  const std::string_view t = util::trim_end(chunk.text);
  if (t.empty()) {
    return false;
  }
  std::size_t end = t.size();
  const char32_t last = util::decode_utf8_backward(t, end);
  switch (last) {
    case U'!':
    case U'?':
      return false;
    case U'.':
      return ends_with_abbreviation(t);
    case U',':
    case U':':
    case U';':
      return true;
    case U'\u00BB':
    case U'\u201D':
      return false;
    default:
      return cut_after_last_sentence_end(t);
  }
}

ChunkAnalysis analyze_chunks(const loader::Corpus& corpus, const config::Config& config) {
  const auto& chunks = corpus.chunks;
  ChunkAnalysis out;
  ChunkStats& stats = out.stats;
  stats.documents = corpus.documents.size();
  stats.chunks = chunks.size();
  fill_token_stats(chunks, stats);
  stats.large_chunks = chunks_above_max_tokens(chunks, config).size();
  stats.small_chunks = chunks_below_min_tokens(chunks, config).size();
  stats.duplicate_chunks = count_duplicates(chunks);
  const ShapeCounts shapes{count_if_chunks(chunks, config, is_multi_topic_chunk),
                           count_if_chunks(chunks, config, ends_mid_sentence)};
  out.findings = chunk_findings(
      stats, shapes, overlap_findings(neighbour_overlaps(chunks), config.chunk_overlap), config);
  return out;
}

}  // namespace kelvane::diagnostics
