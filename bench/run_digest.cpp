// Runs one query set over one documents folder through the engine (fast) or the literal
// reference path, with the null embedder and the default settings, and prints a digest of every
// ranked list (ids, score bits, ranks). Equal digests mean equal results; the timing of the two
// modes on the same input is the speed-up of the engine's ranking.
//
//   kelvane_rundigest fast|literal <docs> <queries> [cache_dir]

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "config.h"
#include "loader/corpus.h"
#include "reference/reference_path.h"
#include "retrieval/run.h"

namespace {

using namespace kelvane;

class Digest {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      m_hash = (m_hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    add_word(0xff);
  }
  void add_word(std::uint64_t w) {
    for (int i = 0; i < 8; ++i) {
      m_hash = (m_hash ^ ((w >> (8 * i)) & 0xffu)) * 0x100000001b3ULL;
    }
  }
  std::uint64_t value() const { return m_hash; }

 private:
  std::uint64_t m_hash = 0xcbf29ce484222325ULL;
};

int run(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: kelvane_rundigest fast|literal <docs> <queries> [cache_dir]\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  config::Config config = config::Config::defaults();
  if (argc > 4) {
    config.cache_dir = argv[4];
  }
  auto corpus = loader::load_corpus(argv[2], config);
  if (!corpus) {
    std::fprintf(stderr, "Error: %s\n", corpus.error().message().c_str());
    return 1;
  }
  embeddings::NullEmbedder embedder;
  std::filesystem::path queries = argv[3];
  auto result = mode == "literal" ? reference::run_queries(*corpus, embedder, queries, config)
                                  : retrieval::run_queries(*corpus, embedder, queries, config);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return 1;
  }
  Digest digest;
  for (const retrieval::RetrievalResult& r : result->results) {
    digest.add(r.query_id);
    for (const retrieval::RankedChunk& c : r.ranked) {
      digest.add(c.chunk_id);
      digest.add_word(std::bit_cast<std::uint32_t>(c.score));
      digest.add_word(c.rank);
    }
  }
  std::printf("queries %zu chunks %zu digest %016llx\n", result->results.size(),
              corpus->chunks.size(), static_cast<unsigned long long>(digest.value()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
