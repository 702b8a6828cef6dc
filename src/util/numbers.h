#pragma once
// Number conversions shared by every reader of outside text: unsigned decimal integers with the
// command line's syntax, digit runs of any base up to a limit, and the narrowing of a double to
// the nearest 32-bit float.

#include <cstdint>
#include <limits>
#include <string_view>

namespace kelvane::util {

// How reading a run of digits ended: the first problem met, scanning left to right.
enum class DigitsStatus { Ok, Empty, BadDigit, TooLarge };

struct Digits {
  DigitsStatus status = DigitsStatus::Ok;
  std::uint64_t value = 0;  // meaningful when status is Ok
};

// `digits` read as an unsigned integer in `base` (2 to 16, digits and letters of either case),
// at most `limit`; the status names the first problem, left to right.
Digits parse_digits(std::string_view digits, unsigned base = 10,
                    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// Whether every character of `text` is a digit of `base`.
bool all_digits(std::string_view text, unsigned base);
// An unsigned 64-bit decimal integer with an optional leading '+', as the command line and chunk
// ids write it.
Digits parse_u64(std::string_view text);

// The 32-bit float nearest to `value`, ties to even; infinite from half a step above the largest
// finite float on (a plain cast of such a double is undefined behaviour); NaN stays NaN.
float nearest_f32(double value);

}  // namespace kelvane::util
