/*
 * Checks how a connection's opening bytes are judged HTTP, not HTTP or undecided, and how they are
 * printed with user information masked.
 */
#include "protocol/http/sniff.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace oxbrow::protocol::http {
namespace {

HttpPrefix classify(std::string_view s) {
  // The span only borrows the characters, so the text must outlive the call.
  return classify_http_prefix(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(ClassifyHttpPrefix, Table) {
  // NeedMore lasts while the bytes could still grow into a method and its space. Sixteen letters
  // still wait for that space, while a seventeenth settles it as NotHttp.
  const std::vector<std::pair<std::string, HttpPrefix>> cases = {
      {"GET ", HttpPrefix::Http},
      {"GET", HttpPrefix::NeedMore},
      {"", HttpPrefix::NeedMore},
      {"M-SEARCH ", HttpPrefix::Http},
      {"CONNECT x", HttpPrefix::Http},
      {" GET", HttpPrefix::NotHttp},
      {std::string(16, 'A') + " ", HttpPrefix::Http},
      {std::string(17, 'A') + " ", HttpPrefix::NotHttp},
      {std::string(17, 'A'), HttpPrefix::NotHttp},
      {std::string(16, 'A'), HttpPrefix::NeedMore},
      {"GE7 ", HttpPrefix::NotHttp},
      {"GET/", HttpPrefix::NotHttp},
      {"\x05", HttpPrefix::NotHttp},
      {"G\xc3\xa9T ", HttpPrefix::NotHttp},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(classify(bytes), want) << bytes;
}

TEST(DescribeHttpPrefix, MasksUserInformation) {
  auto describe = [](std::string_view s) {
    return describe_http_prefix(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // This request line is exactly 16 bytes with its line ending, so all of it is printed.
  EXPECT_EQ(describe("GET / HTTP/1.1\r\n"), "[71, 69, 84, 32, 47, 32, 72, 84, 84, 80, 47, 49, 46, 49, 13, 10]");
  EXPECT_EQ(describe("GET"), "[71, 69, 84]");
  // The user information is gone whatever part of it falls inside the first 16 bytes.
  EXPECT_EQ(describe("GET http://u:p@h/ HTTP/1.1"), describe("GET http://****:****@h/"));
  EXPECT_EQ(describe("CONNECT user:pw@host:443 HTTP/1.1"), describe("CONNECT ****:****@host:443"));
  // Neither a slash nor an @ has arrived to tell a host from user information, so the unfinished
  // name is described as if masked.
  EXPECT_EQ(describe("GET http://averyveryverylongname"), describe("GET http://****"));
  EXPECT_EQ(describe("GET http://example.com/ HTTP/1.1"), describe("GET http://example.com/"));
}

}  // namespace
}  // namespace oxbrow::protocol::http
