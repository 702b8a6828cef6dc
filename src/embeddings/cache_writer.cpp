#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "embeddings/cache_io.h"
#include "util/json_writer.h"

namespace kelvane::embeddings::cache_io {
namespace {

// Output through a fixed buffer, flushed with write(2) whenever the next piece may not fit.
class Sink {
 public:
  explicit Sink(int fd) : m_fd(fd), m_buf(new char[BUFFER_SIZE]) {}

  // Room for `n` more bytes at `cursor()`, flushing first if needed (n <= BUFFER_SIZE).
  Status reserve(std::size_t n) { return BUFFER_SIZE - m_used < n ? flush() : Status{}; }
  char* cursor() { return m_buf.get() + m_used; }
  void advance(char* to) { m_used = static_cast<std::size_t>(to - m_buf.get()); }

  Status append(std::string_view bytes) {
    if (bytes.size() > BUFFER_SIZE - m_used) {
      KV_TRY_STATUS(flush());
      if (bytes.size() > BUFFER_SIZE) {
        return write_all(bytes);
      }
    }
    std::memcpy(cursor(), bytes.data(), bytes.size());
    m_used += bytes.size();
    return {};
  }

  Status flush() {
    Status s = write_all({m_buf.get(), m_used});
    m_used = 0;
    return s;
  }

 private:
  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(os_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int m_fd;
  std::unique_ptr<char[]> m_buf;
  std::size_t m_used = 0;
};

// The longest text format_f32 gives is 15 bytes ("-1.17549435e-38"); one more for the comma,
// and room for the fixed-size copies past the end.
constexpr std::size_t NUMBER_ROOM = 48;
// The numbers written after one check of the buffer's room.
constexpr std::size_t NUMBERS_PER_RESERVE = BUFFER_SIZE / NUMBER_ROOM;

Status write_vector(Sink& sink, const Vector& vector) {
  for (std::size_t i = 0; i < vector.size();) {
    const std::size_t end = std::min(vector.size(), i + NUMBERS_PER_RESERVE);
    KV_TRY_STATUS(sink.reserve(NUMBER_ROOM * (end - i)));
    char* out = sink.cursor();
    for (; i < end; ++i) {
      *out = ',';
      out += i > 0 ? 1 : 0;
      out = format_f32(vector[i], out);
    }
    sink.advance(out);
  }
  return sink.append("]");
}

}  // namespace

bool all_finite(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}
Status write_entries(int fd, const Entries& entries) {
  Sink sink(fd);
  KV_TRY_STATUS(sink.append("{"));
  std::string head;
  for (const auto& [key, vector] : entries) {
    if (!all_finite(vector)) {
      continue;
    }
    util::append_json_string(head, key);
    head += ":[";
    KV_TRY_STATUS(sink.append(head));
    KV_TRY_STATUS(write_vector(sink, vector));
    head.assign(1, ',');
  }
  KV_TRY_STATUS(sink.append("}"));
  return sink.flush();
}

namespace {

constexpr std::uint32_t POWERS_OF_TEN[] = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// The number of decimal digits of `v` (not 0): the digits of the powers of two its bit width
// spans differ by at most one, which one comparison settles.
std::size_t decimal_digits(std::uint32_t v) {
  const auto guess = static_cast<std::size_t>(std::bit_width(v) * 1233 >> 12);  // log10(2^w)
  return guess + (v >= POWERS_OF_TEN[guess] ? 1 : 0);
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight decimal digits of `v` (below 10^8, with leading zeros) as text in one integer, the
// first digit in the lowest byte: the halves, quarters and digits are split in parallel, each
// division by 10^k a multiplication exact over the range of its operands.
std::uint64_t eight_digit_text(std::uint32_t v) {
  const std::uint64_t halves = (v / 10'000) | (std::uint64_t{v % 10'000} << 32);
  const std::uint64_t hundreds = (halves * 10'486 >> 20) & 0x0000007F0000007Fu;
  const std::uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = (quarters * 103 >> 10) & 0x000F000F000F000Fu;
  const std::uint64_t digits = tens | ((quarters - tens * 10) << 8);
  return digits | 0x3030303030303030u;
}

// Writes the `n` decimal digits (1 to 9) of `v` at `out`, without a branch on their number,
// which varies from value to value; the bytes up to out + 9 may be overwritten.
void write_digits(std::uint32_t v, std::size_t n, char* out) {
  const std::uint32_t top = v / 100'000'000;
  const std::size_t has_top = n > 8 ? 1 : 0;
  out[0] = static_cast<char>('0' + top);
  const std::uint64_t text = eight_digit_text(v - top * 100'000'000) >> (8 * (8 - n + has_top));
  std::memcpy(out + has_top, &text, 8);
}

}  // namespace

// The shortest round-trip digits from {fmt}'s Dragonbox, laid out as std::to_chars lays out its
// shortest form (fixed when that is no longer than scientific with a two-digit exponent), then
// written the JSON way: ".0" on a whole fixed value, the exponent without '+' or leading zeros.
// The text is at most 15 bytes; the pieces are copied in fixed sizes up to 16 bytes, within
// the 32 of room.
char* format_f32(float value, char* out) {
  // Without a branch: the signs of a vector's components come in no pattern.
  *out = '-';
  out += std::signbit(value) ? 1 : 0;
  value = std::fabs(value);
  if (value == 0.0f) {
    out[0] = '0';
    out[1] = '.';
    out[2] = '0';
    return out + 3;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  std::uint32_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  const std::size_t n = decimal_digits(significand);  // at most 9
  const int sci_exponent = exponent + static_cast<int>(n) - 1;
  const std::size_t abs_exponent =
      static_cast<std::size_t>(sci_exponent < 0 ? -sci_exponent : sci_exponent);
  const std::size_t sci_length = n + (n > 1 ? 1 : 0) + 2 + (abs_exponent >= 100 ? 3 : 2);
  std::size_t fixed_length = 0;
  if (sci_exponent < 0) {
    fixed_length = 2 + abs_exponent - 1 + n;
  } else if (n <= abs_exponent + 1) {
    fixed_length = abs_exponent + 1;
  } else {
    fixed_length = n + 1;
  }
  // The digits are written where they end up, or one byte to the right of it, never into a
  // buffer read back at once (a wide read of narrow stores just made stalls).
  if (fixed_length <= sci_length) {
    if (sci_exponent < 0) {
      // "0.", the zeros, the digits: fixed_length <= 15 keeps abs_exponent <= 13.
      std::memset(out, '0', 16);
      out[1] = '.';
      write_digits(significand, n, out + 1 + abs_exponent);
      return out + fixed_length;
    }
    const std::size_t whole = abs_exponent + 1;
    if (n <= whole) {
      // A whole value in fixed form: std::to_chars writes its exact digits, not the shortest
      // ones padded with zeros (123456792, not 123456790). It is below 10^14 here.
      out = std::to_chars(out, out + 20, static_cast<std::uint64_t>(value)).ptr;
      out[0] = '.';
      out[1] = '0';
      return out + 2;
    }
    // Digits on both sides of the point: the whole ones move one to the left.
    write_digits(significand, n, out + 1);
    for (std::size_t i = 0; i < whole; ++i) {
      out[i] = out[i + 1];
    }
    out[whole] = '.';
    return out + fixed_length;
  }
  write_digits(significand, n, out + 1);
  out[0] = out[1];
  out[1] = '.';
  out += n > 1 ? n + 1 : 1;
  *out = 'e';
  out += 1;
  *out = '-';
  out += sci_exponent < 0 ? 1 : 0;
  // A float's exponent has at most two digits.
  if (abs_exponent >= 10) {
    std::memcpy(out, DIGIT_PAIRS + 2 * abs_exponent, 2);
    return out + 2;
  }
  *out = static_cast<char>('0' + abs_exponent);
  return out + 1;
}
}  // namespace kelvane::embeddings::cache_io
