// Microbenchmarks of the hot functions. The corpus benchmarks read the generated corpus named
// by KELVANE_BENCH_CORPUS (a folder with docs/ and queries.txt, as gen_corpus.py writes it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunker.h"
#include "config.h"
#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "loader/corpus.h"
#include "reference/reference_path.h"
#include "retrieval/kernels.h"
#include "retrieval/run.h"

namespace {

using namespace kelvane;

// Everything the corpus benchmarks share, filled once by bench_corpus. embedded holds one entry
// per chunk of corpus.chunks, in chunk order, and query_vectors one per entry of queries, so the
// ranking benchmarks can pass queries[q] together with query_vectors[q].
struct BenchCorpus {
  config::Config config = config::Config::defaults();
  loader::Corpus corpus;
  std::vector<loader::Document> documents;  // with their normalised texts, for the chunker
  retrieval::EmbeddedChunks embedded;
  std::vector<retrieval::QuerySpec> queries;
  std::vector<embeddings::Vector> query_vectors;
};

// Loaded once: the corpus, its null-embedder vectors and the queries.
const BenchCorpus* bench_corpus() {
  // A function-local static, so the lambda runs only on the first call. Any failure leaves the
  // pointer null for the rest of the process, and every later call returns null without trying
  // again.
  static std::unique_ptr<BenchCorpus> loaded = []() -> std::unique_ptr<BenchCorpus> {
    const char* dir = std::getenv("KELVANE_BENCH_CORPUS");
    if (dir == nullptr) {
      return nullptr;
    }
    auto b = std::make_unique<BenchCorpus>();
    // The corpus and the raw documents are read separately from the same docs folder:
    // corpus.chunks feeds the ranking benchmarks, and the documents feed the chunker benchmark.
    auto corpus = loader::load_corpus(std::filesystem::path(dir) / "docs", b->config);
    if (!corpus) {
      return nullptr;
    }
    b->corpus = std::move(*corpus);
    auto documents = loader::load_documents(std::filesystem::path(dir) / "docs");
    if (!documents) {
      return nullptr;
    }
    b->documents = std::move(*documents);
    // Normalised here, outside any timed loop, so BM_chunk_document times only chunk_document.
    for (loader::Document& d : b->documents) {
      d.text = loader::normalize_text(d.text);
    }
    for (const chunker::Chunk& c : b->corpus.chunks) {
      b->embedded.emplace_back(c.id, embeddings::hash_embedding(c.text, 64));
    }
    auto queries = retrieval::load_queries(std::filesystem::path(dir) / "queries.txt", {});
    if (!queries) {
      return nullptr;
    }
    b->queries = std::move(*queries);
    for (const retrieval::QuerySpec& q : b->queries) {
      b->query_vectors.push_back(embeddings::hash_embedding(q.query, 64));
    }
    return b;
  }();
  return loaded.get();
}

// The corpus, or null after marking the benchmark skipped.
const BenchCorpus* require_corpus(benchmark::State& state) {
  const BenchCorpus* b = bench_corpus();
  // Empty chunks or queries are skipped too. typical_chunk indexes the middle of the chunks, and
  // the ranking loops take q modulo queries.size(), which would divide by zero.
  if (b == nullptr || b->corpus.chunks.empty() || b->queries.empty()) {
    state.SkipWithError("KELVANE_BENCH_CORPUS not set, unreadable or empty");
    return nullptr;
  }
  return b;
}

// A chunk of typical length (the median chunk of the corpus).
const chunker::Chunk& typical_chunk(const BenchCorpus& b) {
  // Pointers are ordered rather than the chunks themselves, so the returned reference points into
  // the corpus. nth_element only partitions: the element at size/2 is the one a full sort would
  // put there. With chunks of 10, 40, 20, 30 and 50 tokens it is the 30-token chunk; with an even
  // count it is the upper of the two middle ones.
  std::vector<const chunker::Chunk*> sorted;
  for (const chunker::Chunk& c : b.corpus.chunks) {
    sorted.push_back(&c);
  }
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end(), [](const chunker::Chunk* x, const chunker::Chunk* y) {
                     return x->token_count < y->token_count;
                   });
  return *sorted[sorted.size() / 2];
}

void BM_hash_embedding(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  const chunker::Chunk& chunk = typical_chunk(*b);
  // Only the embedding of the one median chunk is timed. Throughput is iterations times that
  // chunk's text length.
  for (auto _ : state) {
    benchmark::DoNotOptimize(embeddings::hash_embedding(chunk.text, 64));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.text.size()));
}
BENCHMARK(BM_hash_embedding);

void BM_cosine_similarity(benchmark::State& state) {
  // The argument is the vector length, registered below as 64 and 1536. The fixed seed gives the
  // same vectors on every run.
  auto dim = static_cast<std::size_t>(state.range(0));
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  embeddings::Vector q(dim);
  embeddings::Vector c(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    q[i] = dist(gen);
    c[i] = dist(gen);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(retrieval::cosine_similarity(q, c));
  }
}
BENCHMARK(BM_cosine_similarity)->Arg(64)->Arg(1536);

void BM_score_chunk(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  const chunker::Chunk& chunk = typical_chunk(*b);
  const std::string& query = b->queries.front().query;
  for (auto _ : state) {
    // The query and the chunk stay fixed across iterations, so each iteration times one call on
    // identical inputs.
    benchmark::DoNotOptimize(retrieval::score_chunk(query, chunk, 0.5f));
  }
}
BENCHMARK(BM_score_chunk);

// One query against every chunk, the ranking index built inside the call.
void BM_rank_chunks(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  // Only chunk_index is built outside the timed loop. q cycles through the queries and wraps at
  // queries.size(), so the time is averaged over the whole query set.
  auto index = retrieval::chunk_index(b->corpus.chunks);
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        retrieval::rank_chunks(b->embedded, index, b->queries[q].query, b->query_vectors[q], 5));
    q = (q + 1) % b->queries.size();
  }
  // Reports how many chunks each query was ranked against, next to the time.
  state.counters["chunks"] = static_cast<double>(b->embedded.size());
}
BENCHMARK(BM_rank_chunks)->Unit(benchmark::kMillisecond);

// One query against every chunk with the index of the run already built: the per-query cost.
void BM_rank_indexed_query(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  auto index = retrieval::chunk_index(b->corpus.chunks);
  // Built once, before timing. The gap between this benchmark and BM_rank_chunks is therefore the
  // cost of building the ranking index on each call.
  retrieval::RankingIndex ranking(b->embedded, index);
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ranking.rank(b->queries[q].query, b->query_vectors[q], 5));
    q = (q + 1) % b->queries.size();
  }
  state.counters["chunks"] = static_cast<double>(b->embedded.size());
}
BENCHMARK(BM_rank_indexed_query)->Unit(benchmark::kMillisecond);

void BM_rank_chunks_literal(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  // The same loop as BM_rank_chunks, but through the reference namespace with its own chunk_index.
  // Comparing the two shows the retrieval path's speed against the reference one on the same
  // queries.
  auto index = reference::chunk_index(b->corpus.chunks);
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        reference::rank_chunks(b->embedded, index, b->queries[q].query, b->query_vectors[q], 5));
    q = (q + 1) % b->queries.size();
  }
  state.counters["chunks"] = static_cast<double>(b->embedded.size());
}
BENCHMARK(BM_rank_chunks_literal)->Unit(benchmark::kMillisecond);

void BM_chunk_document(benchmark::State& state) {
  const BenchCorpus* b = require_corpus(state);
  if (b == nullptr) {
    return;
  }
  // Bytes of all normalised documents, summed once before timing. Each iteration chunks every
  // document, so the throughput covers the whole set.
  std::size_t bytes = 0;
  for (const loader::Document& d : b->documents) {
    bytes += d.text.size();
  }
  for (auto _ : state) {
    // Reset each iteration, so every pass starts numbering from zero. chunk_document advances it;
    // fuzz_chunker checks that it ends equal to the number of chunks returned.
    std::uint64_t counter = 0;
    for (const loader::Document& d : b->documents) {
      benchmark::DoNotOptimize(chunker::chunk_document(d, b->config, counter));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["documents"] = static_cast<double>(b->documents.size());
}
BENCHMARK(BM_chunk_document)->Unit(benchmark::kMillisecond);

// A cache file of random vectors under KELVANE_BENCH_CACHE_DIR (the one bench/run.sh makes
// with kelvane_cacheio, else 50,000 entries at dimension 64 and 3,000 at 1536).
std::filesystem::path cache_file(std::size_t dim) {
  // Without KELVANE_BENCH_CACHE_DIR the system temp directory is used. Each dimension gets its own
  // folder, e.g. cache64/embeddings.json.
  const char* base = std::getenv("KELVANE_BENCH_CACHE_DIR");
  auto dir =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      ("cache" + std::to_string(dim));
  auto path = dir / "embeddings.json";
  // An existing file is used as is, whatever its entry count; it is generated only when absent.
  if (std::filesystem::exists(path)) {
    return path;
  }
  std::filesystem::create_directories(dir);
  auto cache = embeddings::EmbeddingCache::load(path);
  std::mt19937_64 gen(dim);
  // Any dimension other than 64 gets 3,000 entries. The generator is seeded by the dimension, so a
  // given dimension always produces the same vectors.
  std::size_t entries = dim == 64 ? 50000 : 3000;
  for (std::size_t i = 0; i < entries; ++i) {
    embeddings::Vector v(dim);
    for (float& x : v) {
      // The top 53 bits of a 64-bit draw are scaled into [0, 1), shifted by -0.5 and multiplied by
      // 0.125, so every component lies within ±0.0625.
      x = static_cast<float>(static_cast<double>(gen() >> 11) * 0x1.0p-53 - 0.5) * 0.125f;
    }
    cache->insert(embeddings::cache_key("entry " + std::to_string(i), dim, "bench"), std::move(v));
  }
  (void)cache->save();
  return path;
}

void BM_cache_load(benchmark::State& state) {
  // The file size is read once, before timing. Each iteration counts as reading the whole file.
  auto path = cache_file(static_cast<std::size_t>(state.range(0)));
  auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto cache = embeddings::EmbeddingCache::load(path);
    if (!cache) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(cache->size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_cache_load)->Arg(64)->Arg(1536)->Unit(benchmark::kMillisecond);

void BM_cache_save(benchmark::State& state) {
  auto path = cache_file(static_cast<std::size_t>(state.range(0)));
  auto bytes = std::filesystem::file_size(path);
  auto cache = embeddings::EmbeddingCache::load(path);
  if (!cache) {
    state.SkipWithError("load failed");
    return;
  }
  // The extra vector has the benchmark's dimension. The same key and vector are inserted before
  // every save, so each iteration times one insert plus a full save.
  embeddings::Vector extra(static_cast<std::size_t>(state.range(0)), 0.25f);
  for (auto _ : state) {
    cache->insert("bench-extra-entry", extra);
    if (!cache->save()) {
      state.SkipWithError("save failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_cache_save)->Arg(64)->Arg(1536)->Unit(benchmark::kMillisecond);

}  // namespace

// The plain loop compiled twice, for AVX2 and for the baseline, the form picked at load time.
// No FMA in either target, so every product is rounded before it is added, as in the plain loop.
__attribute__((target_clones("avx2", "default"))) void block_dots_clones(
    const float* __restrict block, std::size_t blocks, const float* __restrict query,
    std::size_t dim, float* __restrict dots) {
  // Blocks are lane-interleaved. Block b starts at float b*dim*LANES, and component i of its LANES
  // vectors fills the LANES consecutive floats at offset i*LANES. The inner loop therefore reads
  // one contiguous row per query component.
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* __restrict base = block + b * dim * retrieval::kernels::LANES;
    // One running sum per lane, zeroed for each block. Products are added in component order,
    // which fixes how each sum is rounded.
    float dot[retrieval::kernels::LANES] = {};
    for (std::size_t i = 0; i < dim; ++i) {
      const float q = query[i];
      const float* __restrict row = base + i * retrieval::kernels::LANES;
#pragma GCC unroll 8
      // The fixed trip count LANES and the __restrict pointers let this loop run across all lanes
      // at once.
      for (std::size_t l = 0; l < retrieval::kernels::LANES; ++l) {
        dot[l] += q * row[l];
      }
    }
    // dots[b*LANES + l] receives lane l of block b, so dots must hold blocks*LANES floats.
    for (std::size_t l = 0; l < retrieval::kernels::LANES; ++l) {
      dots[b * retrieval::kernels::LANES + l] = dot[l];
    }
  }
}

// The dot-product kernels side by side on the medium corpus's chunk count: the plain loop, the
// plain loop compiled for AVX2 and the baseline (target_clones), and the hand-written forms.
void block_dots_ab(benchmark::State& state, int form) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  // Ceiling division rounds 23624 up to whole blocks. If LANES were 16 this would give 1477
  // blocks, with the last block half filled.
  const std::size_t blocks = (23624 + retrieval::kernels::LANES - 1) / retrieval::kernels::LANES;
  std::vector<float> block(blocks * dim * retrieval::kernels::LANES);
  std::vector<float> query(dim);
  // Fixed, repeating inputs (periods 7 and 5), so every form works on the same data.
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<float>(i % 7) * 0.25f;
  }
  for (std::size_t i = 0; i < dim; ++i) {
    query[i] = static_cast<float>(i % 5) * 0.5f;
  }
  std::vector<float> dots(blocks * retrieval::kernels::LANES);
  for (auto _ : state) {
    namespace k = retrieval::kernels;
    // form selects the kernel: 0 is the plain loop, 1 the clones above, 2 block_dots, and any
    // other value block_dots_sse2. The registrations below pass 0 to 3.
    switch (form) {
      case 0:
        k::block_dots_plain(block.data(), blocks, query.data(), dim, dots.data());
        break;
      case 1:
        block_dots_clones(block.data(), blocks, query.data(), dim, dots.data());
        break;
      case 2:
        k::block_dots(block.data(), blocks, query.data(), dim, dots.data());
        break;
      default:
        k::block_dots_sse2(block.data(), blocks, query.data(), dim, dots.data());
        break;
    }
    // dots is never read otherwise, so this keeps the kernel calls from being removed.
    benchmark::DoNotOptimize(dots.data());
  }
}
// Each form is registered under its own name at both dimensions and reported in microseconds.
BENCHMARK_CAPTURE(block_dots_ab, plain, 0)->Arg(64)->Arg(1536)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(block_dots_ab, clones, 1)->Arg(64)->Arg(1536)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(block_dots_ab, hand_avx2, 2)->Arg(64)->Arg(1536)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(block_dots_ab, hand_sse2, 3)->Arg(64)->Arg(1536)->Unit(benchmark::kMicrosecond);

// Expands to a main that runs every registered benchmark.
BENCHMARK_MAIN();
