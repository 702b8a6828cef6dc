/*
 * Counts the words shared at a seam: the largest k, at most 200, for which a's last k words equal
 * b's first k words, or 0.
 */
#include "reference/overlap_reference.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "reference/text_reference.h"

namespace kelvane::reference {

std::uint64_t seam_overlap(std::string_view a, std::string_view b) {
  constexpr std::size_t MAX_OVERLAP_WORDS = 200;
  const std::vector<std::string_view> wa = split_words(a);
  const std::vector<std::string_view> wb = split_words(b);
  const std::size_t limit = std::min({MAX_OVERLAP_WORDS, wa.size(), wb.size()});
  // Trying k downward makes the first match the longest: a "x y z", b "y z w" fails at 3 and
  // returns 2.
  for (std::size_t k = limit; k >= 1; --k) {
    if (std::equal(wa.end() - static_cast<std::ptrdiff_t>(k), wa.end(), wb.begin())) {
      return k;
    }
  }
  return 0;
}

}  // namespace kelvane::reference
