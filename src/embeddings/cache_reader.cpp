#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "embeddings/cache_io.h"
#include "util/json_stream.h"
#include "util/text.h"

namespace kelvane::embeddings::cache_io {
namespace {

// Numbers shorter than this are parsed in place: before a number the reader keeps this many
// bytes ahead in the buffer, so only longer numbers can straddle a refill.
constexpr std::size_t NUMBER_WINDOW = 64;
// The bytes after a backslash that a string escape can take (u, four hex digits, and the \u
// and four hex digits of a low surrogate).
constexpr std::size_t ESCAPE_WINDOW = 11;
// Readable bytes after the end of any scanned text, for the eight-byte digit reads.
constexpr std::size_t READ_PADDING = 16;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned digit(char c) { return static_cast<unsigned>(c - '0'); }
bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// A byte that stands for itself inside a string: not the quote, the backslash or a control
// character (the NUL after the buffered data is a control character, so scans stop there).
bool is_plain_string_byte(char c) {
  return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
}

// The value of four hex digits, or -1; stops at the first byte that is not a hex digit, so it
// never reads past the NUL after the buffered data.
long hex4(const char* p) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    long d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) {
      return -1;
    }
    value = value * 16 + d;
  }
  return value;
}

// Whether the eight bytes at `p` are all digits; if so `value` is their decimal value. The
// buffers the reader scans are followed by enough readable padding.
bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0u;
  if (((v & HIGH) | (((v + 0x0606060606060606u) & HIGH) >> 4)) != 0x3333333333333333u) {
    return false;
  }
  v = (v & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
  value = (v & 0x0000FFFF0000FFFFu) * 42949672960001u >> 32;
  return true;
}

// The digits of eight that come after their leading zeros (they are not all zeros).
int significant_of_eight(const char* p) {
  int zeros = 0;
  while (p[zeros] == '0') {
    ++zeros;
  }
  return 8 - zeros;
}

// What the scan of a number found: the first 19 significant digits as an integer and the power
// of ten that scales them to the number's value.
struct NumberScan {
  bool ok = false;
  bool negative = false;
  bool is_integer = true;
  std::uint64_t mantissa = 0;
  int significant = 0;  // all significant digits, also those beyond the 19 kept
  std::int64_t exp10 = 0;
  const char* int_begin = nullptr;
  const char* int_end = nullptr;
};

constexpr int KEPT_DIGITS = 19;

// Scans the JSON number grammar from `p`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?.
// Gives where the scan stopped; `ok` tells whether a whole number ends there.
const char* scan_number(const char* p, NumberScan& s) {
  s.negative = *p == '-';
  if (s.negative) {
    ++p;
  }
  s.int_begin = p;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    for (; is_digit(*p); ++p) {
      if (s.significant < KEPT_DIGITS) {
        s.mantissa = s.mantissa * 10 + digit(*p);
      } else {
        ++s.exp10;
      }
      ++s.significant;
    }
  } else {
    return p;
  }
  s.int_end = p;
  if (is_digit(*p)) {
    return p;  // a leading zero
  }
  if (*p == '.') {
    s.is_integer = false;
    ++p;
    if (!is_digit(*p)) {
      return p;
    }
    // Eight digits at a time while they all count, then one at a time.
    std::uint64_t eight = 0;
    while (s.significant + 8 <= KEPT_DIGITS && eight_digits(p, eight)) {
      s.mantissa = s.mantissa * 100'000'000 + eight;
      s.significant = s.mantissa == 0      ? 0
                      : s.significant == 0 ? significant_of_eight(p)
                                           : s.significant + 8;
      s.exp10 -= 8;
      p += 8;
    }
    for (; is_digit(*p); ++p) {
      if (s.significant == 0 && *p == '0') {
        --s.exp10;
      } else if (s.significant < KEPT_DIGITS) {
        s.mantissa = s.mantissa * 10 + digit(*p);
        --s.exp10;
        ++s.significant;
      } else {
        ++s.significant;
      }
    }
  }
  if (*p == 'e' || *p == 'E') {
    s.is_integer = false;
    ++p;
    bool negative_exp = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    if (!is_digit(*p)) {
      return p;
    }
    // Capped far beyond any double exponent, so the sum below cannot overflow.
    std::int64_t e = 0;
    for (; is_digit(*p); ++p) {
      if (e < 1'000'000'000'000'000) {
        e = e * 10 + digit(*p);
      }
    }
    s.exp10 += negative_exp ? -e : e;
  }
  s.ok = true;
  return p;
}

// An integer becomes the float nearest to it; one beyond the 64-bit ranges (signed for a
// negative one) is converted from its decimal text.
void integer_value(const char* begin, const char* end, const NumberScan& s, float& out) {
  auto digits = s.int_end - s.int_begin;
  std::uint64_t v = s.mantissa;
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (digits > KEPT_DIGITS) {
    bool fits =
        !s.negative && digits <= 20 && std::from_chars(s.int_begin, s.int_end, v).ec == std::errc();
    if (!fits) {
      out = util::json_number_f32(text);
      return;
    }
  }
  constexpr auto MAX_INT64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (s.negative) {
    if (v > MAX_INT64 + 1) {
      out = util::json_number_f32(text);
      return;
    }
    out = static_cast<float>(static_cast<std::int64_t>(0 - v));
  } else if (v <= MAX_INT64) {
    out = static_cast<float>(static_cast<std::int64_t>(v));
  } else {
    out = static_cast<float>(v);
  }
}

constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a double of the normal float range lies exactly halfway between two adjacent floats:
// the 29 bits below a float's precision are a one and then zeros. Only such a double can narrow
// to another float than the decimal it was rounded from: a decimal on either side of a halfway
// point rounds to a double on the same side of it, or onto it.
bool halfway_between_floats(double d) {
  return (std::bit_cast<std::uint64_t>(d) & 0x1FFF'FFFFu) == 0x1000'0000u;
}

// Any other number becomes the float nearest to its exact value, rounded once (ties to even);
// one beyond the largest float is infinite, one below the smallest a zero of its sign. A
// mantissa of at most 2^53 and a power of ten from 10^-22 to 10^22 are exact doubles, so one
// IEEE operation gives the correctly rounded double, which lies in the normal float range and
// narrows to the right float unless it is halfway between two; that case and every rarer number
// take the exact decimal conversion.
void float_value(const char* begin, const char* end, const NumberScan& s, float& out) {
  if (s.mantissa == 0) {
    out = s.negative ? -0.0f : 0.0f;  // every digit is zero, whatever the exponent
    return;
  }
  if (s.significant <= KEPT_DIGITS && s.mantissa <= (std::uint64_t{1} << 53) && s.exp10 >= -22 &&
      s.exp10 <= 22) {
    double d = static_cast<double>(s.mantissa);
    d = s.exp10 < 0 ? d / EXACT_POWERS[-s.exp10] : d * EXACT_POWERS[s.exp10];
    if (!halfway_between_floats(d)) {
      const auto f = static_cast<float>(d);
      out = s.negative ? -f : f;
      return;
    }
  }
  out = util::json_number_f32(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void number_value(const char* begin, const char* end, const NumberScan& s, float& out) {
  if (s.is_integer) {
    integer_value(begin, end, s, out);
  } else {
    float_value(begin, end, s, out);
  }
}

#if defined(__x86_64__)
// The inverses of the powers of five modulo 2^64, for the exact division by a power of ten of a
// number known to be its multiple: shift out the twos, multiply by the inverse of the fives.
constexpr std::uint64_t inverse_mod_2_64(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // right in the low 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) {
    inverse *= 2 - odd * inverse;
  }
  return inverse;
}

constexpr auto INVERSE_POWERS_OF_FIVE = [] {
  std::array<std::uint64_t, 17> table{};
  std::uint64_t power = 1;
  for (std::uint64_t& inverse : table) {
    inverse = inverse_mod_2_64(power);
    power *= 5;
  }
  return table;
}();

constexpr std::uint64_t POWERS_OF_TEN_16[] = {1,
                                              10,
                                              100,
                                              1'000,
                                              10'000,
                                              100'000,
                                              1'000'000,
                                              10'000'000,
                                              100'000'000,
                                              1'000'000'000,
                                              10'000'000'000,
                                              100'000'000'000,
                                              1'000'000'000'000,
                                              10'000'000'000'000,
                                              100'000'000'000'000,
                                              1'000'000'000'000'000};

// 16 bytes of 0xFF then 16 of zero: from `16 - n` on, a mask of the first n bytes.
alignas(16) constexpr unsigned char PREFIX_MASKS[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The digits of a fraction at `p`, up to fifteen, added to `mantissa`; gives their number, 0
// when there are none or more than fifteen. The sixteen bytes at `p` are classified at once;
// the digits, zeros past the last, are summed in pairs, fours and eights by multiply-adds into
// their value times 10^(16 - n), which the exact division by that power brings back.
int take_fraction(const char* p, std::uint64_t& mantissa) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
  const auto other = static_cast<unsigned>(~_mm_movemask_epi8(digits)) | 0x10000u;
  const int n = std::countr_zero(other);
  if (n == 16) {
    return 0;
  }
  const __m128i kept = _mm_and_si128(
      values, _mm_loadu_si128(reinterpret_cast<const __m128i*>(PREFIX_MASKS + 16 - n)));
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_set1_epi32(0x0001000A);  // 10, 1 in each pair of 16-bit lanes
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(kept, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(kept, zero), tens));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000, 1
  const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si32(eights));
  const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  const int shift = 16 - n;
  const std::uint64_t scaled = high * 100'000'000 + low;
  const std::uint64_t value =
      (scaled >> shift) * INVERSE_POWERS_OF_FIVE[static_cast<std::size_t>(shift)];
  mantissa = mantissa * POWERS_OF_TEN_16[n] + value;
  return n;
}
#else
// The number of digits the eight bytes begin with (0 to 8), without a branch. A byte is a digit
// when its high nibble is 3 and adding 6 keeps it so; a carry out of a byte that is no digit can
// only spoil the bytes after it, which are not counted. Each other byte leaves its lowest bit
// set in `flags`; the bytes below the lowest such bit are the digits, counted by a multiply.
int leading_digits(std::uint64_t bytes) {
  constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0u;
  constexpr std::uint64_t THREES = 0x3030303030303030u;
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  const std::uint64_t other =
      ((bytes & HIGH) ^ THREES) | (((bytes + 0x0606060606060606u) & HIGH) ^ THREES);
  const std::uint64_t flags = (((other >> 4) + 0x0F0F0F0F0F0F0F0Fu) >> 4) & ONES;
  const std::uint64_t below = (flags & (0 - flags)) - 1;
  return static_cast<int>(((below & ONES) * ONES) >> 56);
}

// The decimal value of the first `n` (0 to 8) digits of the eight bytes: the others are shifted
// out (in two steps, so that n = 0 shifts out all), and the zero bytes shifted in at the front
// read as leading zeros.
std::uint64_t digits_value(std::uint64_t bytes, int n) {
  const int half = 4 * (8 - n);
  std::uint64_t v = (bytes << half << half) & 0x0F0F0F0F0F0F0F0Fu;
  v = v * 2561 >> 8 & 0x00FF00FF00FF00FFu;
  v = v * 6553601 >> 16 & 0x0000FFFF0000FFFFu;
  return v * 42949672960001u >> 32;
}

constexpr std::uint64_t POWERS_OF_TEN[] = {1,       10,        100,        1'000,      10'000,
                                           100'000, 1'000'000, 10'000'000, 100'000'000};

// The same from two reads of eight bytes, without a branch on the fraction's length.
int take_fraction(const char* p, std::uint64_t& mantissa) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, p, 8);
  std::memcpy(&second, p + 8, 8);
  const int n_first = leading_digits(first);
  // The second read counts only after eight digits in the first.
  const int n_second = leading_digits(second) & -(n_first >> 3);
  if (n_second == 8) {
    return 0;
  }
  mantissa = mantissa * POWERS_OF_TEN[n_first] + digits_value(first, n_first);
  mantissa = mantissa * POWERS_OF_TEN[n_second] + digits_value(second, n_second);
  return n_first + n_second;
}
#endif

// The common numbers, read in place in one pass: -?(0|[1-9][0-9]*).[0-9]+([eE][+-]?[0-9]+)? or
// with the exponent and no fraction, of at most 19 digits in all, whose value is such a mantissa
// (at most 2^53) times a power of ten from 10^-22 to 10^22: the correctly rounded double of one
// IEEE operation narrowed to its float, as float_value does; the float cannot overflow. Gives
// where the number ends, or null when it takes the general scan (integers, longer or rarer
// numbers, a double halfway between two floats, and malformed ones).
const char* fast_number(const char* p, float& out) {
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  if (!is_digit(*p)) {
    return nullptr;
  }
  // The integer part: mostly a single digit, so one at a time.
  const char* int_begin = p;
  std::uint64_t mantissa = digit(*p++);
  if (mantissa == 0 && is_digit(*p)) {
    return nullptr;  // a leading zero
  }
  for (; is_digit(*p); ++p) {
    if (p - int_begin == KEPT_DIGITS) {
      return nullptr;
    }
    mantissa = mantissa * 10 + digit(*p);
  }
  int count = static_cast<int>(p - int_begin);
  int exp10 = 0;
  bool is_integer = true;
  if (*p == '.') {
    const int n = take_fraction(p + 1, mantissa);
    if (n == 0) {
      return nullptr;
    }
    p += 1 + n;
    count += n;
    exp10 = -n;
    is_integer = false;
  }
  if (count > KEPT_DIGITS) {
    return nullptr;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    const bool negative_exp = *p == '-';
    p += *p == '-' || *p == '+' ? 1 : 0;
    if (!is_digit(*p) || (is_digit(p[1]) && is_digit(p[2]))) {
      return nullptr;  // no digits, or more than two
    }
    int e = *p++ - '0';
    if (is_digit(*p)) {
      e = e * 10 + (*p++ - '0');
    }
    exp10 += negative_exp ? -e : e;
    is_integer = false;
  }
  if (is_integer || mantissa > (std::uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) {
    return nullptr;
  }
  double d = static_cast<double>(mantissa);
  d = exp10 < 0 ? d / EXACT_POWERS[-exp10] : d * EXACT_POWERS[exp10];
  if (halfway_between_floats(d)) {
    return nullptr;  // the narrowing would round a second time
  }
  // The sign goes on after the rounding, which is symmetric: a branch on it would be
  // mispredicted for every other component.
  const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(static_cast<float>(d));
  out = std::bit_cast<float>(magnitude | (static_cast<std::uint32_t>(negative) << 31));
  return p;
}

// The reader: a recursive-descent parser over a buffer refilled from the file. `m_end` points
// just past the buffered data, where a NUL byte always stands, so scans stop there without a
// bounds check; a stop at `m_end` before the end of the file means "refill and go on".
class Reader {
 public:
  Reader(int fd, Entries& entries)
      : m_fd(fd), m_buf(new char[BUFFER_SIZE + 1 + READ_PADDING]()), m_entries(entries) {
    m_p = m_end = m_buf.get();
    *m_end = '\0';
  }
  ~Reader() { ::close(m_fd); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Status run() {
    bool ok = parse_document();
    if (m_read_error) {
      return kelvane::fail(std::move(*m_read_error).with_context(std::string(READ_CONTEXT)));
    }
    if (!ok) {
      return kelvane::fail(Error(m_message).with_context(std::string(PARSE_CONTEXT)));
    }
    // Room for every member first, then the members in file order, a later one replacing an
    // earlier one with the same key: the map is built as the DOM reader built it, so it
    // iterates, and a save writes, in the same order.
    m_entries.reserve(m_members.size());
    for (auto& [key, vector] : m_members) {
      m_entries.insert_or_assign(std::move(key), std::move(vector));
    }
    return {};
  }

 private:
  bool fail(const char* message) {
    m_message = message;
    return false;
  }

  std::size_t available() const { return static_cast<std::size_t>(m_end - m_p); }

  // Moves the unread bytes to the front and reads more; false on a read error.
  bool refill() {
    std::size_t keep = available();
    std::memmove(m_buf.get(), m_p, keep);
    m_p = m_buf.get();
    m_end = m_p + keep;
    while (true) {
      ssize_t n = ::read(m_fd, m_end, BUFFER_SIZE - keep);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        m_read_error = os_error(errno);
        *m_end = '\0';
        return false;
      }
      m_eof = n == 0;
      m_end += n;
      *m_end = '\0';
      return true;
    }
  }

  // Makes `want` bytes available unless the file ends first.
  bool ensure(std::size_t want) {
    while (available() < want && !m_eof) {
      if (!refill()) {
        return false;
      }
    }
    return true;
  }

  // The first byte that is not JSON whitespace ('\0' at the end of the file or on an error).
  char peek() {
    while (true) {
      while (is_space(*m_p)) {
        ++m_p;
      }
      if (m_p < m_end || m_eof) {
        return *m_p;
      }
      if (!refill()) {
        return '\0';
      }
    }
  }

  bool parse_document() {
    if (peek() != '{') {
      return fail("expected an object");
    }
    ++m_p;
    if (peek() == '}') {
      ++m_p;
    } else {
      while (true) {
        if (!parse_member()) {
          return false;
        }
        char c = peek();
        ++m_p;
        if (c == '}') {
          break;
        }
        if (c != ',') {
          return fail("expected ',' or '}' after a member");
        }
      }
    }
    peek();
    if (m_p != m_end || !m_eof) {
      return fail("text after the object");
    }
    return true;
  }

  bool parse_member() {
    if (peek() != '"') {
      return fail("expected a key");
    }
    ++m_p;
    if (!parse_key()) {
      return false;
    }
    if (peek() != ':') {
      return fail("expected ':' after a key");
    }
    ++m_p;
    if (peek() != '[') {
      return fail("expected an array of numbers");
    }
    ++m_p;
    // The numbers go straight into the vector, given room for as many as the one before held:
    // the vectors of a file mostly share one length, so one allocation each.
    Vector values;
    values.reserve(m_last_size);
    if (!parse_array(values)) {
      return false;
    }
    m_last_size = values.size();
    // The vector gets exactly its size.
    if (values.capacity() != values.size()) {
      values.shrink_to_fit();
    }
    m_members.emplace_back(std::move(m_key), std::move(values));
    return true;
  }

  bool parse_array(Vector& values) {
    if (peek() == ']') {
      ++m_p;
      return true;
    }
    while (true) {
      if (!take_numbers_in_place(values) && !parse_number(values)) {
        return false;
      }
      char c = *m_p == ',' ? ',' : peek();
      ++m_p;
      if (c == ']') {
        return true;
      }
      if (c != ',') {
        return fail("expected ',' or ']' after a number");
      }
    }
  }

  // Takes the numbers at `m_p` that fast_number reads, with the comma after each, while the
  // bytes after them are buffered; true when it stops right after a number, false when at the
  // start of one left to parse_number. The loop keeps its position in a register.
  bool take_numbers_in_place(Vector& values) {
    const char* p = m_p;
    while (static_cast<std::size_t>(m_end - p) >= NUMBER_WINDOW) {
      float value = 0;
      const char* stop = fast_number(p, value);
      if (stop == nullptr) {
        break;
      }
      values.push_back(value);
      if (*stop != ',') {
        m_p += stop - m_p;
        return true;
      }
      p = stop + 1;
    }
    m_p += p - m_p;
    return false;
  }

  bool parse_number(Vector& values) {
    if (peek() == '\0' && m_read_error) {
      return false;
    }
    if (available() < NUMBER_WINDOW && !ensure(NUMBER_WINDOW)) {
      return false;
    }
    const char* begin = m_p;
    NumberScan scan;
    const char* stop = scan_number(begin, scan);
    if (stop == m_end && !m_eof) {
      return parse_long_number(values);
    }
    float value = 0;
    if (!scan.ok) {
      return fail("invalid number");
    }
    number_value(begin, stop, scan, value);
    values.push_back(value);
    m_p += stop - begin;
    return true;
  }

  // A number that reaches the end of the buffered data: its bytes are gathered first.
  bool parse_long_number(Vector& values) {
    m_long.clear();
    while (true) {
      char* run = m_p;
      while (is_number_char(*m_p)) {
        ++m_p;
      }
      m_long.append(run, m_p);
      if (m_p != m_end || m_eof) {
        break;
      }
      if (!refill()) {
        return false;
      }
    }
    std::size_t size = m_long.size();
    m_long.append(READ_PADDING, '\0');
    const char* begin = m_long.c_str();
    const char* end = begin + size;
    NumberScan scan;
    float value = 0;
    if (scan_number(begin, scan) != end || !scan.ok) {
      return fail("invalid number");
    }
    number_value(begin, end, scan, value);
    values.push_back(value);
    return true;
  }

  bool parse_key() {
    m_key.clear();
    while (true) {
      char* run = m_p;
      while (is_plain_string_byte(*m_p)) {
        ++m_p;
      }
      m_key.append(run, m_p);
      if (m_p == m_end) {
        if (m_eof) {
          return fail("unclosed string");
        }
        if (!refill()) {
          return false;
        }
        continue;
      }
      char c = *m_p++;
      if (c == '"') {
        break;
      }
      if (c != '\\') {
        return fail("unescaped control character in a string");
      }
      if (!parse_escape()) {
        return false;
      }
    }
    // Escapes give whole characters, so the key is valid UTF-8 when its plain bytes are.
    return util::is_valid_utf8(m_key) ? true : fail("invalid UTF-8 in a string");
  }

  bool parse_escape() {
    if (available() < ESCAPE_WINDOW && !ensure(ESCAPE_WINDOW)) {
      return false;
    }
    char c = *m_p++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        m_key += c;
        return true;
      case 'b':
        m_key += '\b';
        return true;
      case 'f':
        m_key += '\f';
        return true;
      case 'n':
        m_key += '\n';
        return true;
      case 'r':
        m_key += '\r';
        return true;
      case 't':
        m_key += '\t';
        return true;
      case 'u':
        return parse_unicode_escape();
      default:
        return fail("invalid escape in a string");
    }
  }

  // \uXXXX, a high surrogate only with the \uXXXX of a low surrogate after it.
  bool parse_unicode_escape() {
    long cp = hex4(m_p);
    if (cp < 0) {
      return fail("invalid \\u escape");
    }
    m_p += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone low surrogate");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      long low = m_p[0] == '\\' && m_p[1] == 'u' ? hex4(m_p + 2) : -1;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("high surrogate without a low surrogate");
      }
      m_p += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    util::append_utf8(m_key, static_cast<char32_t>(cp));
    return true;
  }

  int m_fd;
  std::unique_ptr<char[]> m_buf;
  Entries& m_entries;
  char* m_p;
  char* m_end;
  bool m_eof = false;
  std::optional<Error> m_read_error;
  const char* m_message = "";
  std::string m_key;
  std::string m_long;
  std::size_t m_last_size = 0;
  std::vector<std::pair<std::string, Vector>> m_members;
};

}  // namespace

Result<Entries> read_entries(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return kelvane::fail(os_error(errno).with_context(std::string(READ_CONTEXT)));
  }
  Entries entries;
  Reader reader(fd, entries);
  KV_TRY_STATUS(reader.run());
  return entries;
}

}  // namespace kelvane::embeddings::cache_io
