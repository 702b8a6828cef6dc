/*
 * Chooses the single piece of advice the fix command prints. advise_fix finds the document most
 * often ranked first, and apply_rules then tries its rules in a fixed order, returning the first
 * that applies or a no-issue outcome. Suggested sizes come from scaled_size and smaller_size_fix,
 * which saturate the float arithmetic into u64 and keep the new size above the overlap. The
 * winning outcome is copied into a report::FixAdvice together with the run's signals.
 */
#include "commands/fix_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/files.h"
#include "util/format.h"

namespace kelvane::commands {
namespace {

// The winning rule's text, moved whole into the advice by advise_fix.
struct RuleOutcome {
  std::string issue;
  std::vector<std::string> causes;
  std::string first_fix;
};

// A non-negative float converted to u64 with saturation at both ends.
std::uint64_t saturating_u64(float x) {
  // The negated test is what sends NaN here, because x <= 0 is false for NaN and the cast below
  // would be undefined.
  if (!(x > 0.0f)) {
    return 0;  // negative, zero and NaN
  }
  // 2^64 is exactly representable as a float; anything at or above it saturates.
  if (x >= 18446744073709551616.0f) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(x);
}

std::string percent_text(float rate) { return util::format_fixed(rate * 100.0f, 0); }

std::vector<std::string> dominance_causes(const diagnostics::ChunkStats& stats,
                                          const config::Config& config) {
  std::vector<std::string> causes;
  const float coarse = static_cast<float>(config.chunk_size) * 1.4f;
  // Chunks count as too coarse when the 95th-percentile token count exceeds 1.4 × chunk_size,
  // truncated. For example, chunk_size 500 gives a limit of 700, so p95 701 adds the first cause.
  if (stats.p95_tokens > saturating_u64(std::trunc(coarse))) {
    causes.emplace_back("chunk size is too large for mixed-topic content");
  }
  if (stats.duplicate_chunks > 0) {
    causes.emplace_back("duplicate/repeated chunk language boosts one document");
  }
  // The dominance issue always carries at least one cause; this generic one is used when neither
  // the size signal nor the duplicate signal fires.
  if (causes.empty()) {
    causes.emplace_back("one broad document is matching many queries more than specific docs");
  }
  return causes;
}

RuleOutcome apply_rules(const FixInputs& in, const std::optional<DominantDoc>& dominant) {
  const auto& stats = in.stats;
  const auto& summary = in.summary;
  const auto& config = in.config;
  // Order decides the outcome, because the first rule that applies returns. A dominant document
  // hides every later signal, and a run with both oversized chunks and expectation failures
  // reports only the oversized chunks.
  if (dominant && dominant->rate >= config.dominant_threshold) {
    return {dominant->doc_id + " dominates " + percent_text(dominant->rate) + "% of top-1 results",
            dominance_causes(stats, config),
            smaller_size_fix(config, 0.5f, "reduce chunk_size from {} to {}")};
  }
  if (stats.large_chunks > 0) {
    return {fmt::format("{} oversized chunks detected (p95 tokens {})", stats.large_chunks,
                        stats.p95_tokens),
            {"chunk boundary is too coarse for document structure"},
            smaller_size_fix(config, 0.7f, "reduce chunk_size from {} to {}")};
  }
  // A ratio of 0.35 means 35 of 100 chunks are small. This advice raises the size by 1.4, so
  // chunk_size 500 becomes 700.
  if (const float ratio = small_chunk_ratio(stats); ratio >= 0.35f) {
    return {percent_text(ratio) + "% of chunks are too small",
            {"splitting is too aggressive for this corpus"},
            fmt::format("increase chunk_size from {} to {}", config.chunk_size,
                        scaled_size(config.chunk_size, 1.4f))};
  }
  if (in.expectation_failures > 0) {
    return {fmt::format("{} expected documents are missing in top-k", in.expectation_failures),
            {"relevant passages are split or diluted across chunks",
             "expected docs may be under-represented lexically"},
            smaller_size_fix(config, 0.5f, "try smaller chunks first: chunk_size {} -> {}")};
  }
  if (summary.no_match_queries > 0) {
    return {fmt::format("{} queries have no reliable match", summary.no_match_queries),
            {"content for those intents may be missing in the corpus",
             "query wording may not align with document wording"},
            "add/expand source docs for missed intents and include exact user phrasing"};
  }
  if (summary.low_similarity_queries > 0) {
    return {fmt::format("{} queries are low similarity", summary.low_similarity_queries),
            {"retrieval language mismatch between queries and docs"},
            "add examples/aliases in docs to match how users phrase these queries"};
  }
  return {"no major retrieval issue detected in current sample",
          {"current chunking and retrieval settings are stable for tested queries"},
          "keep current settings; add harder queries before tuning"};
}

}  // namespace

std::optional<DominantDoc> dominant_document(const diagnostics::SimSummary& summary) {
  const diagnostics::DocFreq* best = nullptr;
  for (const auto& row : summary.top1_freq) {
    if (best == nullptr || row.count > best->count ||
        (row.count == best->count && row.doc_id < best->doc_id)) {
      // Ties go to the smaller doc_id, so the winner does not depend on the order of top1_freq.
      best = &row;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  // Taking the max with 1 keeps an empty run from dividing by zero. For example, 3 top-1 hits over
  // 4 queries gives a rate of 0.75.
  const float total = static_cast<float>(std::max<std::uint64_t>(summary.queries, 1));
  return DominantDoc{best->doc_id, static_cast<float>(best->count) / total};
}

float small_chunk_ratio(const diagnostics::ChunkStats& stats) {
  if (stats.chunks == 0) {
    return 0.0f;
  }
  return static_cast<float>(stats.small_chunks) / static_cast<float>(stats.chunks);
}

std::uint64_t scaled_size(std::uint64_t chunk_size, float factor) {
  // std::round rounds halves away from zero.
  return saturating_u64(std::round(static_cast<float>(chunk_size) * factor));
}

std::string smaller_size_fix(const config::Config& config, float factor,
                             std::string_view template_text) {
  const std::uint64_t size = config.chunk_size;
  const std::uint64_t overlap = config.chunk_overlap;
  // overlap + 1 < size, written so that it cannot overflow.
  if (size == 0 || overlap >= size - 1) {
    return fmt::format(
        "chunk_size is already near minimum for overlap {}; decrease chunk_overlap "
        "first",
        overlap);
  }
  const std::uint64_t x = scaled_size(size, factor);
  // The new size is clamped into [overlap + 1, size - 1], a range the check above guarantees is
  // non-empty. Size 500, overlap 50 and factor 0.5 give 250; size 100, overlap 80 and factor 0.5
  // give 50, which is raised to 81.
  const std::uint64_t next = x < overlap + 1 ? overlap + 1 : std::min(x, size - 1);
  // The template is known only at run time, so fmt::runtime skips the compile-time check; its
  // placeholders receive size, then next.
  return fmt::format(fmt::runtime(template_text), size, next);
}

report::FixAdvice advise_fix(const FixInputs& in) {
  // Computed once and used both by the rules and as a signal in the advice, even when the
  // dominance rule did not win.
  const auto dominant = dominant_document(in.summary);
  RuleOutcome rule = apply_rules(in, dominant);
  report::FixAdvice advice;
  advice.issue = std::move(rule.issue);
  advice.likely_causes = std::move(rule.causes);
  advice.first_fix = std::move(rule.first_fix);
  // The rerun line repeats simulate on the same folder and queries file, so the effect of the fix
  // can be measured.
  advice.rerun =
      "kelvane simulate " + util::path_text(in.docs) + " --queries " + util::path_text(in.queries);
  advice.avg_top1_similarity = in.summary.avg_top1_similarity;
  advice.low_similarity_queries = in.summary.low_similarity_queries;
  advice.no_match_queries = in.summary.no_match_queries;
  advice.expectation_failures = in.expectation_failures;
  if (dominant) {
    advice.dominant_doc = dominant->doc_id;
    advice.dominant_rate = dominant->rate;
  }
  return advice;
}

}  // namespace kelvane::commands
