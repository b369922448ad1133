/*
 * Checks that SecretString zeroes each buffer it releases, prints only as a mask, compares by
 * value and empties the source of a move.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/secret_string.hpp"

namespace oxbrow::core {
namespace {

TEST(SecretString, StorageIsWipedOnRelease) {
  std::vector<std::vector<unsigned char>> seen;
  // The observer writes into seen by reference, so it must be taken off before seen goes away.
  SecretString::set_wipe_observer_for_tests([&](const unsigned char* p, std::size_t n) {
    seen.emplace_back(p, p + n);
  });
  {
    SecretString s("hunter2-password");
    SecretString copy = s;
    EXPECT_EQ(copy.expose(), "hunter2-password");
    copy = SecretString("other");  // the old storage of copy is released here
  }
  SecretString::set_wipe_observer_for_tests(nullptr);
  // Three releases: the first storage of copy, then "other" and the original as the block ends.
  // The moved-from temporary adds none.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& buf : seen) {
    EXPECT_FALSE(buf.empty());
    for (unsigned char c : buf) EXPECT_EQ(c, 0);
  }
}

TEST(SecretString, NeverDisplaysItsValue) {
  SecretString s("topsecret");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "****");
  EXPECT_EQ(fmt::format("{}", s), "****");
  EXPECT_TRUE(s == SecretString("topsecret"));
  EXPECT_FALSE(s == SecretString("topsecreT"));
}

TEST(SecretString, MoveLeavesSourceEmpty) {
  SecretString a("x");
  SecretString b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.expose(), "x");
}

}  // namespace
}  // namespace oxbrow::core
