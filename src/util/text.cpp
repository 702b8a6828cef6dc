/*
 * Implements the text helpers: code-point decoding and encoding, the White_Space test, UTF-8
 * validation and repair, trimming, word and line splitting, word counting and lower-casing. The
 * hot paths scan ASCII in bulk and fall back to decoding one character at a byte >= 0x80.
 * decode_utf8 reads only the lead byte's length and assumes valid input, so valid_sequence is used
 * wherever input may be invalid. Lower-casing maps ASCII bytes directly and sends only words
 * holding non-ASCII bytes through ICU's root locale.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kelvane::util {

bool is_white_space(char32_t c) {
  // ASCII takes the quick test (space and TAB through CR). Above 0x7F the code checks the listed
  // code points plus U+2000..U+200A.
  if (c < 0x80) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  }
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte alone sets the length: 0xF0 and up means four bytes, 0xE0 and up three, anything
  // else above 0x7F two. Continuation bytes are taken as they are.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (pos + len > text.size()) {
    // A truncated sequence (only possible on invalid input) reads as one replacement character.
    pos = text.size();
    return 0xFFFD;
  }
  // The lead keeps 7 - len payload bits. For E2 82 AC, len is 3 and the mask is 0x0F, giving 2,
  // then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  char32_t c = b0 & (0x3Fu >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  }
  pos += len;
  return c;
}

char32_t decode_utf8_backward(std::string_view text, std::size_t& end) {
  std::size_t start = end - 1;
  // Steps back over 10xxxxxx continuation bytes to the lead byte, stopping at index 0 whatever
  // byte is there.
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t p = start;
  char32_t c = decode_utf8(text, p);
  end = start;
  return c;
}

// The value picks the length: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
// four. The lead carries the high bits and each following byte six more.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Whether any of the 16 bytes at `p` is >= 0x80 (nonzero then).
std::uint64_t high_bytes_16(const char* p) {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  // OR-ing both halves lets one mask test all 16 top bits at once.
  return (lo | hi) & 0x8080808080808080ULL;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 with `bad` set to the length of the maximal
// invalid prefix to replace (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  std::size_t rest = s.size() - pos;
  unsigned char b0 = b(0);
  // bad starts at 1, so a byte that can begin no sequence (0x80..0xC1, 0xF5..0xFF) is replaced
  // alone.
  bad = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // Narrowing the second byte's range rejects overlong forms (E0 80..9F, F0 80..8F), surrogates
    // (ED A0..BF) and values past U+10FFFF (F4 90 and up).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    // The text ends mid-sequence, so the i bytes seen are the invalid prefix. For example, E2 82
    // at the end gives bad = 2.
    if (i >= rest) {
      bad = i;
      return 0;
    }
    unsigned char lo_i = i == 1 ? lo : 0x80;
    unsigned char hi_i = i == 1 ? hi : 0xBF;
    if (b(i) < lo_i || b(i) > hi_i) {
      // bad spans the lead and the i - 1 good continuation bytes, and the byte at i is read next.
      // E2 41 gives bad = 1, and 41 is then read as ASCII.
      bad = i;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, most of any text, pass 16 bytes at a time.
    while (pos + 16 <= bytes.size() && high_bytes_16(bytes.data() + pos) == 0) {
      pos += 16;
    }
    // Needed because the ASCII loop may stop exactly at the end, and bytes[pos] below would then
    // read past it.
    if (pos == bytes.size()) {
      break;
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = valid_sequence(bytes, pos, bad);
    if (len == 0) {
      return false;
    }
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = valid_sequence(bytes, pos, bad);
    if (len == 0) {
      // One U+FFFD for each maximal invalid prefix, after which the bad bytes valid_sequence
      // reported are skipped.
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // white_space_at moves next past one character, and pos takes that value only when the
    // character was white space.
    if (!detail::white_space_at(text, next)) {
      break;
    }
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The class table settles ASCII bytes without decoding. Only a byte >= 0x80 leads to a
    // backward decode of its whole character.
    const unsigned char cls = detail::BYTE_CLASS[static_cast<unsigned char>(text[end - 1])];
    if (cls != detail::HIGH_BYTE) {  // an ASCII byte is a whole character
      if (cls == detail::WORD_BYTE) {
        break;
      }
      --end;
      continue;
    }
    std::size_t prev = end;
    if (!is_white_space(decode_utf8_backward(text, prev))) {
      break;
    }
    end = prev;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

namespace {

// The set bits of a 16-bit mask (no popcnt instruction is assumed).
unsigned bits_16(unsigned x) {
  // A bit-parallel count: pairs, then nibbles, then bytes are summed. The result fits in 5 bits
  // since at most 16 bits are set.
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

}  // namespace

// As detail::scan_words, but the ASCII bytes of a block add the number of word starts among them.
std::size_t count_words(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t words = 0;
  bool in_word = false;
  auto step_to = [&](std::size_t stop) {
    while (pos < stop) {
      const bool space = detail::white_space_at(text, pos);
      words += static_cast<std::size_t>(!space && !in_word);
      in_word = !space;
    }
  };
  while (pos + 16 <= n) {
    unsigned high = 0;
    const unsigned space = detail::space_mask_16(text.data() + pos, high);
    const unsigned ascii = detail::ascii_prefix_mask(high);
    const unsigned word = ~space & ascii;
    // Shifting space left marks the bytes that follow white space. Bit 0 stands for the byte
    // before the block and is set when no word is open. For a fresh block starting "a b": word is
    // 101, space is 010 and after_space is 101, so two starts are counted.
    const unsigned after_space = (space << 1) | static_cast<unsigned>(!in_word);
    words += bits_16(word & after_space);
    if (high == 0) {
      in_word = (word >> 15) != 0;
      pos += 16;
      continue;
    }
    // Only bytes before the first high byte were counted. in_word takes the state of the last of
    // them, and stays unchanged when the high byte comes first in the block.
    const auto first_high = static_cast<unsigned>(__builtin_ctz(high));
    if (first_high > 0) {
      in_word = ((word >> (first_high - 1)) & 1u) != 0;
    }
    pos += first_high;
    // step_to decodes the character starting at that byte, which may run past pos + 1, and the
    // next block starts where it ended.
    step_to(pos + 1);  // the one character of the first byte >= 0x80
  }
  // The tail shorter than 16 bytes goes character by character.
  step_to(n);
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // Removes one CR only when it directly precedes the LF. A CR elsewhere stays in the line.
    if (end > start && text[end - 1] == '\r') {
      --end;
    }
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

namespace {

bool all_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) {
    any |= static_cast<unsigned char>(c);
  }
  // Every byte was OR-ed in, so one test tells whether any had its top bit set.
  return any < 0x80;
}

}  // namespace

void append_ascii_lower(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Branch-free, so the compiler can do many bytes at a time.
    const auto c = static_cast<unsigned char>(text[i]);
    // As unsigned char, c - 'A' is below 26 only for 'A'..'Z'. All other bytes, UTF-8 ones
    // included, pass through unchanged.
    to[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

void append_word_lower(std::string& out, std::string_view word) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale gives the default mapping, including final sigma, which ICU decides from the
  // word's own context.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Word by word (see for_each_non_ascii_word): the result is that of lower-casing the whole text
// at once, and a text that is not UTF-8 has its bad sequences replaced alike, since white space
// ends any sequence.
std::string to_lower(std::string_view text) {
  std::string out;
  // All-ASCII text skips the word search and ICU entirely.
  if (all_ascii(text)) {
    append_ascii_lower(out, text);
    return out;
  }
  out.reserve(text.size());
  append_lowered(out, text, append_word_lower);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_ascii_lower(out, text);
  return out;
}

bool is_yaml_printable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_utf8(text, pos);
    // C0 controls other than TAB, LF and CR, and the DEL..C1 range other than U+0085.
    bool c0 = c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r';
    bool c1 = c >= 0x7F && c <= 0x9F && c != 0x85;
    if (c0 || c1 || c == 0xFFFE || c == 0xFFFF) {
      return false;
    }
  }
  return true;
}

std::string yaml_scalar_text(std::string_view scalar) {
  if (is_valid_utf8(scalar)) {
    return std::string(scalar);
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < scalar.size()) {
    std::size_t bad = 0;
    std::size_t len = valid_sequence(scalar, pos, bad);
    if (len > 0) {
      out.append(scalar.substr(pos, len));
      pos += len;
    } else {
      // A byte that begins no valid sequence becomes the code point of its own value, so 0x85
      // becomes C2 85. Only one byte is consumed here, unlike utf8_lossy, which skips the whole
      // bad prefix.
      append_utf8(out, static_cast<unsigned char>(scalar[pos]));
      ++pos;
    }
  }
  return out;
}

}  // namespace kelvane::util
