#pragma once
// Number and text formatting of every report: the plain float text, fixed decimals of the exact
// value with ties to even, signed forms, JSON number texts, the debug form of texts and lists, and
// padding that counts characters. No float is ever printed any other way.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::util {

// Fewest digits that read back as the same 32-bit value, positional, no exponent: "2", "1.5",
// "0.30000001"; "NaN", "inf", "-inf" for the non-finite values.
std::string format_float(float value);

// The exact value of `value` rounded to `decimals` places, an exact tie to the even digit
// (12.5 at 0 decimals is "12"). Non-finite values print as "NaN", "inf", "-inf".
std::string format_fixed(float value, int decimals);

// Like format_fixed, with the sign always shown ("+0.000", "-1.250").
std::string format_signed_fixed(float value, int decimals);

// An integer with its sign always shown ("+0", "+2", "-1").
std::string format_signed(std::int64_t value);

// JSON text of a 32-bit float: the shortest text that reads back as the same 32-bit value, "null"
// if not finite. A whole value is positional with ".0" at any magnitude ("2.0", "100000.0",
// never "1e5"); only a value with a fraction may take the exponent form, without "+" or leading
// zeros ("1e-7").
std::string json_f32(float value);
// The same for a 64-bit float, shortest 64-bit text.
std::string json_f64(double value);

// The debug form of a text: between double quotes, with \\ \" \t \r \n \0 escaped and other
// control characters as \u{h}.
std::string debug_text(std::string_view text);
// "[" + debug forms joined by ", " + "]".
std::string debug_list(const std::vector<std::string>& items);

// Number of Unicode scalar values of a valid UTF-8 text.
std::size_t char_count(std::string_view text);
// {:<N}: the text followed by blanks up to `width` characters; a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
// {:>N}: blanks then the text, up to `width` characters; a longer text is kept whole.
std::string pad_left(std::string_view text, std::size_t width);

// A string of `count` copies of `c`.
std::string repeat(char c, std::size_t count);

}  // namespace kelvane::util
