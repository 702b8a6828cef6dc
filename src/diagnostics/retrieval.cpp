// Judging a query run: the summary, dominant documents, missed expectations, likely causes of
// dominance, the coverage buckets and the fail-on gates.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "chunker.h"
#include "config.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/ordered_counts.h"
#include "util/format.h"

namespace kelvane::diagnostics {
namespace {

constexpr std::size_t TOP3 = 3;

// The score of the first ranked chunk, or 0 for a result with no ranked chunks. Such a result
// therefore falls below any positive low-similarity or no-match threshold.
float top1_score(const retrieval::RetrievalResult& result) {
  return result.ranked.empty() ? 0.0f : result.ranked.front().score;
}

// Gives one to each distinct document among the first `limit` ranked chunks of a result.
void count_distinct_docs(const retrieval::RetrievalResult& result, std::size_t limit,
                         OrderedCounts& counts) {
  // The set makes a document count once per result, however many of its chunks fall in the window.
  // For example, chunks from documents a, a, b with limit 3 add one to a and one to b.
  std::unordered_set<std::string> seen;
  const std::size_t n = std::min(limit, result.ranked.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string doc = chunker::doc_id_of_chunk(result.ranked[i].chunk_id);
    if (seen.insert(doc).second) {
      counts.add(doc);
    }
  }
}

// top1 counts the document of each result's first chunk. topk counts every document that appears
// anywhere in a result's ranking, once per result.
struct RankCounts {
  OrderedCounts top1;
  OrderedCounts topk;
};

RankCounts rank_counts(const std::vector<retrieval::RetrievalResult>& results) {
  RankCounts counts;
  for (const auto& result : results) {
    if (!result.ranked.empty()) {
      counts.top1.add(chunker::doc_id_of_chunk(result.ranked.front().chunk_id));
    }
    // The limit is the whole ranking, not config.top_k. So every top-1 document is also in topk
    // for that result, and a document's topk count is never below its top1 count.
    count_distinct_docs(result, result.ranked.size(), counts.topk);
  }
  return counts;
}

// Copies the counts in first-counted order, so the frequencies list documents in the order the
// results first ranked them.
std::vector<DocFreq> doc_freqs(const OrderedCounts& counts) {
  std::vector<DocFreq> out;
  out.reserve(counts.entries().size());
  for (const auto& entry : counts.entries()) {
    out.push_back({entry.key, entry.count});
  }
  return out;
}

// A rate as a whole-number percentage, e.g. 0.4 gives "40".
std::string percent_text(float rate) { return util::format_fixed(rate * 100.0f, 0); }

std::vector<Finding> dominant_document_findings(
    const std::vector<retrieval::RetrievalResult>& results, const config::Config& config) {
  std::vector<Finding> findings;
  if (results.empty()) {
    return findings;
  }
  const RankCounts counts = rank_counts(results);
  for (const auto& [doc, count] : counts.top1.entries()) {
    // The division is by the number of results, which is not zero because of the early return
    // above.
    const float rate_top1 = rate_of(count, results.size());
    // Written as a negated >= so that a rate equal to the threshold is reported. For example, a
    // document that is top-1 in 2 of 4 results gives 0.5, which meets a threshold of 0.5.
    if (!(rate_top1 >= config.dominant_threshold)) {
      continue;
    }
    const float rate_topk = rate_of(counts.topk.count_of(doc), results.size());
    findings.push_back({Severity::High,
                        "DOMINANT_DOCUMENT",
                        fmt::format("{} appears as top-1 in {}% of queries (top-k {}%)", doc,
                                    percent_text(rate_top1), percent_text(rate_topk)),
                        {{"doc", doc}, {"rate_topk", rate_topk}, {"rate_top1", rate_top1}}});
  }
  return findings;
}

std::vector<Finding> expectation_miss_findings(
    const std::vector<retrieval::RetrievalResult>& results,
    const std::vector<retrieval::QuerySpec>& queries, const config::Config& config) {
  std::vector<Finding> findings;
  if (results.empty()) {
    return findings;
  }
  // Queries are walked by index, and each query's result is looked up by that index and the query.
  // Queries with no expected documents, or with no matching result, produce no finding.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const retrieval::QuerySpec& query = queries[i];
    if (query.expect_docs.empty()) {
      continue;
    }
    const retrieval::RetrievalResult* result = retrieval::result_of_query(results, i, query);
    if (result == nullptr) {
      continue;
    }
    // A miss is reported only when none of the expected documents is found within config.top_k.
    if (retrieval::expected_within_top_k(*result, query.expect_docs, config.top_k)) {
      continue;
    }
    findings.push_back({Severity::Fail,
                        "EXPECTATION_MISS",
                        fmt::format("Query {} expected {}, not found in top {}", query.id,
                                    util::debug_list(query.expect_docs), config.top_k),
                        {{"query_id", query.id}, {"expected", query.expect_docs}}});
  }
  return findings;
}

// What the corpus says about each document, keyed by the chunks' doc_id.
struct DocFigures {
  // The number of corpus chunks carrying this doc_id.
  std::uint64_t chunks = 0;
  // The token counts of those chunks, summed.
  std::uint64_t tokens = 0;
  // True when any of the document's chunks has text that occurs in two or more chunks of the
  // corpus, including chunks of other documents.
  bool has_repeated_text = false;
};

struct CorpusFigures {
  // The mean token count per chunk over the whole corpus. It stays 0 for an empty corpus.
  float avg_tokens = 0.0f;
  std::unordered_map<std::string, DocFigures> docs;
};

CorpusFigures corpus_figures(const loader::Corpus& corpus) {
  CorpusFigures out;
  // The views point into the corpus's chunk texts, which outlive this function. Counting happens
  // in a full first pass so that a duplicate appearing later still flags the earlier chunk's
  // document.
  std::unordered_map<std::string_view, std::uint64_t> occurrences;
  std::uint64_t total = 0;
  for (const auto& chunk : corpus.chunks) {
    ++occurrences[chunk.text];
    total += chunk.token_count;
  }
  // Without chunks the average stays 0, which turns off the relative test in is_oversized.
  if (!corpus.chunks.empty()) {
    out.avg_tokens = static_cast<float>(total) / static_cast<float>(corpus.chunks.size());
  }
  for (const auto& chunk : corpus.chunks) {
    DocFigures& doc = out.docs[chunk.doc_id];
    ++doc.chunks;
    doc.tokens += chunk.token_count;
    // Example: text "x" in one chunk of A and one of B flags both A and B.
    doc.has_repeated_text = doc.has_repeated_text || occurrences[chunk.text] >= 2;
  }
  return out;
}

bool is_oversized(const DocFigures& doc, float avg_all, const config::Config& config) {
  // A document with no chunks is never oversized, and this check avoids dividing by zero.
  if (doc.chunks == 0) {
    return false;
  }
  const float mean = static_cast<float>(doc.tokens) / static_cast<float>(doc.chunks);
  // With chunk_size 400, a mean of 500 or more is oversized. Separately, with a corpus average of
  // 200, a mean of 320 or more is oversized.
  return mean >= 1.25f * static_cast<float>(config.chunk_size) ||
         (avg_all > 0.0f && mean >= 1.6f * avg_all);
}

bool lacks_required_metadata(const loader::Corpus& corpus, const std::string& doc_id,
                             const config::Config& config) {
  // A linear search over the documents. A doc_id with no document is not reported as missing
  // metadata.
  auto doc = std::find_if(corpus.documents.begin(), corpus.documents.end(),
                          [&](const loader::Document& d) { return d.id == doc_id; });
  if (doc == corpus.documents.end()) {
    return false;
  }
  // True if any required key is absent. An empty required list gives false.
  return std::any_of(config.required_metadata.begin(), config.required_metadata.end(),
                     [&](const std::string& key) { return doc->metadata.count(key) == 0; });
}

std::vector<std::string> dominance_causes(const loader::Corpus& corpus,
                                          const CorpusFigures& figures, const std::string& doc_id,
                                          float rate_topk, const config::Config& config) {
  std::vector<std::string> causes;
  auto it = figures.docs.find(doc_id);
  // A document absent from the figures skips both chunk-based causes.
  if (it != figures.docs.end() && is_oversized(it->second, figures.avg_tokens, config)) {
    causes.emplace_back("oversized chunks");
  }
  if (it != figures.docs.end() && it->second.has_repeated_text) {
    causes.emplace_back("duplicate chunk content");
  }
  if (lacks_required_metadata(corpus, doc_id, config)) {
    causes.emplace_back("missing metadata fields");
  }
  // A fallback, offered only when no concrete cause was found and the document ranks in at least
  // 80% of queries.
  if (causes.empty() && rate_topk >= 0.8f) {
    causes.emplace_back("broad lexical coverage across many queries");
  }
  return causes;
}

// Example: {"a", "b"} with ", " gives "a, b"; an empty list gives "".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += items[i];
  }
  return out;
}

}  // namespace

SimSummary summarize_results(const std::vector<retrieval::RetrievalResult>& results,
                             float low_sim_threshold, float no_match_threshold) {
  SimSummary summary;
  OrderedCounts top1;
  OrderedCounts top3;
  float sum = 0.0f;
  for (const auto& result : results) {
    const float score = top1_score(result);
    // The two tests are independent, so a score under both thresholds is listed in both.
    if (score < low_sim_threshold) {
      ++summary.low_similarity_queries;
      summary.low_similarity_query_ids.push_back(result.query_id);
    }
    if (score < no_match_threshold) {
      ++summary.no_match_queries;
      summary.no_match_query_ids.push_back(result.query_id);
    }
    sum += score;
    if (!result.ranked.empty()) {
      top1.add(chunker::doc_id_of_chunk(result.ranked.front().chunk_id));
    }
    // Only the first three ranked chunks count here, each document once per result.
    count_distinct_docs(result, TOP3, top3);
  }
  summary.queries = results.size();
  // An empty run averages to 0 rather than dividing by zero.
  summary.avg_top1_similarity = results.empty() ? 0.0f : sum / static_cast<float>(results.size());
  summary.top1_freq = doc_freqs(top1);
  summary.top3_freq = doc_freqs(top3);
  return summary;
}

CoverageStats coverage_stats(const std::vector<retrieval::RetrievalResult>& results,
                             float low_sim_threshold, float no_match_threshold) {
  CoverageStats stats;
  stats.queries = results.size();
  for (const auto& result : results) {
    const float score = top1_score(result);
    // The branches are exclusive, so good + weak + none always equals queries.
    if (score >= low_sim_threshold) {
      ++stats.good;
    } else if (score >= no_match_threshold) {
      ++stats.weak;
    } else {
      ++stats.none;  // not-a-number scores land here too
    }
  }
  return stats;
}

std::vector<Finding> retrieval_findings(const std::vector<retrieval::RetrievalResult>& results,
                                        const std::vector<retrieval::QuerySpec>& queries,
                                        const config::Config& config) {
  // Dominant-document findings come first, then expectation misses in query order.
  std::vector<Finding> findings = dominant_document_findings(results, config);
  std::vector<Finding> misses = expectation_miss_findings(results, queries, config);
  findings.insert(findings.end(), std::make_move_iterator(misses.begin()),
                  std::make_move_iterator(misses.end()));
  return findings;
}

std::vector<Finding> dominance_cause_hints(const loader::Corpus& corpus,
                                           const std::vector<retrieval::RetrievalResult>& results,
                                           const config::Config& config) {
  std::vector<Finding> findings;
  if (results.empty()) {
    return findings;
  }
  const RankCounts counts = rank_counts(results);
  const CorpusFigures figures = corpus_figures(corpus);
  // Example: a dominant threshold of 0.4 makes the top-k bar 0.6.
  const float topk_bar = 1.5f * config.dominant_threshold;
  for (const auto& [doc, count] : counts.topk.entries()) {
    const float rate_topk = rate_of(count, results.size());
    const float rate_top1 = rate_of(counts.top1.count_of(doc), results.size());
    // A document qualifies by either rate. Iterating topk covers every top-1 document too.
    if (!(rate_topk >= topk_bar || rate_top1 >= config.dominant_threshold)) {
      continue;
    }
    std::vector<std::string> causes = dominance_causes(corpus, figures, doc, rate_topk, config);
    // A dominant document with no identifiable cause produces no hint.
    if (causes.empty()) {
      continue;
    }
    std::string message = fmt::format("{} dominance likely driven by: {}", doc, join(causes, ", "));
    findings.push_back({Severity::Medium,
                        "DOMINANCE_CAUSE_HINT",
                        std::move(message),
                        {{"doc", doc},
                         {"rate_topk", rate_topk},
                         {"rate_top1", rate_top1},
                         {"causes", std::move(causes)}}});
  }
  return findings;
}

// The highest share of results led by one document. It is empty when there are no results, or when
// no result ranks any chunk.
std::optional<float> max_top1_share(const std::vector<retrieval::RetrievalResult>& results) {
  if (results.empty()) {
    return std::nullopt;
  }
  const RankCounts counts = rank_counts(results);
  std::optional<float> best;
  for (const auto& entry : counts.top1.entries()) {
    const float rate = rate_of(entry.count, results.size());
    // The strict > keeps the earliest document on a tie; only the value is returned.
    if (!best || rate > *best) {
      best = rate;
    }
  }
  return best;
}

Status check_fail_on_gates(const FailOnFlags& flags, const std::optional<SimSummary>& summary,
                           const std::vector<retrieval::RetrievalResult>& results,
                           const config::Config& config) {
  // Without a summary no gate can fail.
  if (!summary) {
    return {};
  }
  // Gates run in the order weak, no-match, dominant, and the first one exceeded ends the check
  // with exit code 2. The test is strictly greater: with fail_on_weak 3, exactly 3 weak queries
  // pass and 4 fail.
  if (flags.fail_on_weak && summary->low_similarity_queries > *flags.fail_on_weak) {
    return fail(Error::exit_coded(
        2, fmt::format("Fail: weak queries {} > threshold {} (low_sim_threshold {})",
                       summary->low_similarity_queries, *flags.fail_on_weak,
                       util::format_fixed(config.low_sim_threshold, 2))));
  }
  if (flags.fail_on_no_match && summary->no_match_queries > *flags.fail_on_no_match) {
    return fail(Error::exit_coded(
        2, fmt::format("Fail: no-match queries {} > threshold {} (no_match_threshold {})",
                       summary->no_match_queries, *flags.fail_on_no_match,
                       util::format_fixed(config.no_match_threshold, 2))));
  }
  // The dominant gate uses the results rather than the summary. An empty share passes.
  if (flags.fail_on_dominant) {
    const std::optional<float> share = max_top1_share(results);
    if (share && *share > *flags.fail_on_dominant) {
      return fail(Error::exit_coded(
          2, fmt::format("Fail: dominant doc rate {} > threshold {}", util::format_fixed(*share, 2),
                         util::format_fixed(*flags.fail_on_dominant, 2))));
    }
  }
  return {};
}

}  // namespace kelvane::diagnostics
