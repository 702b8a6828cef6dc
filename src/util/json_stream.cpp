#include "util/json_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace kelvane::util {
namespace {

// The significant digits a number keeps. A value halfway between two adjacent 32-bit floats has
// at most 112 significant decimal digits, so the first 200 digits and one more digit standing
// for every non-zero digit dropped after them round exactly as the whole text does.
constexpr std::size_t KEPT_DIGITS = 200;
// Far beyond any exponent that leaves a float finite and non-zero, and small enough for the sums
// below never to overflow.
constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000'000;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The digits of one number gathered as they are read: value = digits × 10^exp10.
class Decimal {
 public:
  explicit Decimal(std::string& digits) : m_digits(digits) { m_digits.clear(); }

  void integer_digit(char d) {
    if (m_digits.empty() && d == '0') {
      return;
    }
    if (m_digits.size() < KEPT_DIGITS) {
      m_digits += d;
    } else {
      ++m_exp10;
      m_sticky = m_sticky || d != '0';
    }
  }

  void fraction_digit(char d) {
    if (m_digits.empty() && d == '0') {
      --m_exp10;
    } else if (m_digits.size() < KEPT_DIGITS) {
      m_digits += d;
      --m_exp10;
    } else {
      m_sticky = m_sticky || d != '0';
    }
  }

  void exponent(std::int64_t e) { m_exp10 += e; }

  float to_f32(bool negative, bool integer) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    if (m_digits.empty()) {
      return negative && !integer ? -0.0f : 0.0f;
    }
    if (m_sticky) {
      m_digits += '1';
      --m_exp10;
    }
    // digits × 10^exp10 lies in [10^(k-1), 10^k): beyond these bounds it is out of every
    // float's range whatever the digits are, so the exponent written can be bounded.
    const auto count = static_cast<std::int64_t>(m_digits.size());
    std::int64_t exp10 = std::clamp<std::int64_t>(m_exp10, -2000, 1000);
    std::int64_t k = exp10 + count;
    char tail[32];
    auto [end, ec] = std::to_chars(tail, tail + sizeof tail, exp10);
    (void)ec;
    m_digits += 'e';
    m_digits.append(tail, end);
    float value = 0.0f;
    auto res = std::from_chars(m_digits.data(), m_digits.data() + m_digits.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      value = k > 0 ? INF : 0.0f;  // the nearest float of a value beyond the range or below it
    }
    return negative ? -value : value;
  }

 private:
  std::string& m_digits;
  std::int64_t m_exp10 = 0;
  bool m_sticky = false;
};

// Scans a number from a source of bytes: `peek` gives the next byte or -1, `take` consumes it.
// Gives false on a text that breaks the number grammar; `message` then says why.
template <typename Peek, typename Take>
bool scan_number(Peek peek, Take take, std::string& digits, JsonNumber& out, const char*& message) {
  out = JsonNumber{};
  Decimal decimal(digits);
  int c = peek();
  if (c == '-') {
    out.negative = true;
    take();
    c = peek();
  }
  if (!is_digit(c)) {
    message = "invalid number";
    return false;
  }
  out.integer = true;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (c == '0') {
    take();
    c = peek();
    if (is_digit(c)) {
      message = "invalid number: leading zero";
      return false;
    }
  } else {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (; is_digit(c); take(), c = peek()) {
      auto d = static_cast<unsigned>(c - '0');
      if (magnitude > (MAX - d) / 10) {
        overflow = true;
      } else if (!overflow) {
        magnitude = magnitude * 10 + d;
      }
      decimal.integer_digit(static_cast<char>(c));
    }
  }
  if (c == '.') {
    out.integer = false;
    take();
    c = peek();
    if (!is_digit(c)) {
      message = "invalid number: no digit after the decimal point";
      return false;
    }
    for (; is_digit(c); take(), c = peek()) {
      decimal.fraction_digit(static_cast<char>(c));
    }
  }
  if (c == 'e' || c == 'E') {
    out.integer = false;
    take();
    c = peek();
    bool negative_exponent = c == '-';
    if (c == '-' || c == '+') {
      take();
      c = peek();
    }
    if (!is_digit(c)) {
      message = "invalid number: no digit in the exponent";
      return false;
    }
    std::int64_t e = 0;
    for (; is_digit(c); take(), c = peek()) {
      if (e < EXPONENT_CAP) {
        e = e * 10 + (c - '0');
      }
    }
    decimal.exponent(negative_exponent ? -e : e);
  }
  out.fits_u64 = out.integer && !overflow;
  out.magnitude = out.fits_u64 ? magnitude : 0;
  out.f32 = decimal.to_f32(out.negative, out.integer);
  return true;
}

// One bit per open container, without recursion.
void push_bit(std::vector<std::uint64_t>& bits, std::size_t depth, bool bit) {
  if (depth / 64 >= bits.size()) {
    bits.push_back(0);
  }
  const std::uint64_t mask = std::uint64_t{1} << (depth % 64);
  bits[depth / 64] = bit ? bits[depth / 64] | mask : bits[depth / 64] & ~mask;
}

bool top_bit(const std::vector<std::uint64_t>& bits, std::size_t depth) {
  return ((bits[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1u) != 0;
}

void append_lone_surrogate(std::string* out, std::uint32_t cp, bool lossless) {
  if (out == nullptr) {
    return;
  }
  if (lossless) {
    // The three bytes the UTF-8 scheme would give the code point; no valid text holds them.
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += "\xEF\xBF\xBD";
  }
}

}  // namespace

bool JsonNumber::integer_within_64_bits() const {
  constexpr std::uint64_t INT64_MAGNITUDE = std::uint64_t{1} << 63;
  return fits_u64 && (!negative || magnitude <= INT64_MAGNITUDE);
}

float json_number_f32(std::string_view text) {
  std::size_t pos = 0;
  auto peek = [&]() { return pos < text.size() ? static_cast<unsigned char>(text[pos]) : -1; };
  auto take = [&]() { ++pos; };
  std::string digits;
  JsonNumber number;
  const char* message = "";
  scan_number(peek, take, digits, number, message);
  return number.f32;
}

JsonStream::JsonStream(int fd, std::size_t buffer_size)
    : m_fd(fd), m_buffer_size(std::max<std::size_t>(buffer_size, 1)), m_buffer(m_buffer_size) {}

JsonStream::JsonStream(std::string_view text, std::size_t buffer_size)
    : m_text(text), m_buffer_size(std::max<std::size_t>(buffer_size, 1)) {}

Error JsonStream::error() const { return m_read_error ? *m_read_error : Error(m_message); }

bool JsonStream::fail(const char* message) {
  if (!m_failed) {
    m_failed = true;
    m_message = message;
  }
  return false;
}

// Makes at least one more byte available; false at the end of the input or on a read error.
bool JsonStream::fill() {
  if (m_eof || m_failed) {
    return false;
  }
  if (m_fd < 0) {
    std::size_t n = std::min(m_buffer_size, m_text.size());
    m_p = m_text.data();
    m_end = m_p + n;
    m_text.remove_prefix(n);
    m_eof = n == 0;
    return n > 0;
  }
  while (true) {
    ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      m_read_error = os_error(errno);
      m_failed = true;
      return false;
    }
    m_p = m_buffer.data();
    m_end = m_p + n;
    m_eof = n == 0;
    return n > 0;
  }
}

void JsonStream::drain() {
  if (m_fd < 0 || m_read_error) {
    return;
  }
  m_failed = false;  // lets fill read on; the syntax error stays recorded in m_message
  while (fill()) {
  }
  m_failed = true;
}

int JsonStream::peek_byte() {
  if (m_p == m_end && !fill()) {
    return -1;
  }
  return static_cast<unsigned char>(*m_p);
}

// The next byte that is not whitespace, not taken.
int JsonStream::peek_token() {
  while (true) {
    int c = peek_byte();
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      return c;
    }
    ++m_p;
  }
}

bool JsonStream::expect_byte(char c, const char* message) {
  if (peek_token() != static_cast<unsigned char>(c)) {
    return fail(message);
  }
  ++m_p;
  return true;
}

bool JsonStream::peek_kind(JsonKind& kind) {
  int c = peek_token();
  switch (c) {
    case '{':
      kind = JsonKind::Object;
      return true;
    case '[':
      kind = JsonKind::Array;
      return true;
    case '"':
      kind = JsonKind::String;
      return true;
    case 't':
    case 'f':
      kind = JsonKind::Bool;
      return true;
    case 'n':
      kind = JsonKind::Null;
      return true;
    default:
      if (c == '-' || is_digit(c)) {
        kind = JsonKind::Number;
        return true;
      }
      return fail(c < 0 && !m_failed ? "unexpected end of the text" : "expected a value");
  }
}

bool JsonStream::begin_object(bool& empty) {
  if (!expect_byte('{', "expected an object")) {
    return false;
  }
  empty = peek_token() == '}';
  if (empty) {
    ++m_p;
  }
  return true;
}

bool JsonStream::read_key(std::string& key) {
  key.clear();
  if (!expect_byte('"', "expected a key")) {
    return false;
  }
  return string_body(&key, true) && expect_byte(':', "expected ':' after a key");
}

bool JsonStream::next_member(bool& more) {
  int c = peek_token();
  if (c != ',' && c != '}') {
    return fail("expected ',' or '}' after a member");
  }
  ++m_p;
  more = c == ',';
  return true;
}

bool JsonStream::begin_array(bool& empty) {
  if (!expect_byte('[', "expected an array")) {
    return false;
  }
  empty = peek_token() == ']';
  if (empty) {
    ++m_p;
  }
  return true;
}

bool JsonStream::next_element(bool& more) {
  int c = peek_token();
  if (c != ',' && c != ']') {
    return fail("expected ',' or ']' after an element");
  }
  ++m_p;
  more = c == ',';
  return true;
}

bool JsonStream::read_string(std::string& out) {
  out.clear();
  return expect_byte('"', "expected a string") && string_body(&out, false);
}

bool JsonStream::read_number(JsonNumber& out) {
  peek_token();
  auto peek = [this]() { return peek_byte(); };
  auto take = [this]() { ++m_p; };
  const char* message = "";
  if (!scan_number(peek, take, m_digits, out, message)) {
    return m_failed ? false : fail(message);
  }
  return !m_failed;
}

bool JsonStream::read_literal() {
  int c = peek_token();
  const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (const char* w = word; *w != '\0'; ++w) {
    if (peek_byte() != static_cast<unsigned char>(*w)) {
      return fail("invalid literal");
    }
    ++m_p;
  }
  return true;
}

// The characters of a string after its opening quote, through its closing quote, appended to
// `out` unless it is null. UTF-8 is checked byte by byte, so a character may straddle buffers.
bool JsonStream::string_body(std::string* out, bool lossless_surrogates) {
  unsigned need = 0;  // continuation bytes still due
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::uint32_t pending_high = 0;  // a high surrogate escape waiting for its low half
  auto flush_high = [&]() {
    if (pending_high != 0) {
      append_lone_surrogate(out, pending_high, lossless_surrogates);
      pending_high = 0;
    }
  };
  while (true) {
    if (m_p == m_end && !fill()) {
      return fail("unclosed string");
    }
    auto c = static_cast<unsigned char>(*m_p);
    if (need == 0 && c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      flush_high();
      const char* run = m_p;
      do {
        ++m_p;
      } while (m_p < m_end && static_cast<unsigned char>(*m_p) >= 0x20 &&
               static_cast<unsigned char>(*m_p) < 0x80 && *m_p != '"' && *m_p != '\\');
      if (out != nullptr) {
        out->append(run, m_p);
      }
      continue;
    }
    ++m_p;
    if (need > 0) {
      if (c < low || c > high) {
        return fail("invalid UTF-8 in a string");
      }
      low = 0x80;
      high = 0xBF;
      --need;
    } else if (c >= 0x80) {
      flush_high();
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
      } else {
        return fail("invalid UTF-8 in a string");
      }
    } else if (c == '"') {
      flush_high();
      return true;
    } else if (c == '\\') {
      if (!escape(out, lossless_surrogates, pending_high)) {
        return false;
      }
      continue;
    } else {
      return fail("unescaped control character in a string");
    }
    if (out != nullptr) {
      *out += static_cast<char>(c);
    }
  }
}

// One escape after its backslash. A high surrogate waits in `pending_high` for the low one that
// may follow; anything else after it leaves it a lone surrogate.
bool JsonStream::escape(std::string* out, bool lossless_surrogates, std::uint32_t& pending_high) {
  int c = peek_byte();
  if (c < 0) {
    return fail("unclosed string");
  }
  ++m_p;
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail("invalid escape in a string");
  }
  if (c != 'u') {
    if (pending_high != 0) {
      append_lone_surrogate(out, pending_high, lossless_surrogates);
      pending_high = 0;
    }
    if (out != nullptr) {
      *out += plain;
    }
    return true;
  }
  std::uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    int h = peek_byte();
    int d = is_digit(h)            ? h - '0'
            : h >= 'a' && h <= 'f' ? h - 'a' + 10
            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                   : -1;
    if (d < 0) {
      return fail(h < 0 ? "unclosed string" : "invalid \\u escape");
    }
    ++m_p;
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF && pending_high != 0) {
    cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
    pending_high = 0;
  } else if (pending_high != 0) {
    append_lone_surrogate(out, pending_high, lossless_surrogates);
    pending_high = 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    pending_high = cp;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    append_lone_surrogate(out, cp, lossless_surrogates);
  } else if (out != nullptr) {
    append_utf8(*out, static_cast<char32_t>(cp));
  }
  return true;
}

bool JsonStream::skip_value() {
  std::size_t depth = 0;
  JsonNumber number;
  while (true) {
    // One value starts here.
    JsonKind kind{};
    if (!peek_kind(kind)) {
      return false;
    }
    bool empty = false;
    bool ok = true;
    switch (kind) {
      case JsonKind::Object:
        ok = begin_object(empty);
        if (ok && !empty) {
          push_bit(m_open, depth++, true);
          ok = expect_byte('"', "expected a key") && string_body(nullptr, true) &&
               expect_byte(':', "expected ':' after a key");
          if (ok) {
            continue;  // to the member's value
          }
        }
        break;
      case JsonKind::Array:
        ok = begin_array(empty);
        if (ok && !empty) {
          push_bit(m_open, depth++, false);
          continue;  // to the first element
        }
        break;
      case JsonKind::String:
        ++m_p;
        ok = string_body(nullptr, true);
        break;
      case JsonKind::Number:
        ok = read_number(number);
        break;
      case JsonKind::Bool:
      case JsonKind::Null:
        ok = read_literal();
        break;
    }
    if (!ok) {
      return false;
    }
    // The value is complete: close every container it completes, up to one that goes on.
    while (true) {
      if (depth == 0) {
        return true;
      }
      bool more = false;
      bool in_object = top_bit(m_open, depth);
      if (!(in_object ? next_member(more) : next_element(more))) {
        return false;
      }
      if (!more) {
        --depth;
        continue;
      }
      if (in_object && !(expect_byte('"', "expected a key") && string_body(nullptr, true) &&
                         expect_byte(':', "expected ':' after a key"))) {
        return false;
      }
      break;
    }
  }
}

bool JsonStream::finish() {
  if (peek_token() >= 0) {
    return fail("trailing characters after the value");
  }
  return !m_failed;
}

}  // namespace kelvane::util
