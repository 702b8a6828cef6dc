/*
 * Splits, counts and trims text on White_Space characters decoded one at a time by util's UTF-8
 * decoder, checks UTF-8 well-formedness against a table of lead-byte ranges, and lower-cases
 * through ICU. The word and trim functions return views into the input, so the caller's text must
 * outlive them. How bytes that do not decode are treated rests on util::decode_utf8 and
 * util::decode_utf8_backward.
 */
#include "reference/text_reference.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace kelvane::reference {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t here = pos;
    // decode_utf8 advances pos past the character, so `here` marks its first byte and each word
    // ends just before the whitespace that closes it.
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_white_space(c)) {
      if (start != std::string_view::npos) {
        words.push_back(text.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) {
    words.push_back(text.substr(start));
  }
  return words;
}

// Counts the steps from whitespace, or from the start, into a non-whitespace character. Example: "
// a bc\td" gives 3.
std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool ws = util::is_white_space(util::decode_utf8(text, pos));
    if (!ws && !in_word) {
      ++n;
    }
    in_word = !ws;
  }
  return n;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_white_space(util::decode_utf8(text, next))) {
      break;
    }
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t prev = end;
    // decode_utf8_backward moves prev back to the start of the character before end, and end
    // follows only when that character is whitespace.
    if (!util::is_white_space(util::decode_utf8_backward(text, prev))) {
      break;
    }
    end = prev;
  }
  return text.substr(0, end);
}

bool is_valid_utf8(std::string_view bytes) {
  struct Row {
    unsigned char first_lo, first_hi, second_lo, second_hi;
    std::size_t length;
  };
  static constexpr Row ROWS[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Row* row = nullptr;
    // Every row is tested and the last match kept; the rows' first-byte ranges do not overlap, so
    // at most one matches.
    for (const Row& r : ROWS) {
      if (at(pos) >= r.first_lo && at(pos) <= r.first_hi) {
        row = &r;
      }
    }
    // Fails on a lead byte that fits no row, or on a sequence that runs past the end of the bytes.
    if (row == nullptr || pos + row->length > bytes.size()) {
      return false;
    }
    for (std::size_t i = 1; i < row->length; ++i) {
      // Only the second byte has a range of its own per row; third and fourth bytes use the common
      // continuation range.
      const unsigned char lo = i == 1 ? row->second_lo : 0x80;
      const unsigned char hi = i == 1 ? row->second_hi : 0xBF;
      if (at(pos + i) < lo || at(pos + i) > hi) {
        return false;
      }
    }
    pos += row->length;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale applies no language-specific rules, so the result does not depend on the
  // process locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kelvane::reference
