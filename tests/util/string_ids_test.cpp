#include "util/string_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::util {
namespace {

TEST(StringIdsTest, DenseIdsInFirstSeenOrderAcrossGrowth) {
  // Enough texts to grow the table several times; texts that differ only in length or in
  // trailing zero bytes must stay apart.
  std::vector<std::string> texts = {
      "",   std::string(1, '\0'), std::string(2, '\0'), "a",
      "ab", "abcdefgh",           "abcdefghi",          std::string("abcdefgh\0", 9)};
  for (int i = 0; i < 5000; ++i) {
    texts.push_back("word" + std::to_string(i));
  }
  StringIds ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool added = false;
    EXPECT_EQ(ids.intern(texts[i], added), i) << i;
    EXPECT_TRUE(added) << i;
  }
  EXPECT_EQ(ids.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool added = true;
    EXPECT_EQ(ids.intern(texts[i], added), i) << i;
    EXPECT_FALSE(added) << i;
    EXPECT_EQ(ids.find(texts[i]), i) << i;
  }
  EXPECT_EQ(ids.find("word5000"), std::nullopt);
  // The table keeps its own copy: a text it was given may go away.
  {
    bool added = false;
    std::string gone = "a text that goes away";
    EXPECT_EQ(ids.intern(gone, added), texts.size());
    gone.assign(gone.size(), 'x');
  }
  EXPECT_EQ(ids.find("a text that goes away"), texts.size());
  EXPECT_EQ(ids.find(std::string(21, 'x')), std::nullopt);
  EXPECT_EQ(StringIds().find("a"), std::nullopt);
  EXPECT_EQ(StringIds().find(std::string_view()), std::nullopt);
}

// The form that may read past the text gives the hash of the text alone, whatever bytes follow
// it and however many can be read: the keyword table and the ids must agree on every text.
TEST(StringIdsTest, HashOfIgnoresTheBytesBeyondTheText) {
  std::string bytes = "abcdefghijklmnopqrstuvwxyz";
  bytes += std::string{'\xff', '\0', '\x80'} + "ABCDEFGHIJ";
  for (std::size_t start = 0; start < 4; ++start) {
    for (std::size_t size = 0; start + size <= 24; ++size) {
      const std::string_view text(bytes.data() + start, size);
      const std::uint64_t alone = StringIds::hash_of(std::string(text));
      for (std::size_t readable = size; start + readable <= bytes.size(); ++readable) {
        SCOPED_TRACE(::testing::Message() << start << "/" << size << "/" << readable);
        EXPECT_EQ(StringIds::hash_of(text.data(), size, readable), alone);
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::util
