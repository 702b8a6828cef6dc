#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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

// The longest text format_f32 gives is 15 bytes ("-1.17549435e-38"); one more for the comma.
constexpr std::size_t NUMBER_ROOM = 48;

Status write_vector(Sink& sink, const Vector& vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    KV_TRY_STATUS(sink.reserve(NUMBER_ROOM));
    char* out = sink.cursor();
    if (i > 0) {
      *out++ = ',';
    }
    sink.advance(format_f32(vector[i], out));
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

std::size_t decimal_digits(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// The shortest round-trip digits from {fmt}'s Dragonbox, laid out as std::to_chars lays out its
// shortest form (fixed when that is no longer than scientific with a two-digit exponent), then
// written the JSON way: ".0" on a whole fixed value, the exponent without '+' or leading zeros.
char* format_f32(float value, char* out) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0f) {
    *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  std::uint32_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  char digits[10];
  const std::size_t n = decimal_digits(significand);
  for (std::size_t i = n; i-- > 0;) {
    digits[i] = static_cast<char>('0' + significand % 10);
    significand /= 10;
  }
  const int sci_exponent = exponent + static_cast<int>(n) - 1;
  const std::size_t abs_exponent =
      static_cast<std::size_t>(sci_exponent < 0 ? -sci_exponent : sci_exponent);
  const std::size_t sci_length =
      n + (n > 1 ? 1 : 0) + 2 +
      std::max<std::size_t>(2, decimal_digits(static_cast<std::uint32_t>(abs_exponent)));
  std::size_t fixed_length = 0;
  if (sci_exponent < 0) {
    fixed_length = 2 + abs_exponent - 1 + n;
  } else if (n <= abs_exponent + 1) {
    fixed_length = abs_exponent + 1;
  } else {
    fixed_length = n + 1;
  }
  if (fixed_length <= sci_length) {
    if (sci_exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      std::memset(out, '0', abs_exponent - 1);
      out += abs_exponent - 1;
      std::memcpy(out, digits, n);
      return out + n;
    }
    const std::size_t whole = abs_exponent + 1;
    if (n <= whole) {
      // A whole value in fixed form: std::to_chars writes its exact digits, not the shortest
      // ones padded with zeros (123456792, not 123456790). It is below 10^14 here.
      out = std::to_chars(out, out + 20, static_cast<std::uint64_t>(value)).ptr;
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    std::memcpy(out, digits, whole);
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, n - whole);
    return out + (n - whole);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, n - 1);
    out += n - 1;
  }
  *out++ = 'e';
  if (sci_exponent < 0) {
    *out++ = '-';
  }
  char exp_digits[4];
  std::size_t k = 0;
  std::size_t e = abs_exponent;
  do {
    exp_digits[k++] = static_cast<char>('0' + e % 10);
    e /= 10;
  } while (e != 0);
  while (k > 0) {
    *out++ = exp_digits[--k];
  }
  return out;
}
}  // namespace kelvane::embeddings::cache_io
