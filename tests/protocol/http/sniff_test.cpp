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
  return classify_http_prefix(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(ClassifyHttpPrefix, Table) {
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

}  // namespace
}  // namespace oxbrow::protocol::http
