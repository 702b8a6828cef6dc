#include "embeddings/embedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "embeddings/openai.h"
#include "reference/text_reference.h"

namespace kelvane::embeddings {
namespace {

std::size_t nonzero_count(const Vector& v) {
  std::size_t n = 0;
  for (float x : v) {
    n += x != 0.0f ? 1 : 0;
  }
  return n;
}

TEST(HashEmbeddingTest, CheckValuesAtDimension64) {
  struct Case {
    const char* token;
    std::size_t index;
  };
  for (const Case& c : {Case{"hello", 44}, Case{"world", 8}, Case{"Hello", 24}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(token_hash(c.token) % 64, c.index);
    Vector v = hash_embedding(c.token, 64);
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(v[c.index], 1.0f);
    EXPECT_EQ(nonzero_count(v), 1u);
  }
  // Asked twice, so the remembered token hashes are exercised too.
  for (int round = 0; round < 2; ++round) {
    Vector v = hash_embedding("hello world hello", 64);
    EXPECT_EQ(v[44], 2.0f);
    EXPECT_EQ(v[8], 1.0f);
    EXPECT_EQ(nonzero_count(v), 2u);
  }
}

TEST(HashEmbeddingTest, SplitsAtUnicodeWhiteSpaceOnly) {
  // U+00A0, U+3000 and U+2028 separate tokens; punctuation stays part of the token.
  Vector spaced = hash_embedding("hello\xC2\xA0world\xE3\x80\x80hello\xE2\x80\xA8", 64);
  EXPECT_EQ(spaced, hash_embedding("hello world hello", 64));
  EXPECT_NE(hash_embedding("hello,", 64), hash_embedding("hello", 64));
  // A dimension other than 64 takes the same digest modulo that dimension.
  EXPECT_EQ(hash_embedding("hello", 1536).size(), 1536u);
  EXPECT_EQ(nonzero_count(hash_embedding("hello", 1536)), 1u);
}

TEST(HashEmbeddingTest, TextsWithoutTokensGiveTheZeroVector) {
  for (const char* text : {"", " \t\n ", "\xE2\x80\x83"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hash_embedding(text, 64), Vector(64, 0.0f));
  }
}

// Each token's hash is remembered after its first use; tokens that share a long prefix or
// differ only around the length kept inline must never be mixed up.
TEST(HashEmbeddingTest, RememberedTokensKeepTheirOwnHashes) {
  const std::vector<std::string> tokens = {"abcdefghijklmn",
                                           "abcdefghijklmno",
                                           "abcdefghijklmnop",
                                           "abcdefghijklmnoq",
                                           std::string(40, 'z') + "1",
                                           std::string(40, 'z') + "2",
                                           "x"};
  // At this dimension distinct tokens land on distinct components (SHA-256 fixes where), so a
  // token answered with another's remembered hash shows as two equal vectors.
  std::vector<Vector> alone;
  for (const std::string& token : tokens) {
    alone.push_back(hash_embedding(token, 1u << 16));
    for (std::size_t j = 0; j + 1 < alone.size(); ++j) {
      EXPECT_NE(alone[j], alone.back()) << tokens[j] << " / " << token;
    }
  }
  std::string text;
  Vector sum(1u << 16, 0.0f);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    text += tokens[i] + " ";
    for (std::size_t d = 0; d < sum.size(); ++d) {
      sum[d] += alone[i][d];
    }
  }
  EXPECT_EQ(hash_embedding(text, 1u << 16), sum);
  EXPECT_EQ(hash_embedding(text, 1u << 16), sum);
}

// Tokens of every length from 15 to 40 bytes, many of each length with the same first 16 bytes
// (or, up to 16 bytes, all but the last): a memo that tells tokens apart by a prefix and the length
// mixes them up. Within a length, some differ in their last byte only, some in the byte after
// the first 16, some in every byte after them; ASCII and non-ASCII bytes, never white space.
std::vector<std::string> shared_prefix_tokens() {
  const std::string prefix = "\xC3\xA9prefix-shared-";  // 16 bytes
  // Bytes that are no white space on their own: printable ASCII and every byte from 0x80.
  std::vector<char> bytes;
  for (int b = '!'; b <= 0xFF; ++b) {
    if (b != 0x7F) {
      bytes.push_back(static_cast<char>(b));
    }
  }
  std::mt19937 gen(17);
  std::vector<std::string> tokens;
  for (std::size_t length = 15; length <= 40; ++length) {
    const std::string head = prefix.substr(0, std::min<std::size_t>(length - 1, prefix.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::string token = head + std::string(length - head.size(), 'z');
      switch (i % 3) {
        case 0:
          token.back() = bytes[i];
          break;
        case 1:
          token[head.size()] = bytes[i];
          break;
        default:
          for (std::size_t k = head.size(); k < token.size(); ++k) {
            token[k] = bytes[gen() % bytes.size()];
          }
      }
      tokens.push_back(token);
    }
  }
  return tokens;
}

// Tokens that stress the memo's keys: every length around the packed forms (3, 4, 7, 8, 16,
// 17 bytes), tokens that differ in one middle byte only, long tokens sharing their first and
// last eight bytes, NUL and non-ASCII bytes, invalid UTF-8, and the many tokens of each length
// that share their first 16 bytes.
std::vector<std::string> memo_tokens() {
  std::vector<std::string> tokens = {
      "",         std::string(1, '\0'), std::string(2, '\0'),  "\xC3\xA9",
      "\xE2\x80", "\xFF\xFE",           std::string(3000, 'q')};
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string base(n, 'a');
    tokens.push_back(base);
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string changed = base;
      changed[at] = 'b';
      tokens.push_back(changed);
      changed[at] = '\x80';
      tokens.push_back(changed);
    }
  }
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> byte(1, 255);
  // Enough of them that lookups meet each other's slots.
  for (int i = 0; i < 2000; ++i) {
    tokens.push_back("ABCDEFGH" + std::to_string(i) + "STUVWXYZ");
  }
  for (int i = 0; i < 3000; ++i) {
    std::string token(static_cast<std::size_t>(length(gen)), ' ');
    for (char& c : token) {
      c = static_cast<char>(byte(gen));
    }
    tokens.push_back(token);
  }
  for (std::string& token : shared_prefix_tokens()) {
    tokens.push_back(std::move(token));
  }
  return tokens;
}

TEST(TokenHashMemoTest, AgreesWithThePlainHashAcrossResets) {
  const std::vector<std::string> tokens = memo_tokens();
  std::vector<std::uint64_t> plain;
  plain.reserve(tokens.size());
  for (const std::string& token : tokens) {
    plain.push_back(token_hash(token));
  }
  struct Case {
    const char* name;
    std::size_t max_entries;
  };
  // 1 empties the memo at every new token, 97 several times per round, the default never here.
  for (const Case& c : {Case{"reset at every token", 1}, Case{"reset every 97 tokens", 97},
                        Case{"never reset", TokenHashMemo::DEFAULT_MAX_ENTRIES}}) {
    SCOPED_TRACE(c.name);
    TokenHashMemo memo(c.max_entries);
    // Forwards, then backwards, so every token is asked for both fresh and remembered.
    for (int round = 0; round < 3; ++round) {
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        const std::size_t i = round == 1 ? tokens.size() - 1 - k : k;
        ASSERT_EQ(memo.hash(tokens[i]), plain[i]) << "token " << i << " round " << round;
        // Read in place from a longer text, whose bytes after the token must not count: the
        // token just asked for is found, not added again.
        const std::string text = "\xFF" + tokens[i] + std::string(16, '\xAB');
        const std::size_t held = memo.size();
        ASSERT_EQ(memo.hash(TokenHashMemo::prepare(text, 1, 1 + tokens[i].size())), plain[i])
            << "token " << i << " in place, round " << round;
        ASSERT_EQ(memo.size(), held) << "token " << i << " in place, round " << round;
        ASSERT_LE(memo.size(), c.max_entries);
      }
    }
  }
}

// The embedding as first written: split at White_Space by decoding every character, one SHA-256
// per token.
Vector plain_hash_embedding(std::string_view text, std::uint64_t dim) {
  Vector v(static_cast<std::size_t>(dim), 0.0f);
  for (std::string_view token : reference::split_words(text)) {
    v[static_cast<std::size_t>(token_hash(token) % dim)] += 1.0f;
  }
  return v;
}

TEST(HashEmbeddingTest, AgreesWithThePlainEmbeddingOnRandomTexts) {
  // Words drawn from a small vocabulary (so the memo answers most of them) with ASCII and
  // Unicode white space, multi-byte letters and stray invalid bytes between them.
  const std::vector<std::string> pieces = {"alpha",
                                           "Alpha",
                                           "beta,",
                                           "a",
                                           "longer-token-than-sixteen-bytes",
                                           " ",
                                           "\t",
                                           "\n\n",
                                           "\r",
                                           "\x0B\x0C",
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           std::string(1, '\0'),
                                           "\xC2\xA0",
                                           "\xE3\x80\x80",
                                           "\xE2\x80\xA8",
                                           "\xC3\xA9t\xC3\xA9",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xC2",
                                           "\xE2\x80",
                                           "\xED\xA0\x80",
                                           "\xC2\x85",
                                           "\xE1\x9A\x80",
                                           "x"};
  std::mt19937 gen(5);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 60);
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    for (int n = count(gen); n > 0; --n) {
      text += pieces[pick(gen)];
    }
    SCOPED_TRACE(testing::Message() << "text " << i);
    for (std::uint64_t dim : {std::uint64_t{64}, std::uint64_t{100}, std::uint64_t{1}}) {
      ASSERT_EQ(hash_embedding(text, dim), plain_hash_embedding(text, dim)) << "dim " << dim;
    }
  }
}

// Texts of many tokens that share their first bytes and their length, each embedded twice so
// that the second time every token is answered from memory.
TEST(HashEmbeddingTest, TokensSharingLongPrefixesAgreeWithThePlainEmbedding) {
  const std::vector<std::string> tokens = shared_prefix_tokens();
  std::mt19937 gen(23);
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int n = 0; n < 400; ++n) {
      text += tokens[gen() % tokens.size()] + (n % 7 == 0 ? "\xC2\xA0" : " ");
    }
    SCOPED_TRACE(testing::Message() << "text " << i);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(hash_embedding(text, 1u << 12), plain_hash_embedding(text, 1u << 12));
    }
  }
}

TEST(NullEmbedderTest, OneVectorPerTextInOrder) {
  NullEmbedder embedder;
  EXPECT_EQ(embedder.dim(), 64u);
  auto empty = embedder.embed_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto out = embedder.embed_batch({"world", "", "hello"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], hash_embedding("world", 64));
  EXPECT_EQ((*out)[1], Vector(64, 0.0f));
  EXPECT_EQ((*out)[2], hash_embedding("hello", 64));
}

TEST(CacheKeyTest, CheckValues) {
  EXPECT_EQ(cache_key("abc", 64, "null"),
            "2f87a6bd1ca34685cf734a67b72d4ffd7dbf195014e6f51fd1d8566b07b09ed9");
  EXPECT_EQ(cache_key("abc", 1536, "text-embedding-3-small"),
            "59d49bee7a389646b43197b01f56c2ad49c145b1ecd7f56a7172fc74c2d334f3");
  EXPECT_NE(cache_key("abc", 64, "null"), cache_key("abc", 65, "null"));
  EXPECT_EQ(cache_key("", 0, "").size(), 64u);
}

class BuildEmbedderTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("OPENAI_API_KEY"); }
};

TEST_F(BuildEmbedderTest, NullNeedsNoKey) {
  ::unsetenv("OPENAI_API_KEY");
  auto embedder = build_embedder(config::Config{});
  ASSERT_TRUE(embedder);
  EXPECT_EQ((*embedder)->dim(), 64u);
}

TEST_F(BuildEmbedderTest, OpenAIKeyMustBePresentAndUnicode) {
  config::Config config;
  config.embedder = config::EmbedderConfig::openai("m", "http://127.0.0.1:9/v1");
  ::unsetenv("OPENAI_API_KEY");
  auto absent = build_embedder(config);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "OPENAI_API_KEY not set for openai embedder");

  ::setenv("OPENAI_API_KEY", "bad\xFFkey", 1);
  auto invalid = build_embedder(config);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "OPENAI_API_KEY not set for openai embedder");

  ::setenv("OPENAI_API_KEY", "", 1);
  auto empty = build_embedder(config);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->dim(), 1536u);
}

TEST(OpenAIRequestTest, UrlDropsEveryTrailingSlash) {
  EXPECT_EQ(openai_url("https://api.example/v1"), "https://api.example/v1/embeddings");
  EXPECT_EQ(openai_url("https://api.example/v1///"), "https://api.example/v1/embeddings");
  EXPECT_EQ(openai_url(""), "/embeddings");
}

std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? "w" : " w";
  }
  return out;
}

TEST(OpenAIRequestTest, TokenEstimateIsCeilOfWordsTimes133) {
  EXPECT_EQ(token_estimate(""), 0u);
  EXPECT_EQ(token_estimate(" \n "), 0u);
  EXPECT_EQ(token_estimate("one"), 2u);
  EXPECT_EQ(token_estimate(words(3)), 4u);
  EXPECT_EQ(token_estimate(words(100)), 133u);
  // 1000 × 1.33f is 1330.0000 in 32-bit floats, so no extra unit from the ceiling.
  EXPECT_EQ(token_estimate(words(1000)), 1330u);
}

TEST(OpenAIRequestTest, GreedyBatching) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"100 one-word texts", std::vector<std::string>(100, "w"), {64, 36}},
      {"1000-word texts two per batch", std::vector<std::string>(5, words(1000)), {2, 2, 1}},
      {"a very long text goes alone", {words(5000), "a", "b"}, {1, 2}},
      {"empty texts count nothing", std::vector<std::string>(130, ""), {64, 64, 2}},
      // Estimates 1999 + 2: below 2000 the next text still joins; 1998 + 2 reaches 2000 exactly,
      // which closes the batch.
      {"reaching 2000 closes the batch", {words(1503), "a", words(1502), "b", "c"}, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(plan_batches(views), c.sizes);
  }
}

TEST(OpenAIRequestTest, CompactBodyWithInputThenModel) {
  std::vector<std::string_view> texts = {"a \"q\"", "", "line\nbreak"};
  EXPECT_EQ(request_body(texts, "text-embedding-3-small"),
            R"({"input":["a \"q\"","","line\nbreak"],"model":"text-embedding-3-small"})");
  EXPECT_EQ(request_body({}, "m"), R"({"input":[],"model":"m"})");
}

TEST(OpenAIReplyTest, ReadsEmbeddingsInArrayOrder) {
  auto out = parse_embedding_response(
      R"({"object":"list","data":[{"index":1,"embedding":[1.5,-2,3e-2],"object":"embedding"},)"
      R"({"embedding":[],"index":0}],"model":"m","usage":{"total_tokens":3}})");
  ASSERT_TRUE(out) << out.error().describe();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], (Vector{1.5f, -2.0f, 0.03f}));
  EXPECT_TRUE((*out)[1].empty());
}

TEST(OpenAIReplyTest, NumbersBecome32BitFloats) {
  auto out = parse_embedding_response(
      R"({"data":[{"embedding":[0.1,18446744073709551615,-9223372036854775808,1e39,-1e300,)"
      R"(18446744073709551616,-99999999999999999999,1)" +
      std::string(40, '0') + R"(,1e400,-1e400,1e-400,1.0000000596046448]}],"x":1e99999})");
  ASSERT_TRUE(out) << out.error().describe();
  const Vector& v = (*out)[0];
  constexpr float INF = std::numeric_limits<float>::infinity();
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_EQ(v[1], 18446744073709551615.0f);
  EXPECT_EQ(v[2], -9223372036854775808.0f);
  EXPECT_EQ(v[3], INF);
  EXPECT_EQ(v[4], -INF);
  // Beyond the 64-bit integers and the doubles: still the nearest float.
  EXPECT_EQ(v[5], 18446744073709551616.0f);
  EXPECT_EQ(v[6], -1e20f);
  EXPECT_EQ(v[7], INF);
  EXPECT_EQ(v[8], INF);
  EXPECT_EQ(v[9], -INF);
  EXPECT_EQ(v[10], 0.0f);
  // Rounded once from the decimal text, not through a double.
  EXPECT_EQ(v[11], 1.00000012f);
}

TEST(OpenAIReplyTest, MalformedRepliesAreParseFailures) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"not JSON", "<html>oops</html>"},
      {"not an object", "[1,2]"},
      {"missing data", R"({"object":"list"})"},
      {"data not an array", R"({"data":{}})"},
      {"data null", R"({"data":null})"},
      {"missing embedding", R"({"data":[{"index":0}]})"},
      {"item not an object", R"({"data":[[1]]})"},
      {"embedding not an array", R"({"data":[{"embedding":1}]})"},
      {"non-number component", R"({"data":[{"embedding":[1,"2"]}]})"},
      {"null component", R"({"data":[{"embedding":[null]}]})"},
      {"malformed number", R"({"data":[{"embedding":[01]}]})"},
      {"malformed number in a skipped key", R"({"data":[],"x":[1.]})"},
      {"unclosed nesting in a skipped key", R"({"data":[],"x":[[[]]})"},
      {"repeated embedding", R"({"data":[{"embedding":[],"embedding":[]}]})"},
      {"trailing text", R"({"data":[]} x)"},
      {"invalid UTF-8", "{\"data\":[],\"x\":\"\xFF\"}"},
      {"truncated", R"({"data":[{"embedding":[1,2)"},
      {"repeated data", R"({"data":[],"data":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = parse_embedding_response(c.body);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "parsing openai embedding response");
    EXPECT_EQ(out.error().chain().size(), 2u);
  }
}

TEST(OpenAIReplyTest, ErrorStatusMessage) {
  const std::string long_body = std::string(200, 'a') + std::string(100, 'b');
  std::string accented;
  for (int i = 0; i < 300; ++i) {
    accented += "\xC3\xA9";  // é, two bytes
  }
  std::string accented_200;
  for (int i = 0; i < 200; ++i) {
    accented_200 += "\xC3\xA9";
  }
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"empty body", 503, "", "openai embedding error status 503"},
      {"short body", 401, "nope", "openai embedding error status 401: nope"},
      {"300 characters keep 200", 500, long_body,
       "openai embedding error status 500: " + std::string(200, 'a')},
      {"characters, not bytes", 429, accented,
       "openai embedding error status 429: " + accented_200},
      {"invalid UTF-8 becomes U+FFFD", 400, "x\xFFy",
       "openai embedding error status 400: x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_status_message(c.status, c.body), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::embeddings
