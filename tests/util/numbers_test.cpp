/*
 * Checks the number helpers: parse_digits reports one of four statuses, the one for the first
 * problem met reading left to right, and enforces a caller-given limit; parse_u64 accepts a single
 * leading plus; nearest_f32 rounds a double to the closest float, giving infinity from half a step
 * above the largest float.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace kelvane::util {
namespace {

TEST(NumbersTest, DigitRuns) {
  struct Case {
    const char* name;
    std::string text;
    unsigned base;
    std::uint64_t limit;
    DigitsStatus status;
    std::uint64_t value;
  };
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The two overflow cases differ only in order: 20 nines pass the limit before the x is read, so
  // TooLarge wins there.
  const Case cases[] = {
      {"decimal", "0042", 10, MAX, DigitsStatus::Ok, 42},
      {"empty", "", 10, MAX, DigitsStatus::Empty, 0},
      {"largest", "18446744073709551615", 10, MAX, DigitsStatus::Ok, MAX},
      {"one past the largest", "18446744073709551616", 10, MAX, DigitsStatus::TooLarge, 0},
      {"overflow met before a bad digit", "99999999999999999999x", 10, MAX, DigitsStatus::TooLarge,
       0},
      {"bad digit met first", "12x99999999999999999999", 10, MAX, DigitsStatus::BadDigit, 0},
      {"sign is not a digit", "-1", 10, MAX, DigitsStatus::BadDigit, 0},
      {"hex of either case", "fF", 16, MAX, DigitsStatus::Ok, 255},
      {"8 is not octal", "18", 8, MAX, DigitsStatus::BadDigit, 0},
      {"at the limit", "9223372036854775807", 10, 9223372036854775807u, DigitsStatus::Ok,
       9223372036854775807u},
      {"beyond the limit", "9223372036854775808", 10, 9223372036854775807u, DigitsStatus::TooLarge,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Digits d = parse_digits(c.text, c.base, c.limit);
    EXPECT_EQ(d.status, c.status);
    // Cases give no value for failures, so only Ok results are compared.
    if (c.status == DigitsStatus::Ok) {
      EXPECT_EQ(d.value, c.value);
    }
  }
  EXPECT_EQ(parse_u64("+7").value, 7u);
  EXPECT_EQ(parse_u64("+").status, DigitsStatus::Empty);
  EXPECT_EQ(parse_u64("++7").status, DigitsStatus::BadDigit);
  EXPECT_TRUE(all_digits("0777", 8));
  EXPECT_FALSE(all_digits("0x1", 16));
}

TEST(NumbersTest, NearestFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  // Float max is 0x1.fffffep127; adding half its last step gives this tie, which rounds to even
  // and so to infinity, while any smaller double rounds to max.
  const double half_step_above_max = 0x1.ffffffp127;
  EXPECT_EQ(nearest_f32(0.1), 0.1f);
  EXPECT_EQ(nearest_f32(std::nextafter(half_step_above_max, 0.0)), max);
  EXPECT_EQ(nearest_f32(half_step_above_max), inf);
  EXPECT_EQ(nearest_f32(-half_step_above_max), -inf);
  EXPECT_EQ(nearest_f32(1e300), inf);
  EXPECT_EQ(nearest_f32(-std::numeric_limits<double>::infinity()), -inf);
  EXPECT_TRUE(std::isnan(nearest_f32(std::numeric_limits<double>::quiet_NaN())));
  // Negative zero must keep its sign bit.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nearest_f32(-0.0)), 0x80000000u);
  // 1e-50 lies below the smallest float subnormal, so it rounds to zero.
  EXPECT_EQ(nearest_f32(1e-50), 0.0f);
}

}  // namespace
}  // namespace kelvane::util
