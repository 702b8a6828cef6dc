// Inputs the fuzz targets found trouble with, and inputs of extreme nesting, replayed through the
// same entry points the fuzz targets call. Each must now pass every property of its entry point
// (and, under the sanitizer build, without a memory error or undefined behaviour).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../fuzz/fuzz_entries.h"
#include "test_support.h"

namespace kelvane::fuzz {
namespace {

using Entry = std::function<std::string(std::string_view)>;

// The entry points write their file inputs into a scratch directory, removed after each test.
class FuzzRegressionTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(scratch_dir()); }
};

struct Case {
  const char* name;
  Entry entry;
  std::string input;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// The whole literal, NUL bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

TEST_F(FuzzRegressionTest, FoundInputsKeepEveryProperty) {
  const Case cases[] = {
      // yaml-cpp's LoadAll never returned on this stream: every call gave the same document.
      // The first byte picks the file name q.yaml; the same text as q.txt is read as lines.
      {"queries: LoadAll looped forever", fuzz_queries, "\x01,:a"},
      {"queries: the same stream in a .txt file", fuzz_queries, bytes("\x00,:a")},
      {"queries: the fuzzer's original input", fuzz_queries,
       bytes("y,:expe@j\x03\x00"
             "0`\x00"
             "0``\x00\x00 j\x03\x00")},
      // A NUL byte followed by '_' in a plain scalar came back from yaml-cpp as the lone byte
      // 0xA0, so a metadata value was not UTF-8.
      {"front matter: NUL byte in a scalar", fuzz_front_matter,
       bytes("---\nowner: 99\x00_\nk: v\n---\nbody\n")},
      {"front matter: the fuzzer's original input", fuzz_front_matter,
       bytes("---\n(itle: Gu2de\nversion: \xae\xff\xff\xff"
             "2.0\nowner:big: 99999\x00"
             "_\non: "
             "\xcf\xcf\xcf\xcf\xcf\xcf\xcfi\xfe\xff\xff\xff\xff\xff\xff\xff\nt: !pin\n -b\r\n"
             "----\r\n--")},
      // yaml-cpp wrote the escapes \N and \_ of a double-quoted scalar as the lone bytes 0x85
      // and 0xA0, so keys and values were not UTF-8.
      {"front matter: escapes \\N and \\_", fuzz_front_matter,
       bytes("---\n\"k\\N\": \"a\\N\\_b\"\nt: !x \"\\_\"\n---\nbody\n")},
      {"queries: escapes \\N and \\_ in YAML", fuzz_queries,
       bytes("\x01queries:\n- id: \"a\\N\"\n  query: \"b\\_\"\n  expect_docs: [\"\\N\"]\n")},
      {"queries: NUL byte in a YAML query", fuzz_queries,
       bytes("\x01queries:\n- id: a\x00_\n  query: b\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry(c.input), "");
  }
}

// The escapes yaml-cpp writes as lone Latin-1 bytes read as the characters they stand for.
TEST_F(FuzzRegressionTest, EscapesNelAndNbspReadAsTheirCharacters) {
  auto metadata = loader::metadata_from_block("\"k\\N\": \"a\\N\\_b\"\nplain: caf\xc3\xa9");
  EXPECT_EQ(metadata["k\xc2\x85"],
            "a\xc2\x85\xc2\xa0"
            "b");
  EXPECT_EQ(metadata["plain"], "caf\xc3\xa9");
}

// Deep nesting must end in an error or in no metadata, never in a stack overflow.
TEST_F(FuzzRegressionTest, DeepNestingIsRefusedWithoutOverflow) {
  constexpr std::size_t DEPTH = 100000;
  const Case cases[] = {
      {"front matter: flow sequences", fuzz_front_matter,
       "---\nk: " + repeat("[", DEPTH) + "\n---\nbody\n"},
      {"front matter: flow mappings", fuzz_front_matter,
       "---\nk: " + repeat("{a: ", DEPTH) + "\n---\nbody\n"},
      {"front matter: block sequences", fuzz_front_matter,
       "---\nk:\n" + repeat("- ", DEPTH) + "x\n---\nbody\n"},
      {"queries: flow sequences in YAML", fuzz_queries, "\x01queries: " + repeat("[", DEPTH)},
      {"queries: flow sequences in a .txt file", fuzz_queries,
       std::string(1, '\0') + "queries: " + repeat("[", DEPTH)},
      {"configuration: arrays", fuzz_config, "a = " + repeat("[", DEPTH)},
      {"configuration: inline tables", fuzz_config, "a = " + repeat("{b=", DEPTH)},
      {"embedding cache: arrays", fuzz_cache, "{\"x\":" + repeat("[", DEPTH)},
      {"embeddings reply: arrays", fuzz_embeddings_reply,
       bytes("\x00\xc8") + "{\"data\":" + repeat("[", DEPTH)},
      {"stored report: unknown key", fuzz_report, "{\"x\":" + repeat("[", DEPTH) + "}"},
      {"stored report: summary", fuzz_report, "{\"sim_summary\":" + repeat("[", DEPTH) + "}"},
      {"stored report: closed arrays", fuzz_report,
       "{\"x\":" + repeat("[", 1000) + repeat("]", 1000) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry(c.input), "");
  }
}

// The seed corpora of the fuzz targets pass too, so a change that breaks a seed is seen in the
// normal suite and not only when fuzzing.
TEST_F(FuzzRegressionTest, SeedCorporaKeepEveryProperty) {
  const std::pair<const char*, Entry> targets[] = {
      {"cli", fuzz_cli},
      {"config", fuzz_config},
      {"front_matter", fuzz_front_matter},
      {"chunker", fuzz_chunker},
      {"queries", fuzz_queries},
      {"cache", fuzz_cache},
      {"embeddings_reply", fuzz_embeddings_reply},
      {"report", fuzz_report},
  };
  const std::filesystem::path root = std::filesystem::path(KELVANE_SOURCE_DIR) / "fuzz" / "corpus";
  for (const auto& [name, entry] : targets) {
    std::size_t seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(root / name)) {
      SCOPED_TRACE(file.path().string());
      EXPECT_EQ(entry(testing::read_file(file.path())), "");
      ++seeds;
    }
    EXPECT_GT(seeds, 0u) << name;
  }
}

}  // namespace
}  // namespace kelvane::fuzz
