/*
 * Checks which Proxy-Authorization values parse into a user name and password, and how a header
 * line is cut at its colon into a trimmed name and value.
 */
#include "protocol/http/proxy_credentials.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace oxbrow::protocol::http {
namespace {

TEST(ProxyBasicCredentials, StrictParsing) {
  auto value = [](std::string_view decoded) { return "Basic " + core::base64_encode(decoded); };
  // The first colon divides the pair and later ones stay in the password, so alice:pa:ss gives
  // alice and pa:ss.
  auto ok = parse_proxy_basic_credentials("  " + value("alice:pa:ss") + "  ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->username, "alice");
  EXPECT_EQ(ok->password.expose(), "pa:ss");
  auto empty = parse_proxy_basic_credentials(value(":"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->username, "");
  EXPECT_EQ(empty->password.expose(), "");
  auto spaced = parse_proxy_basic_credentials("Basic   " + core::base64_encode("a:b"));
  ASSERT_TRUE(spaced);
  // The scheme must be spelled exactly Basic, the decoded text needs a colon and valid UTF-8, and
  // the padding must be complete.
  const std::vector<std::string> refused = {
      "basic " + core::base64_encode("a:b"),
      "BASIC " + core::base64_encode("a:b"),
      value("no-colon"),
      value("\xff:x"),
      "Basic YTo",  // unpadded
      "Basic YTpiYw=",
      "Basic ",
      "Basic",
      "Bearer abc",
  };
  for (const auto& v : refused) EXPECT_FALSE(parse_proxy_basic_credentials(v)) << v;
}

TEST(SplitHeaderField, KeepsEmptyNamesAndControlBytes) {
  auto f = split_header_field(" Proxy-Authorization :  Basic x ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "Proxy-Authorization");
  EXPECT_EQ(f->second, "Basic x");
  auto empty = split_header_field(": v");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  // The explicit length of 4 keeps the NUL inside the view; a bare literal would end at it.
  EXPECT_TRUE(split_header_field(std::string_view("a\0:b", 4)));
  EXPECT_FALSE(split_header_field("none"));
}

}  // namespace
}  // namespace oxbrow::protocol::http
