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
    if (!util::is_white_space(util::decode_utf8_backward(text, prev))) {
      break;
    }
    end = prev;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kelvane::reference
