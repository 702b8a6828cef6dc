#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace kelvane::util {
namespace {

std::string non_finite_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  return value < 0 ? "-inf" : "inf";
}

// The shortest round-trip text, in whichever of the positional and exponent forms is shorter.
template <typename F>
std::string to_chars_text(F value) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

template <typename F>
std::string to_chars_text(F value, std::chars_format fmt) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, fmt);
  return std::string(buf, res.ptr);
}

template <typename F>
std::string to_chars_text(F value, std::chars_format fmt, int precision) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, fmt, precision);
  return std::string(buf, res.ptr);
}

// The JSON text of a finite float: its shortest round-trip text, with the exponent of a
// non-whole value written without "+" or leading zeros ("1.5e-07" -> "1.5e-7") and ".0" after a
// whole value. A whole value is always positional (100000.0, not 1e5), as the shortest
// positional text that reads back the same, so every whole value ends in ".0"; a float whose
// magnitude reaches 2^24 is always whole, so the exponent form only ever holds small fractions.
template <typename F>
std::string json_number_text(F value) {
  std::string text = to_chars_text(value);
  auto e = text.find('e');
  if (e == std::string::npos || std::trunc(value) == value) {
    if (e != std::string::npos) {
      text = to_chars_text(value, std::chars_format::fixed);
    }
    if (text.find('.') == std::string::npos) {
      text += ".0";
    }
    return text;
  }
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string format_float(float value) {
  if (!std::isfinite(value)) {
    return non_finite_text(static_cast<double>(value));
  }
  // The shortest round-trip digits, laid out positionally: 1e21 prints as 1 and 21 zeros, not
  // as the exact binary value.
  std::string sci = to_chars_text(value, std::chars_format::scientific);
  bool negative = sci[0] == '-';
  if (negative) {
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string out;
  int int_digits = exponent + 1;
  if (int_digits <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-int_digits), '0') + digits;
  } else if (static_cast<std::size_t>(int_digits) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(int_digits) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(int_digits)) + "." +
          digits.substr(static_cast<std::size_t>(int_digits));
  }
  if (out == "0" && digits == "0") {
    out = "0";
  }
  return negative ? "-" + out : out;
}

std::string format_fixed(float value, int decimals) {
  if (!std::isfinite(value)) {
    return non_finite_text(static_cast<double>(value));
  }
  // The conversion uses the exact binary value, so ties are exact ties and go to the even digit.
  return to_chars_text(value, std::chars_format::fixed, decimals);
}

std::string format_signed_fixed(float value, int decimals) {
  std::string text = format_fixed(value, decimals);
  if (text.empty() || text[0] == '-' || text == "NaN") {
    return text;
  }
  return "+" + text;
}

std::string format_signed(std::int64_t value) {
  return value < 0 ? std::to_string(value) : "+" + std::to_string(value);
}

std::string json_f32(float value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  return json_number_text(value);
}

std::string json_f64(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  return json_number_text(value);
}

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080 to U+009F) are not printable either.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
          out += buf;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += debug_text(items[i]);
  }
  out += "]";
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = char_count(text);
  if (n < width) {
    out.append(width - n, ' ');
  }
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  std::string out;
  if (n < width) {
    out.append(width - n, ' ');
  }
  out += text;
  return out;
}

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

}  // namespace kelvane::util
