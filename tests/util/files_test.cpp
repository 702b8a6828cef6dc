// Reading whole files, through a fresh string or one buffer reused from file to file.

#include "util/files.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace kelvane::util {
namespace {

TEST(FilesTest, ReadsThroughOneBufferWhateverCameBefore) {
  testing::TempDir dir;
  const std::string large(100000, 'x');
  const auto big = dir.write("big.txt", large);
  const auto small = dir.write("small.txt", "two\nlines");
  const auto empty = dir.write("empty.txt", "");
  const auto bad = dir.write("bad.txt", "caf\xC3");
  std::string buffer;
  ASSERT_TRUE(read_text_file_into(big, buffer));
  EXPECT_EQ(buffer, large);
  ASSERT_TRUE(read_text_file_into(small, buffer));
  EXPECT_EQ(buffer, "two\nlines");
  ASSERT_TRUE(read_file_into(empty, buffer));
  EXPECT_EQ(buffer, "");
  // A failed read leaves the buffer empty, with the error read_text_file gives.
  buffer = "stale";
  Status refused = read_text_file_into(bad, buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(buffer, "");
  buffer = "stale";
  EXPECT_FALSE(read_file_into(dir / "missing.txt", buffer));
  EXPECT_EQ(buffer, "");
  EXPECT_EQ(read_file(bad).value(), "caf\xC3");
  // A file that reports no size is read whole, however long.
  ASSERT_TRUE(read_file_into("/proc/self/smaps", buffer));
  EXPECT_GT(buffer.size(), 4096u);
  EXPECT_NE(buffer.find("Size:"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::util
