// The streaming reader and writer of the embedding cache file, held to the DOM reader and the
// in-memory writer they replace (tests/reference/cache_reference.h): the same accept/reject,
// the same outermost messages, the same float bits and the same bytes.

#include "embeddings/cache_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "reference/cache_reference.h"
#include "test_support.h"
#include "util/format.h"

namespace kelvane::embeddings {
namespace {

using kelvane::reference::CacheEntries;
using kelvane::testing::TempDir;

std::string bytes(const char* data, std::size_t size) { return std::string(data, size); }

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

class CacheIoTest : public ::testing::Test {
 protected:
  // Writes the text to the cache file and compares the two readers on it.
  std::string compare_on(const std::string& text) const {
    dir.write("embeddings.json", text);
    return reference::compare_cache_readers(dir / "embeddings.json");
  }

  // The same on the number alone in a file, and followed by more text: the reader parses a
  // number in place only with enough bytes after it, so the two take different paths.
  std::string compare_on_number(const std::string& number) const {
    for (const std::string& text :
         {"{\"k\":[" + number + "]}", "{\"k\":[" + number + "]}" + std::string(80, ' '),
          "{\"k\":[" + number + ",0.5]," + std::string(80, ' ') + "\"l\":[]}"}) {
      if (std::string diff = compare_on(text); !diff.empty()) {
        return diff + " in " + util::debug_text(text);
      }
    }
    return {};
  }

  // Reads the concatenated pieces as the cache file, handed to the reader one piece per read: the
  // file is a named pipe, and a thread writes each piece only once the reader has taken every byte
  // of the one before, so that each read returns exactly one piece however fast either side runs,
  // and the data the reader holds ends where a piece ends. Each piece is at most PIPE_BUF bytes,
  // so that it arrives whole.
  Result<cache_io::Entries> read_in_pieces(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (piece.size() > PIPE_BUF) {
        return fail("a piece longer than PIPE_BUF");
      }
    }
    const auto fifo = dir / "pipe";
    if (!std::filesystem::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) {
      return fail("cannot make the pipe");
    }
    // A reader that never reads keeps the pipe open, so that no write fails when the reader under
    // test stops early; the writing end is open before that reader opens, so it never waits.
    const int idle = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int out = idle < 0 ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) {
      ::close(idle);
      return fail("cannot open the pipe");
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      for (const std::string& piece : pieces) {
        if (done ||
            ::write(out, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
          break;
        }
        int unread = 0;
        while (!done && ::ioctl(out, FIONREAD, &unread) == 0 && unread > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
      ::close(out);  // the end of the file
    });
    Result<cache_io::Entries> entries = cache_io::read_entries(fifo);
    done = true;
    feeder.join();
    ::close(idle);
    return entries;
  }

  TempDir dir;
};

// Texts of every form the file may take, and of every way it can be broken. Only the two readers'
// agreement is checked here; the next test pins what some of them give.
TEST_F(CacheIoTest, HandMadeTextsReadAsTheDomReaderReadsThem) {
  const std::vector<std::string> texts = {
      "{}", " {} ", "\t\r\n{\n}\n", "{\"a\":[]}", "{ \"a\" : [ 1 , 2.5 ] , \"b\" : [ ] }",
      "\n\t{\r\"a\"\n:\t[\r-1\n,\t2\r]\n}\r\n",
      "{\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u00E9\\u0000\\uD83D\\uDE00\\ud83d\\ude00\":[1]}",
      "{\"a\":[1],\"a\":[2,3]}", "{\"a\":[1],\"b\":[2],\"a\":[]}",
      "{\"\xC3\xA9\xF0\x9F\x98\x80\":[1]}", "{\"a\x7F\":[]}", "{\"\":[0]}",
      // Not a cache file, or not JSON at all.
      "", " ", "\n\t", "[]", "1", "null", "\"a\"", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":[1}",
      "{\"a\":[1]", "{\"a\":[1],}", "{,}", "{\"a\":[1,]}", "{\"a\":[,1]}", "{\"a\":[1 2]}",
      "{\"a\" [1]}", "{a:[1]}", "{'a':[1]}", "{\"a\":1}", "{\"a\":[[1]]}", "{\"a\":[\"x\"]}",
      "{\"a\":[true]}", "{\"a\":[null]}", "{\"a\":{}}", "{\"a\":[1],\"b\":{\"c\":[1]}}",
      "{\"a\":[1],\"b\":[\"x\"]}", "[1]", "{\"a\":[1]}[", "{\"a\":[1]}\"", "{\"a\":[1]}1",
      "{\"a\":[tru]}", "{\"a\":[1],\"b\":[nul]}",
      // Text after the object, and bytes JSON does not count as whitespace.
      "{}x", "{}{}", "{} []", "\xEF\xBB\xBF{}", "{\v}", "{\f}", "{\"a\":[1]\xC2\xA0}",
      bytes("{}\0", 3), bytes("\0{}", 3), bytes("{\"a\":[1,\0 2]}", 13),
      // Strings: control characters, invalid UTF-8, escapes and surrogates.
      bytes("{\"a\0b\":[]}", 10), "{\"a\x01\":[]}", "{\"a\tb\":[]}", "{\"a\nb\":[]}",
      "{\"\xFF\":[]}", "{}\xFF", "{\"a\":[1]}\xC3", "{\"\xC0\x80\":[]}", "{\"\xED\xA0\x80\":[]}",
      "{\"\xF4\x90\x80\x80\":[]}", "{\"\xE2\x82\":[]}", "{\"\x80\":[]}", "{\"\\ud800\":[]}",
      "{\"\\ud800x\":[]}", "{\"\\ud800\\u0041\":[]}", "{\"\\ud800\\ud800\":[]}",
      "{\"\\ud800\\\":[]}", "{\"\\udc00\":[]}", "{\"\\udfff\\ud800\":[]}", "{\"\\u12\":[]}",
      "{\"\\u12g4\":[]}", "{\"\\x\":[]}", "{\"\\U0041\":[]}", "{\"\\", "{\"\\u", "{\"a:[]}", "{\"a",
      "{\"a\":[1]}  \n\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(util::debug_text(text));
    EXPECT_EQ(compare_on(text), "");
  }
}

// Every number form, each in a file of its own so that one refused number refuses one file.
TEST_F(CacheIoTest, NumberFormsReadAsTheDomReaderReadsThem) {
  const std::vector<std::string> numbers = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "1.5", "1E5", "1e+5", "1e-5", "1E-05", "1e0",
      "1e00000000000000000000000000001", "0e99999999999999999999999", "-0e-99999999999999", "1e999",
      "-1e999", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1.8e308", "1e-400",
      "-1e-400", "4.9e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
      "2.2250738585072011e-308", "3.4028234663852886e38", "3.4028235677973366e38",
      "3.4028235677973367e38", "3.5e38", "-3.5e38", "1.1754943508222875e-38", "1.4e-45",
      "7.006492321624085e-46", "7.006492321624086e-46", "1e-46", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "99999999999999999999", "123456789012345678901234",
      "-12345678901234567890", "16777217", "16777217.0", "9007199254740993", "9007199254740993.0",
      "1.2345678901234567890123", "0.000000000000000000000000000000000000000000001",
      "100000000000000000000000e-400", "1000000000000000000000000000000000000000000000e-50",
      "0.30000001192092895507812500000000000000000000000001",
      "0.3000000119209289550781249999999999999999999999999",
      "1.00000005960464477539062500000000000000000000000000001", "0.1", "1e22", "1e23",
      "9007199254740992e22", "9007199254740993e-22", "4503599627370496.5",
      // Fractions around the eight-byte reads, exponents of one to three digits, the edges of
      // the exact powers of ten and of the 2^53 mantissa.
      "0.1234567", "0.12345678", "-0.123456789", "0.1234567890", "0.123456789012345",
      "0.1234567890123456", "0.12345678901234567", "1.234567890123456789", "12.34567890123456789",
      "0.00000000000000000001", "1.5e-5", "1.5e-05", "1.5E+22", "1.5e22", "1.5e-22", "1.5e23",
      "1.5e-23", "1.5e005", "-9.99e-45", "9007199254740992.5", "9007199254740993.5", "0.5e-22",
      "123456789012345678.9", "1234567890123456789.5", "0.0e-99", "-0.0e22",
      // Malformed.
      "1.", ".5", "01", "-01", "00", "+1", "-", "1e", "1e+", "1e-", "1E", "0x1", "Infinity",
      "-Infinity", "NaN", "1.0e", "1e5.0", "-a", "--1", "1.e5", "1..0", "1ee5", "1e--5", "1x",
      "1-2", "1+2", "1.5.5", "- 1", "1 .5", "\xEF\xBC\x91", "0.5x", "0.123456789x", "1.5e5e",
      "1.5e", "1.5e+", "00.5", "-00.5", "1.5E", "0.12345678.9", "-.5", "1.5e-5.5"};
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    EXPECT_EQ(compare_on_number(n), "");
  }
}

// What the DOM reader makes of the corner cases, so that agreement above is agreement on these,
// and the numbers beyond its range, which the streaming reader reads as the nearest float.
TEST_F(CacheIoTest, CornerCasesGiveTheDomReadersFloatsAndMessages) {
  struct Case {
    const char* name;
    std::string number;
    std::uint32_t bits;  // of the float read; 0 with a message
    const char* message;
  };
  const Case cases[] = {
      {"integer minus zero is the integer zero", "-0", 0x00000000u, ""},
      {"a fraction keeps the sign of zero", "-0.0", 0x80000000u, ""},
      {"underflow is a zero of the sign", "-1e-400", 0x80000000u, ""},
      {"uint64 maximum rounds to 2^64", "18446744073709551615", 0x5F800000u, ""},
      {"a finite double beyond the floats is infinite", "3.5e38", 0x7F800000u, ""},
      {"halfway between two floats goes to even", "16777217", 0x4B800000u, ""},
      {"a double overflow is infinite", "1e999", 0x7F800000u, ""},
      {"a negative double overflow is minus infinity", "-1e999", 0xFF800000u, ""},
      {"an integer beyond uint64 is the nearest float", "18446744073709551616", 0x5F800000u, ""},
      {"a long integer beyond uint64", "123456789012345678901234", 0x65D124D9u, ""},
      {"an integer below int64", "-9223372036854775809", 0xDF000000u, ""},
      {"an integer beyond the floats is infinite", "1" + std::string(40, '0'), 0x7F800000u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("embeddings.json", "{\"k\":[" + c.number + "]}");
    auto cache = EmbeddingCache::load(dir / "embeddings.json");
    if (*c.message != '\0') {
      ASSERT_FALSE(cache);
      EXPECT_EQ(cache.error().describe(), c.message);
      continue;
    }
    ASSERT_TRUE(cache) << cache.error().describe();
    ASSERT_NE(cache->find("k"), nullptr);
    ASSERT_EQ(cache->find("k")->size(), 1u);
    EXPECT_EQ(bits(cache->find("k")->front()), c.bits);
  }
  // A refused file names the streaming reader's own cause under the outer message.
  dir.write("embeddings.json", "{\"a\":[1],\"b\":[\"x\"]}");
  auto typed = EmbeddingCache::load(dir / "embeddings.json");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().describe(), "parsing embedding cache json: invalid number");
}

// A float of every class: random bit patterns (all exponents), subnormals, whole values, the
// extremes and zeros.
float random_float(std::mt19937_64& gen) {
  std::uint64_t r = gen();
  switch (r % 6) {
    case 0:
      return std::bit_cast<float>(static_cast<std::uint32_t>(r >> 32) & 0x807FFFFFu);  // subnormal
    case 1:
      return static_cast<float>(static_cast<std::int64_t>(r >> 8) >> static_cast<int>(r % 56));
    case 2: {
      constexpr float SPECIALS[] = {0.0f,
                                    -0.0f,
                                    std::numeric_limits<float>::denorm_min(),
                                    std::numeric_limits<float>::min(),
                                    std::numeric_limits<float>::max(),
                                    -std::numeric_limits<float>::max(),
                                    1e21f,
                                    1e-7f,
                                    16777216.0f,
                                    0.1f};
      return SPECIALS[(r >> 8) % std::size(SPECIALS)];
    }
    default: {
      float f = std::bit_cast<float>(static_cast<std::uint32_t>(r >> 32));
      return std::isfinite(f) ? f : 1.5f;
    }
  }
}

std::string random_key(std::mt19937_64& gen) {
  static const std::string pieces[] = {"a",
                                       "0f",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\t",
                                       std::string(1, '\0'),
                                       "\x1F",
                                       "/",
                                       "\xC3\xA9",
                                       "\xF0\x9F\x98\x80",
                                       "\x7F"};
  std::string key;
  for (auto n = gen() % 12; n > 0; --n) {
    key += pieces[gen() % std::size(pieces)];
  }
  return key;
}

CacheEntries random_entries(std::mt19937_64& gen, std::size_t count, std::size_t max_dim) {
  CacheEntries entries;
  for (std::size_t i = 0; i < count; ++i) {
    Vector v(gen() % (max_dim + 1));
    for (float& x : v) {
      x = random_float(gen);
    }
    entries.insert_or_assign(random_key(gen) + std::to_string(i), std::move(v));
  }
  return entries;
}

// Files the in-memory writer wrote read back to the same bits on both paths, and the streaming
// writer gives the very same bytes.
TEST_F(CacheIoTest, GeneratedEntriesRoundTripAndWriteTheSameBytes) {
  std::mt19937_64 gen(20261215);
  CacheEntries entries = random_entries(gen, 3000, 300);  // several megabytes of text
  entries["non-finite, skipped"] = {1.0f, std::numeric_limits<float>::infinity()};
  entries["nan, skipped"] = {std::numeric_limits<float>::quiet_NaN()};
  entries["empty"] = {};
  entries[std::string(3 * cache_io::BUFFER_SIZE / 2, 'k') + "\\\"\n"] = {0.5f};
  EXPECT_EQ(reference::compare_cache_writers(entries, dir / "streamed.json"), "");
  EXPECT_EQ(reference::compare_cache_writers({}, dir / "streamed.json"), "");

  dir.write("embeddings.json", reference::cache_json(entries));
  EXPECT_EQ(reference::compare_cache_readers(dir / "embeddings.json"), "");
  auto cache = EmbeddingCache::load(dir / "embeddings.json");
  ASSERT_TRUE(cache) << cache.error().describe();

  // Loaded, extended and saved, the file is what the old load and save wrote: the map is built
  // the same way, so it keeps the same order. That holds too for a save that merges with the
  // file read again, for new keys (one inserted twice) and a loaded key given a new vector.
  auto old_map = reference::read_cache_file(dir / "embeddings.json");
  ASSERT_TRUE(old_map);
  EmbeddingCache copy = *cache;
  std::vector<std::pair<std::string, Vector>> added = {{"extra", {0.5f}},
                                                       {old_map->begin()->first, {-1.0f}}};
  for (int i = 0; i < 40; ++i) {
    added.push_back({"more " + std::to_string(i), {static_cast<float>(i)}});
  }
  added.push_back({"extra", {0.25f}});
  for (const auto& [key, vector] : added) {
    copy.insert(key, vector);
    (*old_map)[key] = vector;
  }
  ASSERT_TRUE(copy.save());
  EXPECT_TRUE(testing::read_file(dir / "embeddings.json") == reference::cache_json(*old_map));
  // A second save finds the file as the first left it and does not read it again; it writes
  // what a save after reading it writes.
  auto reread = reference::read_cache_file(dir / "embeddings.json");
  ASSERT_TRUE(reread);
  for (int i = 0; i < 300; ++i) {
    copy.insert("later " + std::to_string(i), {static_cast<float>(i)});
    (*reread)["later " + std::to_string(i)] = {static_cast<float>(i)};
  }
  ASSERT_TRUE(copy.save());
  EXPECT_TRUE(testing::read_file(dir / "embeddings.json") == reference::cache_json(*reread));
  EXPECT_EQ(cache->size(), entries.size() - 2);
  for (const auto& [key, vector] : entries) {
    if (!cache_io::all_finite(vector)) {
      continue;
    }
    const Vector* got = cache->find(key);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->size(), vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) {
      ASSERT_EQ(bits((*got)[i]), bits(vector[i])) << vector[i];
    }
  }
}

// A number text of random shape: sign, integer digits, fraction, exponent with either letter,
// sign and leading zeros; lengths from one digit to far beyond 19 digits.
std::string random_number_text(std::mt19937_64& gen) {
  auto digits = [&](std::size_t n, bool leading_nonzero) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + gen() % 9 : gen() % 10));
    }
    return s;
  };
  std::string s = gen() % 2 ? "-" : "";
  std::size_t int_len = gen() % 4 == 0 ? 1 : 1 + gen() % 24;
  s += int_len == 1 ? digits(1, false) : digits(int_len, true);
  if (gen() % 3 != 0) {
    s += "." + digits(1 + gen() % (gen() % 4 == 0 ? 60 : 12), false);
  }
  if (gen() % 2 == 0) {
    s += gen() % 2 ? "e" : "E";
    s += std::string(gen() % 3 == 0 ? "-" : gen() % 2 ? "+" : "");
    s += std::string(gen() % 4 == 0 ? gen() % 3 : 0, '0') + std::to_string(gen() % 420);
  }
  return s;
}

TEST_F(CacheIoTest, RandomNumberTextsReadAsTheDomReaderReadsThem) {
  std::mt19937_64 gen(7);
  std::string batch = "{\"k\":[";
  bool first = true;
  for (int i = 0; i < 4000; ++i) {
    std::string n = random_number_text(gen);
    // Single numbers show a refusal; the batch shows the bits of many numbers in one array.
    SCOPED_TRACE(n);
    std::string single = "{\"k\":[" + n + "]}";
    // Every other number with text after it, so that it is parsed in place.
    ASSERT_EQ(compare_on(i % 2 == 0 ? single : single + std::string(80, ' ')), "");
    if (reference::parse_cache_text(single)) {
      batch += (first ? "" : ",") + n;
      first = false;
    }
  }
  batch += "]}";
  EXPECT_EQ(compare_on(batch), "");
  auto cache = EmbeddingCache::load(dir / "embeddings.json");
  ASSERT_TRUE(cache) << cache.error().describe();  // the batch must not be a vacuous refusal
}

// Files larger than the stream buffer, shifted byte by byte so that keys, escapes, whitespace
// runs and numbers (also numbers longer than the reader's in-place window) straddle the end of
// the buffered data; then one key and one number longer than the whole buffer.
TEST_F(CacheIoTest, TokensStraddlingTheBufferReadAsTheDomReaderReadsThem) {
  std::mt19937_64 gen(11);
  static const char* const numbers[] = {
      "0.5",
      "-1.25e-7",
      "3",
      "-0.061769236",
      "0.123456789012345",
      "1.5e-05",
      "0.0000000000000000000000000000000000000000000000000000000000000000001",
      "1234567890123456789012345678901234567890123456789012345678901234567890e-40"};
  static const char* const gaps[] = {"", " ", "\n\t ", "    \r\n    "};
  std::string body;
  for (int i = 0; body.size() < 2 * cache_io::BUFFER_SIZE + 100000; ++i) {
    body += i > 0 ? "," : "";
    body += gaps[gen() % 4];
    body +=
        "\"k" + std::to_string(i) + "\\u00e9\\ud83d\\ude00\\n\xC3\xA9\"" + gaps[gen() % 4] + ":[";
    for (auto n = gen() % 6; n > 0; --n) {
      body += std::string(gaps[gen() % 4]) + numbers[gen() % std::size(numbers)] + ",";
    }
    body += "1]";
  }
  for (std::size_t shift = 0; shift < 48; shift += 3) {
    SCOPED_TRACE(shift);
    ASSERT_EQ(compare_on(std::string(shift, ' ') + "{" + body + "}"), "");
  }
  const std::string huge_key = "\"" + std::string(cache_io::BUFFER_SIZE, 'x') + "\\t\"";
  const std::string huge_number = "0." + std::string(cache_io::BUFFER_SIZE + 10, '0') + "25e" +
                                  std::to_string(cache_io::BUFFER_SIZE + 11);
  EXPECT_EQ(compare_on("{" + huge_key + ":[" + huge_number + "]}"), "");
  EXPECT_EQ(compare_on("{" + huge_key + ":[1" + std::string(cache_io::BUFFER_SIZE, '0') + "]}"),
            "");
  EXPECT_EQ(compare_on("{" + huge_key + ":[1" + std::string(cache_io::BUFFER_SIZE, '0') + "x]}"),
            "");
  auto cache = EmbeddingCache::load(dir / "embeddings.json");
  EXPECT_FALSE(cache);
  dir.write("embeddings.json", "{" + huge_key + ":[" + huge_number + "]}");
  cache = EmbeddingCache::load(dir / "embeddings.json");
  ASSERT_TRUE(cache) << cache.error().describe();
  const Vector* v = cache->find(std::string(cache_io::BUFFER_SIZE, 'x') + "\t");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, Vector{2.5f});
}

// Keys with every kind of invalid UTF-8, and with the edges of the valid forms: refused or kept
// as the DOM reader does it, in a file read whole and with the data the reader holds ending after
// each byte of the sequence.
TEST_F(CacheIoTest, KeysWithInvalidUtf8ReadAsTheDomReaderReadsThem) {
  for (const testing::Utf8Case& u : testing::utf8_cases()) {
    SCOPED_TRACE(u.name);
    for (const std::string& key : {u.bytes, "a" + u.bytes + "b", "\\u00e9" + u.bytes + "\\n"}) {
      EXPECT_EQ(compare_on("{\"" + key + "\":[1]}"), "") << util::debug_text(key);
    }
    const std::string key = "a" + u.bytes + "b";
    auto alone = cache_io::read_entries(dir.write("embeddings.json", "{\"" + key + "\":[1]}"));
    ASSERT_EQ(alone.has_value(), u.valid);
    for (std::size_t before = 1; before <= u.bytes.size(); ++before) {
      SCOPED_TRACE(::testing::Message() << before << " bytes before the end of the data");
      auto read =
          read_in_pieces({"{\"" + key.substr(0, 1 + before), key.substr(1 + before) + "\":[1]}"});
      ASSERT_EQ(read.has_value(), u.valid);
      if (u.valid) {
        EXPECT_TRUE(*read == *alone);
      } else {
        EXPECT_EQ(read.error().describe(), alone.error().describe());
      }
    }
  }
}

// A number text of exactly `length` bytes: a fraction, a negative number with an exponent, or an
// integer within 64 bits, by `form`, where the length leaves room for it.
std::string number_of_length(std::size_t length, std::size_t form) {
  auto digits = [length](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      s += static_cast<char>('1' + (i * 7 + length) % 9);
    }
    return s;
  };
  if (form % 3 == 1 && length >= 7) {
    return "-1." + digits(length - 6) + "e-7";
  }
  if (form % 3 == 1 && length >= 4) {
    return "-0." + digits(length - 3);
  }
  if ((form % 3 == 0 || length > 18) && length >= 3) {
    return "0." + digits(length - 2);
  }
  return digits(length);
}

// A member of a cache file whose array holds copies of `number`, and a cut in it: one copy starts
// `shift` bytes before the cut and others every number.size() + 1 bytes before and after it, as
// far as `reach` bytes on both sides. FILLERS short fractions come first, so that the reader is
// reading numbers when it reaches the copies.
constexpr std::size_t FILLERS = 32;  // of 0.5

struct MemberAroundACut {
  std::string key;
  std::string text;
  std::size_t cut = 0;
  std::size_t copies = 0;
};

MemberAroundACut member_around_a_cut(std::string key, const std::string& number, std::size_t shift,
                                     std::size_t reach) {
  MemberAroundACut out;
  out.key = std::move(key);
  out.text = "\"" + out.key + "\":[";
  for (std::size_t i = 0; i < FILLERS; ++i) {
    out.text += "0.5,";
  }
  const std::size_t step = number.size() + 1;
  out.cut = out.text.size() + (reach - shift) / step * step + shift;
  for (; out.text.size() < out.cut + reach + step; ++out.copies) {
    out.text += (out.copies == 0 ? "" : ",") + number;
  }
  out.text += "]";
  return out;
}

// The pieces of the file of the members, each piece ending at the cut of a member.
std::vector<std::string> pieces_at_the_cuts(const std::vector<MemberAroundACut>& members) {
  std::vector<std::string> pieces;
  std::string pending = "{";
  for (const MemberAroundACut& m : members) {
    pending += (pending == "{" ? "" : ",") + m.text.substr(0, m.cut);
    pieces.push_back(std::move(pending));
    pending = m.text.substr(m.cut);
  }
  pieces.push_back(pending + "}");
  return pieces;
}

// Where the data the reader holds ends, a number of every length up to the reader's in-place
// window and beyond starts at every offset: it ends before that end, right at it, or straddles
// it. Each copy reads as the number alone reads in the DOM reader.
TEST_F(CacheIoTest, NumbersOfEveryLengthAtEveryOffsetBeforeTheEndOfTheData) {
  constexpr std::size_t REACH = 96;  // beyond the in-place window
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 80; ++length) {
    lengths.push_back(length);
  }
  lengths.insert(lengths.end(), {127, 200});
  for (std::size_t length : lengths) {
    SCOPED_TRACE(::testing::Message() << "numbers of " << length << " bytes");
    // The copies of one member start at every step-th offset from its cut, so `step` members
    // cover every offset.
    std::vector<MemberAroundACut> members;
    std::vector<std::uint32_t> wants;
    for (std::size_t shift = 0; shift <= std::min(length, REACH); ++shift) {
      const std::string number = number_of_length(length, length + shift);
      auto alone = reference::parse_cache_text("{\"k\":[" + number + "]}");
      ASSERT_TRUE(alone) << number << ": " << alone.error().describe();
      wants.push_back(bits(alone->at("k").at(0)));
      members.push_back(
          member_around_a_cut(number + " from " + std::to_string(shift) + " bytes before the cut",
                              number, shift, REACH));
    }
    auto read = read_in_pieces(pieces_at_the_cuts(members));
    if (!read) {
      // Which member it is: each alone.
      for (const MemberAroundACut& m : members) {
        auto one = read_in_pieces(pieces_at_the_cuts({m}));
        ASSERT_TRUE(one) << m.key << ": " << one.error().describe();
      }
    }
    ASSERT_TRUE(read) << read.error().describe();
    ASSERT_EQ(read->size(), members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      SCOPED_TRACE(members[k].key);
      const Vector& got = read->at(members[k].key);
      ASSERT_EQ(got.size(), FILLERS + members[k].copies);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(bits(got[i]), i < FILLERS ? bits(0.5f) : wants[k]) << "number " << i;
      }
    }
  }
}

// The file keeps the number texts it always had; they differ from a report's only where a whole
// value is shorter in exponent form ("1e5" in the cache, "100000.0" in a report).
TEST(CacheIoFormatTest, NumbersAreFormattedAsTheCacheFileAlwaysHeldThem) {
  std::mt19937_64 gen(3);
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               1e21f,
                               1e22f,
                               1.5e-7f,
                               1e-10f,
                               123456789.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               -std::numeric_limits<float>::min(),
                               3e-38f,
                               1e38f,
                               100.0f};
  for (int i = 0; i < 200000; ++i) {
    values.push_back(random_float(gen));
  }
  // Around every power of ten the choice between the fixed and the scientific layout turns on
  // the number of digits: neighbours of each power and values of one to nine digits.
  for (int p = -45; p <= 38; ++p) {
    const float power = std::pow(10.0f, static_cast<float>(p));
    for (float scale : {1.0f, 1.5f, 1.25f, 1.125f, 1.0625f, 9.999999f, 1.2345678f}) {
      const float x = power * scale;
      if (!std::isfinite(x) || x == 0.0f) {
        continue;
      }
      for (float y : {x, std::nextafter(x, 0.0f),
                      std::nextafter(x, std::numeric_limits<float>::infinity()), -x}) {
        if (std::isfinite(y)) {
          values.push_back(y);
        }
      }
    }
  }
  for (float x : values) {
    char buf[32];
    std::string got(buf, cache_io::format_f32(x, buf));
    ASSERT_EQ(got, reference::cache_number_text(x)) << bits(x);
    if (got.find('e') == std::string::npos || std::trunc(x) != x) {
      ASSERT_EQ(got, util::json_f32(x)) << bits(x);
    } else {
      ASSERT_LT(got.size(), util::json_f32(x).size()) << bits(x);
    }
  }
  char buf[32];
  EXPECT_EQ(std::string(buf, cache_io::format_f32(1e5f, buf)), "1e5");
  EXPECT_EQ(std::string(buf, cache_io::format_f32(-2e5f, buf)), "-2e5");
}

// A write that fails part way gives the file-system error, whether it fails while the buffer is
// flushed in the middle or at the end.
TEST(CacheIoWriteTest, WriteErrorsAreReturned) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  std::mt19937_64 gen(5);
  for (std::size_t count : {std::size_t{1}, std::size_t{2000}}) {
    SCOPED_TRACE(count);
    Status s = cache_io::write_entries(fd, random_entries(gen, count, 200));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().describe(), "No space left on device (os error 28)");
  }
  ::close(fd);
}

}  // namespace
}  // namespace kelvane::embeddings
