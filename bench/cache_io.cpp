// Embedding cache file tool for the benchmarks:
//
//   kelvane_cacheio make <file> <dim> <entries>   writes a cache of random vectors
//   kelvane_cacheio load <file>                   loads the file
//   kelvane_cacheio save <file>                   loads the file, adds one entry, saves it back
//
// Run under /usr/bin/time -v it gives the peak memory of a load and of a load and save.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"

namespace {

using namespace kelvane;

int fail_with(const Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.message().c_str());
  return 1;
}

embeddings::Vector random_vector(std::mt19937_64& gen, std::size_t dim) {
  embeddings::Vector v(dim);
  for (float& x : v) {
    // Components of the size real embedding services return, with full 32-bit precision.
    x = static_cast<float>(static_cast<double>(gen() >> 11) * 0x1.0p-53 - 0.5) * 0.125f;
  }
  return v;
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kelvane_cacheio make|load|save <file> [dim entries]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path path = argv[2];
  if (mode == "make") {
    if (argc < 5) {
      return 2;
    }
    std::filesystem::remove(path);
    auto dim = std::strtoull(argv[3], nullptr, 10);
    auto entries = std::strtoull(argv[4], nullptr, 10);
    auto cache = embeddings::EmbeddingCache::load(path);
    if (!cache) {
      return fail_with(cache.error());
    }
    std::mt19937_64 gen(dim * 1000003 + entries);
    for (unsigned long long i = 0; i < entries; ++i) {
      cache->insert(embeddings::cache_key("entry " + std::to_string(i), dim, "bench"),
                    random_vector(gen, dim));
    }
    auto saved = cache->save();
    return saved ? 0 : fail_with(saved.error());
  }
  auto cache = embeddings::EmbeddingCache::load(path);
  if (!cache) {
    return fail_with(cache.error());
  }
  if (mode == "save") {
    std::mt19937_64 gen(7);
    cache->insert("bench-extra-entry", random_vector(gen, 4));
    auto saved = cache->save();
    if (!saved) {
      return fail_with(saved.error());
    }
  }
  std::printf("entries %zu\n", cache->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
