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
  explicit Sink(int fd) : m_fd(fd), m_buf(new char[buffer_size]) {}

  // Room for `n` more bytes at `cursor()`, flushing first if needed (n <= buffer_size).
  Status reserve(std::size_t n) { return buffer_size - m_used < n ? flush() : Status{}; }
  char* cursor() { return m_buf.get() + m_used; }
  void advance(char* to) { m_used = static_cast<std::size_t>(to - m_buf.get()); }

  Status append(std::string_view bytes) {
    if (bytes.size() > buffer_size - m_used) {
      if (auto s = flush(); !s) {
        return s;
      }
      if (bytes.size() > buffer_size) {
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
constexpr std::size_t number_room = 48;

Status write_vector(Sink& sink, const Vector& vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (auto s = sink.reserve(number_room); !s) {
      return s;
    }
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
  if (auto s = sink.append("{"); !s) {
    return s;
  }
  std::string head;
  for (const auto& [key, vector] : entries) {
    if (!all_finite(vector)) {
      continue;
    }
    util::append_json_string(head, key);
    head += ":[";
    if (auto s = sink.append(head); !s) {
      return s;
    }
    if (auto s = write_vector(sink, vector); !s) {
      return s;
    }
    head.assign(1, ',');
  }
  if (auto s = sink.append("}"); !s) {
    return s;
  }
  return sink.flush();
}

char* format_f32(float value, char* out) {
  char* end = std::to_chars(out, out + 32, value).ptr;
  char* e = std::find(out, end, 'e');
  if (e == end) {
    if (std::find(out, end, '.') == end) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  // "1e+21" -> "1e21", "1.5e-07" -> "1.5e-7", "1e+00" -> "1e0".
  char* digits = e + 1;
  bool negative = *digits == '-';
  if (*digits == '-' || *digits == '+') {
    ++digits;
  }
  while (digits + 1 < end && *digits == '0') {
    ++digits;
  }
  char* w = e + 1;
  if (negative) {
    *w++ = '-';
  }
  auto n = static_cast<std::size_t>(end - digits);
  std::memmove(w, digits, n);
  return w + n;
}
}  // namespace kelvane::embeddings::cache_io
