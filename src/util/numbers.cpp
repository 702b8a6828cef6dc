/*
 * Reads unsigned integers from text by checking each character against the base, and narrows
 * doubles to floats. The running value is tested against the limit before it is multiplied, so it
 * never wraps. nearest_f32 settles overflow itself before casting.
 */
#include "util/numbers.h"

#include <cmath>

namespace kelvane::util {
namespace {

// The value of `c` as a digit of `base`, or `base` when it is none.
unsigned digit_value(char c, unsigned base) {
  // Letters count from 10, so any character that is not a digit of `base` ends up as `base`.
  unsigned d = base;
  if (c >= '0' && c <= '9') {
    d = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'z') {
    d = static_cast<unsigned>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = static_cast<unsigned>(c - 'A') + 10;
  }
  return d < base ? d : base;
}

}  // namespace

Digits parse_digits(std::string_view digits, unsigned base, std::uint64_t limit) {
  if (digits.empty()) {
    return {DigitsStatus::Empty, 0};
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const unsigned d = digit_value(c, base);
    if (d == base) {
      return {DigitsStatus::BadDigit, 0};
    }
    // For base 10 and limit 255, value 25 with digit 6 gives (255-6)/10 = 24, which is below 25,
    // so TooLarge is returned before 256 is ever formed.
    if (value > (limit - d) / base) {
      return {DigitsStatus::TooLarge, 0};
    }
    value = value * base + d;
  }
  return {DigitsStatus::Ok, value};
}

bool all_digits(std::string_view text, unsigned base) {
  for (char c : text) {
    if (digit_value(c, base) == base) {
      return false;
    }
  }
  return true;
}

Digits parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return parse_digits(text);
}

float nearest_f32(double value) {
  constexpr double OVERFLOW = 0x1.ffffffp127;  // halfway between the largest float and 2^128
  // At the midpoint itself, ties to even round up, because the largest float has an odd last bit.
  // NaN fails isfinite and goes on to the cast.
  if (std::isfinite(value) && std::fabs(value) >= OVERFLOW) {
    return value > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

}  // namespace kelvane::util
