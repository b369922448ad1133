/*
 * Checks parse_url against a JSON table of inputs and expected components, then pins the exact
 * error texts and the written port, which the table comparison does not cover.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/source_tree.hpp"
#include "uri/url.hpp"

namespace oxbrow::uri {
namespace {

// The same table tests/python/test_url_table.py runs through Node's URL.
nlohmann::json cases() {
  // The path starts at the source tree, so the working directory does not matter. If the file
  // cannot be opened the text stays empty and the JSON parser throws, which fails the test.
  std::ifstream in(test_support::source_dir() / "tests/uri/url_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(Url, AgreesWithTheCaseTable) {
  const auto table = cases();
  // Guards against a truncated table passing with few or no rows.
  ASSERT_GT(table.size(), 40u);
  for (const auto& c : table) {
    const std::string input = c["input"];
    const auto& expect = c["expect"];
    const auto url = parse_url(input);
    // Only rejection is checked here, not the wording.
    if (expect.contains("error")) {
      EXPECT_FALSE(url) << input;
      continue;
    }
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->scheme, expect["scheme"]) << input;
    EXPECT_EQ(url->username, expect["username"]) << input;
    EXPECT_EQ(url->password, expect["password"]) << input;
    // A missing host and an empty one both compare as "" here.
    EXPECT_EQ(url->host.value_or(""), expect["host"]) << input;
    const auto port = url->port();
    EXPECT_EQ(port ? std::to_string(*port) : "", expect["port"]) << input;
  }
}

TEST(Url, KeepsAWrittenDefaultPortAndNamesItsErrors) {
  EXPECT_EQ(parse_url("ws://h:80")->written_port, 80);
  EXPECT_EQ(parse_url("ws://h")->written_port, std::nullopt);
  EXPECT_EQ(parse_url("no-scheme").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("http://h:65536").error(), "invalid port number");
  EXPECT_EQ(parse_url("http://[::1").error(), "invalid IPv6 address");
  EXPECT_EQ(parse_url("http://1.2.3.256").error(), "invalid IPv4 address");
  EXPECT_EQ(parse_url("http://").error(), "empty host");
  EXPECT_FALSE(parse_url("socks5:opaque-path")->host);
}

}  // namespace
}  // namespace oxbrow::uri
