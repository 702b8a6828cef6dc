// Number texts of the embedding cache file and of an embeddings reply read as the 32-bit float
// nearest to their exact decimal value, rounded once, on every path that reads them: the cache
// reader's in-place scan and its general scan, the streaming JSON reader, and the reply parser.
// All are held to one reference conversion, the C library's correctly rounded strtof.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embeddings/cache.h"
#include "embeddings/cache_io.h"
#include "embeddings/openai.h"
#include "reference/cache_reference.h"
#include "test_support.h"
#include "util/format.h"
#include "util/json_stream.h"

namespace kelvane::embeddings {
namespace {

using kelvane::testing::TempDir;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += (i > 0 ? "," : "") + separator + texts[i];
  }
  return out;
}

// The numbers of a cache file holding the texts in one array. Each number has more than the
// in-place window of bytes after it; with nothing before it the in-place scan takes every number
// it can, with a space before it the general scan takes it.
std::vector<float> read_cache_array(const TempDir& dir, const std::vector<std::string>& texts,
                                    const std::string& separator) {
  dir.write("embeddings.json", "{\"k\":[" + joined(texts, separator) + "]}" + std::string(80, ' '));
  auto entries = cache_io::read_entries(dir / "embeddings.json");
  if (!entries) {
    ADD_FAILURE() << entries.error().describe();
    return {};
  }
  return entries->at("k");
}

struct Reading {
  const char* path;
  std::vector<float> values;
};

std::vector<Reading> read_on_every_path(const std::vector<std::string>& texts) {
  TempDir dir;
  std::vector<Reading> out = {{"cache file, in place", read_cache_array(dir, texts, "")},
                              {"cache file, general scan", read_cache_array(dir, texts, " ")},
                              {"streaming JSON reader", {}},
                              {"embeddings reply", {}}};
  for (const std::string& text : texts) {
    out[2].values.push_back(util::json_number_f32(text));
  }
  auto reply = parse_embedding_response("{\"data\":[{\"embedding\":[" + joined(texts, "") + "]}]}");
  if (!reply || reply->size() != 1) {
    ADD_FAILURE() << "the reply was not read";
  } else {
    out[3].values = reply->front();
  }
  return out;
}

// Every path gives, for each text, the bits in `want`.
void expect_bits_on_every_path(const std::vector<std::string>& texts,
                               const std::vector<std::uint32_t>& want) {
  for (const Reading& reading : read_on_every_path(texts)) {
    SCOPED_TRACE(reading.path);
    ASSERT_EQ(reading.values.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(bits(reading.values[i]), want[i]) << texts[i];
    }
  }
}

TEST(CacheNumbersTest, DecimalsNearHalfwayPointsReadAsTheNearestFloat) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"shortest text of a float whose double is halfway above it", "7.038531e-26", 0x15AE43FDu},
      {"nineteen digits just above halfway after one", "1.000000059604644776", 0x3F800001u},
      {"exactly halfway after one goes to even", "1.000000059604644775390625", 0x3F800000u},
      {"halfway after one and a digit three hundred places on",
       "1.000000059604644775390625" + std::string(300, '0') + "1", 0x3F800001u},
      {"sixteen digits whose double is halfway", "41.51650810241699", 0x422610E7u},
      {"a halfway integer goes to even", "16777217", 0x4B800000u},
      {"a halfway integer and a fraction above it", "16777217.000000000000000000001", 0x4B800001u},
      {"just below halfway above the largest float", "3.40282356779733661637539395458142568447e38",
       0x7F7FFFFFu},
      {"halfway above the largest float is infinite", "340282356779733661637539395458142568448",
       0x7F800000u},
      {"half the smallest subnormal goes to even",
       "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094"
       "181060791015625e-46",
       0x00000000u},
      {"just above half the smallest subnormal",
       "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094"
       "1810607910156250001e-46",
       0x00000001u},
      {"below halfway between two subnormals, whose double is halfway", "2.1019476964872256e-45",
       0x00000001u},
      {"an exponent beyond every float", "1e99999999999999999999", 0x7F800000u},
      {"a negative exponent beyond every float", "-1e-99999999999999999999", 0x80000000u},
      {"an integer zero has no sign", "-0", 0x00000000u},
  };
  std::vector<std::string> texts;
  std::vector<std::uint32_t> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(reference::reference_f32(c.text)), c.bits);
    texts.push_back(c.text);
    want.push_back(c.bits);
  }
  expect_bits_on_every_path(texts, want);
}

// A float whose shortest text the double rounding read as its neighbour: the file kept it,
// and a save wrote the neighbour's text in its place.
TEST(CacheNumbersTest, AShortestTextSurvivesALoadAndASave) {
  TempDir dir;
  dir.write("embeddings.json", "{\"k\":[7.038531e-26]}");
  auto cache = EmbeddingCache::load(dir / "embeddings.json");
  ASSERT_TRUE(cache) << cache.error().describe();
  cache->insert("l", {0.5f});
  ASSERT_TRUE(cache->save());
  EXPECT_NE(testing::read_file(dir / "embeddings.json").find("\"k\":[7.038531e-26]"),
            std::string::npos);
}

// The exact decimal digits of a finite double, without leading or trailing zeros, and the power
// of ten of the last: value = digits × 10^exp10.
void exact_digits(double value, std::string& digits, int& exp10) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.1100e", std::fabs(value));  // every double is exact by then
  std::string text(buf);
  const std::size_t e = text.find('e');
  digits = text.substr(0, 1) + text.substr(2, e - 2);
  exp10 = std::stoi(text.substr(e + 1)) - static_cast<int>(digits.size() - 1);
  const std::size_t last = digits.find_last_not_of('0');
  exp10 += static_cast<int>(digits.size() - 1 - last);
  digits.resize(last + 1);
}

// Adds one unit in the last place of a digit string.
std::string plus_one(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') {
    digits[--i] = '0';
  }
  if (i == 0) {
    return "1" + digits;
  }
  ++digits[i - 1];
  return digits;
}

// A decimal whose value is digits × 10^exp10 (the digits without leading zeros), in one of the
// layouts a JSON number can give it, with either sign.
std::string layout(std::mt19937_64& gen, const std::string& digits, int exp10) {
  const std::string sign = gen() % 2 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  switch (gen() % 4) {
    case 0:  // one digit before the point, the exponent after
      return sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" +
             std::to_string(exp10 + n - 1);
    case 1:  // every digit after the point
      return sign + "0." + digits + "E" + std::to_string(exp10 + n);
    case 2:  // every digit before the exponent
      return sign + digits + "e" + (exp10 >= 0 && gen() % 2 ? "+" : "") + std::to_string(exp10);
    default:  // positional, when not too long
      if (exp10 >= 0 && exp10 < 60) {
        return sign + digits + std::string(static_cast<std::size_t>(exp10), '0') +
               (gen() % 2 ? ".0" : "");
      }
      if (exp10 < 0 && exp10 > -n) {
        const int point = n + exp10;
        return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
      }
      if (exp10 < 0 && exp10 > -n - 60) {
        const int zeros = -exp10 - n;
        return sign + "0." + std::string(static_cast<std::size_t>(zeros), '0') + digits;
      }
      return sign + digits + "e" + std::to_string(exp10);
  }
}

// A decimal on or near the point halfway between two adjacent floats of any exponent (the
// subnormals and the top of the range too), or a long run of random digits of any size.
std::string random_decimal(std::mt19937_64& gen) {
  if (gen() % 5 == 0) {
    std::string digits(1, static_cast<char>('1' + gen() % 9));
    for (auto n = gen() % 250; n > 0; --n) {
      digits += static_cast<char>('0' + gen() % 10);
    }
    return layout(gen, digits,
                  static_cast<int>(gen() % 140) - 95 - static_cast<int>(digits.size()));
  }
  constexpr float MAX = std::numeric_limits<float>::max();
  const float below =
      gen() % 16 == 0 ? MAX : std::bit_cast<float>(static_cast<std::uint32_t>(gen() % 0x7F800000u));
  const double above =
      below == MAX ? 0x1p128 : static_cast<double>(std::nextafter(below, 2 * below + 1));
  // Exact: the sum of two adjacent floats has 25 bits.
  const double halfway = (static_cast<double>(below) + above) / 2;
  std::string digits;
  int exp10 = 0;
  exact_digits(halfway, digits, exp10);
  const int n = static_cast<int>(digits.size());
  switch (gen() % 6) {
    case 0:  // the halfway point itself
      break;
    case 1: {  // cut short: just below it, or further
      const int keep = 1 + static_cast<int>(gen() % static_cast<std::uint64_t>(n));
      digits.resize(static_cast<std::size_t>(keep));
      exp10 += n - keep;
      break;
    }
    case 2: {  // cut short and rounded up: just above it, or further
      const int keep = 1 + static_cast<int>(gen() % static_cast<std::uint64_t>(n));
      digits = plus_one(digits.substr(0, static_cast<std::size_t>(keep)));
      exp10 += n - keep;
      break;
    }
    case 3: {  // a digit far beyond its last, on either side
      const auto zeros = static_cast<int>(gen() % 260);
      if (gen() % 2) {
        digits += std::string(static_cast<std::size_t>(zeros), '0') + "1";
      } else {
        digits.back() = static_cast<char>(digits.back() - 1);
        digits += std::string(static_cast<std::size_t>(zeros), '9');
      }
      exp10 -= zeros + 1;
      break;
    }
    default: {  // the shortest text of its double, which the double reads back onto it
      char buf[64];
      const std::string text(buf, std::to_chars(buf, buf + sizeof buf, halfway).ptr);
      return gen() % 2 ? "-" + text : text;
    }
  }
  const std::size_t nonzero = digits.find_first_not_of('0');
  return nonzero == std::string::npos ? "0" : layout(gen, digits.substr(nonzero), exp10);
}

TEST(CacheNumbersTest, RandomLongDecimalsReadAsTheReferenceOnEveryPath) {
  std::mt19937_64 gen(20260522);
  std::vector<std::string> texts;
  std::vector<std::uint32_t> want;
  for (int i = 0; i < 30000; ++i) {
    texts.push_back(random_decimal(gen));
    want.push_back(bits(reference::reference_f32(texts.back())));
  }
  expect_bits_on_every_path(texts, want);
}

// The shortest text of every finite float, as the cache writes it and as a report writes it,
// reads back to the same float on every path. Minutes of work on several threads, so it is run
// by hand, not in the suite (build/kelvane_tests --gtest_also_run_disabled_tests
// --gtest_filter=CacheNumbersTest.DISABLED_EveryFloatsShortestTextReadsBack).
TEST(CacheNumbersTest, DISABLED_EveryFloatsShortestTextReadsBack) {
  constexpr std::uint64_t SLICE = std::uint64_t{1} << 20;
  constexpr std::uint64_t SLICES = (std::uint64_t{1} << 32) / SLICE;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next_slice{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint32_t> first_failure{0};
  auto work = [&]() {
    TempDir dir;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> want;
    for (std::uint64_t slice = next_slice++; slice < SLICES; slice = next_slice++) {
      texts.clear();
      want.clear();
      for (std::uint64_t b = slice * SLICE; b < (slice + 1) * SLICE; ++b) {
        const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        if (!std::isfinite(f)) {
          continue;
        }
        char buf[32];
        texts.emplace_back(buf, cache_io::format_f32(f, buf));
        want.push_back(static_cast<std::uint32_t>(b));
        if (std::string report = util::json_f32(f); report != texts.back()) {
          texts.push_back(report);
          want.push_back(static_cast<std::uint32_t>(b));
        }
      }
      std::vector<float> got[3] = {
          read_cache_array(dir, texts, ""), read_cache_array(dir, texts, " "), {}};
      for (const std::string& text : texts) {
        got[2].push_back(util::json_number_f32(text));
      }
      for (const std::vector<float>& values : got) {
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (i >= values.size() || bits(values[i]) != want[i]) {
            if (failures++ == 0) {
              first_failure = want[i];
            }
          }
        }
      }
      checked += texts.size();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency() / 2); ++t) {
    threads.emplace_back(work);
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%" PRIu64 " texts read back on three paths in %.0f s\n", checked.load(), seconds);
  EXPECT_EQ(failures.load(), 0u) << "first failing float: 0x" << std::hex << first_failure.load();
}

}  // namespace
}  // namespace kelvane::embeddings
