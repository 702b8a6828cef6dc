#pragma once
// The word, trimming and lower-casing functions as first written, kept as a yardstick: every
// character decoded and tested for White_Space, and the whole text lower-cased by ICU. The
// text tests hold the table-driven forms in util/text.h to these results on random texts,
// valid UTF-8 or not.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::reference {

std::vector<std::string_view> split_words(std::string_view text);
std::size_t count_words(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Whether the bytes are well-formed UTF-8, one sequence after another by the table of
// well-formed byte sequences (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The full default lower-case mapping of the root locale over the whole text at once.
std::string to_lower(std::string_view text);

}  // namespace kelvane::reference
