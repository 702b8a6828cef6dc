#pragma once
// Unicode text helpers shared by every module: the White_Space set, trimming, word splitting and
// counting, line splitting, UTF-8 validation and lossy conversion, full lower-casing and the
// Uppercase property (ICU).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::util {

// U+FEFF, the byte-order mark, in UTF-8.
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The text without one byte-order mark at its very start, as editors on some systems open UTF-8
// files; a later mark stays.
inline std::string_view without_leading_byte_order_mark(std::string_view text) {
  return text.starts_with(BYTE_ORDER_MARK) ? text.substr(BYTE_ORDER_MARK.size()) : text;
}

// The characters with the Unicode White_Space property (TAB, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);

// Decodes the scalar value at `pos` of a valid UTF-8 text and advances `pos` past it.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
// Decodes the scalar value that ends just before `end` and moves `end` to its first byte.
char32_t decode_utf8_backward(std::string_view text, std::size_t& end);
// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// The bytes as text, every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// White_Space removed at both ends, at the start only, at the end only.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

namespace detail {

// Byte classes of the word scan: ASCII white space, any other ASCII byte, and the bytes of
// longer sequences, which are decoded to test the White_Space property.
enum ByteClass : unsigned char { WORD_BYTE = 0, SPACE_BYTE = 1, HIGH_BYTE = 2 };

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    if (b >= 0x80) {
      table[b] = HIGH_BYTE;
    } else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      table[b] = SPACE_BYTE;
    }
  }
  return table;
}

inline constexpr std::array<unsigned char, 256> BYTE_CLASS = make_byte_classes();

// Whether the character at `pos` is White_Space; advances `pos` past it exactly as
// decode_utf8 does, so that a text that is not UTF-8 cuts where the decoding loop cuts.
inline bool white_space_at(std::string_view text, std::size_t& pos) {
  const unsigned char cls = BYTE_CLASS[static_cast<unsigned char>(text[pos])];
  if (cls != HIGH_BYTE) {
    ++pos;
    return cls == SPACE_BYTE;
  }
  return is_white_space(decode_utf8(text, pos));
}

// The white space of 16 bytes at `p`: bit i is set where byte i is ASCII white space; `high`
// gets the same bits for the bytes >= 0x80 (zero when all 16 are ASCII).
inline unsigned space_mask_16(const char* p, unsigned& high) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
  // 0x09..0x0D, moved to -128..-124 so that a signed compare finds them.
  const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 0x09)));
  const __m128i controls = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 5)));
  const __m128i spaces = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, spaces)));
#else
  unsigned space = 0;
  high = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned char cls = BYTE_CLASS[static_cast<unsigned char>(p[i])];
    space |= static_cast<unsigned>(cls == SPACE_BYTE) << i;
    high |= static_cast<unsigned>(cls == HIGH_BYTE) << i;
  }
  return space;
#endif
}

// The bits of the bytes before the first byte >= 0x80 of a block (all 16 without one).
inline unsigned ascii_prefix_mask(unsigned high) { return ((high & (0u - high)) - 1u) & 0xFFFFu; }

// The word scan behind for_each_word: calls f(start, end) for every word, in order, until f
// returns false. Blocks of 16 ASCII bytes are classed at once and their word edges read from
// the bits; at a byte >= 0x80 one character is decoded as the decoder reads it (which may take
// the bytes after it, even ASCII ones of text that is not UTF-8), and the next block starts
// after it.
template <typename F>
void scan_words(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  auto step_to = [&](std::size_t stop) {
    while (pos < stop) {
      const std::size_t here = pos;
      const bool space = white_space_at(text, pos);
      if (space == in_word) {
        if (in_word && !f(start, here)) {
          return false;
        }
        start = here;
        in_word = !space;
      }
    }
    return true;
  };
  while (pos + 16 <= n) {
    unsigned high = 0;
    const unsigned space = space_mask_16(text.data() + pos, high);
    const unsigned ascii = ascii_prefix_mask(high);
    const unsigned word = ~space & ascii;
    // A bit for every ASCII byte whose class differs from that of the byte before it.
    unsigned edges = (word ^ ((word << 1) | static_cast<unsigned>(in_word))) & ascii;
    while (edges != 0) {
      const std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(edges));
      if (in_word && !f(start, at)) {
        return;
      }
      start = at;
      in_word = !in_word;
      edges &= edges - 1;
    }
    if (high == 0) {
      pos += 16;
    } else {
      pos += static_cast<std::size_t>(__builtin_ctz(high));
      if (!step_to(pos + 1)) {  // the one character of the first byte >= 0x80
        return;
      }
    }
  }
  if (step_to(n) && in_word) {
    f(start, n);
  }
}

}  // namespace detail

// Calls f(word) for every maximal run of non-White_Space characters, in order. ASCII bytes are
// classed a block at a time; only the bytes of longer sequences are decoded.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
  detail::scan_words(text, [&](std::size_t start, std::size_t end) {
    f(text.substr(start, end - start));
    return true;
  });
}

// The same, stopping after the first `limit` words.
template <typename F>
void for_each_word_up_to(std::string_view text, std::size_t limit, F&& f) {
  if (limit == 0) {
    return;
  }
  std::size_t seen = 0;
  detail::scan_words(text, [&](std::size_t start, std::size_t end) {
    f(text.substr(start, end - start));
    return ++seen < limit;
  });
}

// Maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_words(std::string_view text);
// Number of maximal runs of non-White_Space characters.
std::size_t count_words(std::string_view text);

// The lines of a text: cut after every line feed; the line feed and a carriage return just
// before it are not part of the line; a final line feed starts no further line; an empty text
// has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The full Unicode default lower-case mapping of the whole text (final sigma included).
std::string to_lower(std::string_view text);

// ASCII lower-casing (only A to Z change).
std::string ascii_lower(std::string_view text);
void append_ascii_lower(std::string& out, std::string_view text);

// to_lower works word by word: a word is a run between ASCII white space, which is neither a
// cased nor a case-ignorable character, so no lower-casing context (Greek final sigma is the
// one of the root locale) reaches across it. A word of ASCII bytes lower-cases byte by byte (A to Z
// change), any other through the full mapping. Calls f(start, length) for each word holding a byte
// >= 0x80, in order: to_lower(text) is ascii_lower(text) with each of those replaced by
// append_word_lower of it.
template <typename F>
void for_each_non_ascii_word(std::string_view text, F&& f) {
  auto is_break = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // The bytes >= 0x80 are found eight at a time; each one's word is then found around it, so
  // the ASCII words in between are never looked at byte by byte.
  const std::size_t n = text.size();
  std::size_t from = 0;  // where the search for the next high byte goes on
  while (true) {
    std::size_t high = from;
    for (; high + 8 <= n; high += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + high, 8);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
    }
    while (high < n && static_cast<unsigned char>(text[high]) < 0x80) {
      ++high;
    }
    if (high == n) {
      return;
    }
    std::size_t start = high;
    while (start > from && !is_break(text[start - 1])) {
      --start;
    }
    std::size_t end = high + 1;
    while (end < n && !is_break(text[end])) {
      ++end;
    }
    f(start, end - start);
    from = end;
  }
}
// Appends the full lower-case mapping of one word.
void append_word_lower(std::string& out, std::string_view word);
// Appends to_lower(text), with word_lower(out, word) appending the full lower-casing of each
// non-ASCII word (append_word_lower, or a memo of it).
template <typename F>
void append_lowered(std::string& out, std::string_view text, F&& word_lower) {
  std::size_t done = 0;
  for_each_non_ascii_word(text, [&](std::size_t start, std::size_t length) {
    append_ascii_lower(out, text.substr(done, start - done));
    word_lower(out, text.substr(start, length));
    done = start + length;
  });
  append_ascii_lower(out, text.substr(done));
}

// Whether a valid UTF-8 text holds only the characters a YAML stream may hold: no control
// character but TAB, LF, CR and U+0085, no DEL, no U+FFFE or U+FFFF. yaml-cpp does not check
// this, and turns some control bytes (NUL among them) into bytes that are not UTF-8.
bool is_yaml_printable(std::string_view text);
// A scalar as yaml-cpp gives it, read from valid UTF-8, made valid UTF-8 again: yaml-cpp writes
// the escapes \N and \_ of double-quoted scalars as the lone bytes 0x85 and 0xA0 (their Latin-1
// values), so every byte that begins no valid UTF-8 sequence is re-encoded as the character of
// that value. Valid text comes back unchanged.
std::string yaml_scalar_text(std::string_view scalar);

}  // namespace kelvane::util
