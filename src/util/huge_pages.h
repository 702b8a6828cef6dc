#pragma once
// An allocator for the large arrays built once per run (the ranking index): a request of at
// least LARGE bytes is mapped on its own and the kernel is asked to back it with huge pages, so
// filling it takes a few hundred page faults instead of one per 4 KiB. Smaller requests, and
// every request in sanitizer builds (so the sanitizers keep watching these arrays), go to
// operator new.

#include <cstddef>
#include <new>

namespace kelvane::util {

// Maps `bytes` (rounded up to whole huge pages) of zeroed memory advised for huge pages; null
// when the mapping fails.
void* map_huge(std::size_t bytes) noexcept;
void unmap_huge(void* p, std::size_t bytes) noexcept;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool HUGE_PAGES_IN_USE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool HUGE_PAGES_IN_USE = false;
#else
inline constexpr bool HUGE_PAGES_IN_USE = true;
#endif
#else
inline constexpr bool HUGE_PAGES_IN_USE = true;
#endif

template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t LARGE = std::size_t{1} << 20;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = n * sizeof(T);
    if (!HUGE_PAGES_IN_USE || bytes < LARGE) {
      return static_cast<T*>(::operator new(bytes));
    }
    void* p = map_huge(bytes);
    if (p == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (!HUGE_PAGES_IN_USE || bytes < LARGE) {
      ::operator delete(p);
      return;
    }
    unmap_huge(p, bytes);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kelvane::util
