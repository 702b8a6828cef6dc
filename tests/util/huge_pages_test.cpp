#include "util/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvane::util {
namespace {

// Arrays on both sides of the size where the allocator maps memory of its own: they start
// zeroed, grow, copy and free like any vector.
TEST(HugePagesTest, VectorsOfEverySizeBehaveAsUsual) {
  using Array = std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>>;
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, (std::size_t{1} << 18) - 1,
                        std::size_t{1} << 18, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(n);
    Array a(n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], 0u);
      a[i] = static_cast<std::uint32_t>(i);
    }
    a.push_back(7);
    Array b = a;
    ASSERT_EQ(b.size(), n + 1);
    EXPECT_EQ(b.back(), 7u);
    if (n > 0) {
      EXPECT_EQ(b[n - 1], static_cast<std::uint32_t>(n - 1));
    }
  }
}

}  // namespace
}  // namespace kelvane::util
