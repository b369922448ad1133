/*
 * Checks how authority text becomes a target address: the general parser through a table of
 * inputs, the CONNECT variant through its error prefix, and the HTTP/2 variant through its default
 * port. Results are compared as text, which lets accepted and rejected inputs share one table.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/http/authority.hpp"

namespace oxbrow::protocol::http {
namespace {

TEST(ParseHttpAuthority, Table) {
  // The second column is either the normalised address or the error text. Two rows show the order
  // of checks: ":443" reports the empty host, while ":" reports the empty port, so the port is
  // judged first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com:443", "example.com:443"},
      {"example.com", "missing port in authority"},
      {":443", "empty host"},
      {"example.com:", "invalid port: cannot parse integer from empty string"},
      {"example.com:65536", "invalid port: number too large to fit in target type"},
      {"example.com:-1", "invalid port: invalid digit found in string"},
      {"example.com:+80", "example.com:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "missing port"},
      {"[2001:db8::1]x443", "expected ':' between IPv6 address and port"},
      {"[2001:db8::1:443", "unclosed bracket in IPv6 address"},
      {"[xyz]:443", "invalid IPv6 address: invalid IP address syntax"},
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"10.0.0.1:80", "10.0.0.1:80"},
      {"::1:80", "[::1]:80"},
      // Only the last colon separates the port; what stands before it is the host as written.
      {"a:b:80", "a:b:80"},
      {":", "invalid port: cannot parse integer from empty string"},
      {"[2001:db8::1]:", "invalid port: cannot parse integer from empty string"},
      {"[2001:db8::1]]:80", "expected ':' between IPv6 address and port"},
      // The address is judged before the port is looked for.
      {"[xyz]", "invalid IPv6 address: invalid IP address syntax"},
      {"[]:80", "invalid IPv6 address: invalid IP address syntax"},
      {"Ex_Ample.COM:1", "Ex_Ample.COM:1"},
      {"a\r\nHost: b:80", "invalid character in authority"},
      {std::string("a\0b:80", 6), "invalid character in authority"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_http_authority(text);
    EXPECT_EQ(r ? r->to_string() : r.error().to_string(), want) << text;
  }
  // The text form looks the same for an IP address and a domain, so the kind of host is checked
  // separately.
  EXPECT_TRUE(parse_http_authority("10.0.0.1:80")->host.is_ip());
  EXPECT_TRUE(parse_http_authority("Ex_Ample.COM:1")->host.is_domain());
  // The same error as in the table, with a prefix added.
  EXPECT_EQ(parse_connect_authority("example.com").error().to_string(),
            "target address parse error: missing port in authority");
}

TEST(ParseHttp2ConnectAuthority, DefaultsTo443) {
  EXPECT_EQ(parse_http2_connect_authority({"example.com", "", false})->to_string(), "example.com:443");
  EXPECT_EQ(parse_http2_connect_authority({"example.com:8443", "", false})->to_string(), "example.com:8443");
  // Without an authority the second field is used, cut at the question mark.
  EXPECT_EQ(parse_http2_connect_authority({std::nullopt, "example.com?x=1", false})->to_string(), "example.com:443");
  // A bracketed IPv6 address without a port is refused and does not get the default 443.
  EXPECT_FALSE(parse_http2_connect_authority({"[2001:db8::1]", "", false}));
  // With neither source present, the error is a separate one.
  EXPECT_EQ(parse_http2_connect_authority({std::nullopt, "", false}).error(), "missing H2 CONNECT authority");
}

}  // namespace
}  // namespace oxbrow::protocol::http
