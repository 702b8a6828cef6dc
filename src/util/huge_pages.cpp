#include "util/huge_pages.h"

#include <sys/mman.h>

namespace kelvane::util {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

}  // namespace

void* map_huge(std::size_t bytes) noexcept {
  if (bytes > static_cast<std::size_t>(-1) - HUGE_PAGE) {
    return nullptr;
  }
  void* p =
      ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
#if defined(MADV_HUGEPAGE)
  // Only advice: where huge pages are off, the mapping works with normal pages.
  ::madvise(p, rounded(bytes), MADV_HUGEPAGE);
#endif
  return p;
}

void unmap_huge(void* p, std::size_t bytes) noexcept { ::munmap(p, rounded(bytes)); }

}  // namespace kelvane::util
