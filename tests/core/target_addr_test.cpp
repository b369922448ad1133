#include <gtest/gtest.h>

#include "core/target_addr.hpp"

namespace oxbrow::core {
namespace {

struct ParseCase {
  const char* input;
  const char* display;  // nullptr when parsing fails
  const char* error;    // expected message when it fails
  bool ip;
};

class TargetParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TargetParse, ParsesOrFailsWithExactMessage) {
  const auto& c = GetParam();
  auto r = TargetAddr::parse(c.input);
  if (c.display != nullptr) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->to_string(), c.display);
    EXPECT_EQ(r->host.is_ip(), c.ip);
    auto again = TargetAddr::parse(r->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  } else {
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetParse,
    ::testing::Values(
        ParseCase{"example.com:443", "example.com:443", nullptr, false},
        ParseCase{"127.0.0.1:80", "127.0.0.1:80", nullptr, true},
        ParseCase{"[::1]:8080", "[::1]:8080", nullptr, true},
        ParseCase{"[127.0.0.1]:80", "127.0.0.1:80", nullptr, true},
        ParseCase{"[2001:0DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", nullptr, true},
        ParseCase{"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5", nullptr, true},
        ParseCase{"[::10.0.0.1]:5", "[::a00:1]:5", nullptr, true},
        ParseCase{"[1:0:0:2:0:0:0:3]:5", "[1:0:0:2::3]:5", nullptr, true},
        ParseCase{"[1:0:2:3:4:5:6:7]:5", "[1:0:2:3:4:5:6:7]:5", nullptr, true},
        ParseCase{"host:+443", "host:443", nullptr, false},
        ParseCase{"host:0", "host:0", nullptr, false},
        ParseCase{"host:00080", "host:80", nullptr, false},
        ParseCase{":80", ":80", nullptr, false},
        ParseCase{"010.0.0.1:80", "010.0.0.1:80", nullptr, false},
        ParseCase{"::1:80", nullptr, "invalid target format: unbracketed IPv6 literal in '::1:80' (use [addr]:port)", false},
        ParseCase{"a:b:c", nullptr, "invalid target format: unbracketed IPv6 literal in 'a:b:c' (use [addr]:port)", false},
        ParseCase{"example.com", nullptr, "invalid target format: example.com", false},
        ParseCase{"", nullptr, "invalid target format: ", false},
        ParseCase{"[::1]", nullptr, "invalid target format: missing ':port' after ']' in '[::1]'", false},
        ParseCase{"[::1]80", nullptr, "invalid target format: missing ':port' after ']' in '[::1]80'", false},
        ParseCase{"[::1:80", nullptr, "invalid target format: missing closing ']' in '[::1:80'", false},
        ParseCase{"[::1]:", nullptr, "invalid port '': cannot parse integer from empty string", false},
        ParseCase{"[::1]:80:1", nullptr, "invalid port '80:1': invalid digit found in string", false},
        ParseCase{"[::1]]:80", nullptr, "invalid target format: missing ':port' after ']' in '[::1]]:80'", false},
        ParseCase{"a]:80", "a]:80", nullptr, false},
        ParseCase{"host:65536", nullptr, "invalid port '65536': number too large to fit in target type", false},
        ParseCase{"host:-1", nullptr, "invalid port '-1': invalid digit found in string", false},
        ParseCase{"host:+", nullptr, "invalid port '+': invalid digit found in string", false},
        ParseCase{"[zz]:x", nullptr, "invalid port 'x': invalid digit found in string", false},
        ParseCase{"[]:80", nullptr, "invalid IPv6 address '': invalid IP address syntax", false},
        ParseCase{"[fe80::1%eth0]:80", nullptr, "invalid IPv6 address 'fe80::1%eth0': invalid IP address syntax", false},
        ParseCase{"[1::2::3]:80", nullptr, "invalid IPv6 address '1::2::3': invalid IP address syntax", false}));

TEST(TargetAddr, DomainWithNulIsRefused) {
  const std::string text("evil.com\0.good.com:80", 21);
  auto r = TargetAddr::parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("invalid target format: ", 0), 0u);
}

TEST(TargetAddr, FromEndpointAndDebug) {
  auto a = TargetAddr::from_endpoint("::1", 22);
  EXPECT_TRUE(a.host.is_ip());
  EXPECT_EQ(a.debug(), "TargetAddr { host: Ip(::1), port: 22 }");
  auto d = TargetAddr::from_endpoint("gate", 1080);
  EXPECT_EQ(d.debug(), "TargetAddr { host: Domain(\"gate\"), port: 1080 }");
  EXPECT_EQ(fmt::format("{}", d), "gate:1080");
}

struct ReservedCase {
  const char* ip;
  bool reserved;
};

TEST(TargetAddr, ReservedRanges) {
  const ReservedCase cases[] = {
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"100::1", true},
      {"100:0:0:1::1", false},   {"172.31.255.255", true}, {"172.32.0.0", false},
      {"198.19.255.255", true},  {"198.20.0.0", false},     {"100.64.0.1", false},
      {"127.0.0.1", true},       {"0.1.2.3", true},         {"255.255.255.255", true},
      {"240.0.0.1", true},       {"224.0.0.1", true},       {"192.0.0.1", false},
      {"192.88.99.1", true},     {"8.8.8.8", false},        {"::", true},
      {"::1", true},             {"ff02::1", true},         {"2001:db8::1", true},
      {"fe80::1", true},         {"febf::1", true},         {"fec0::1", false},
      {"fd00::1", true},         {"64:ff9b::1", false},     {"2002::1", false},
      {"::2", false},            {"2606:4700::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(is_reserved_ip(*ip), c.reserved) << c.ip;
  }
}

TEST(Ip, StrictForms) {
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.1.1.1", "1..1.1", "1.2.3.4 ", ":1::", "1:::2",
                          "12345::", "1:2:3:4:5:6:7:8:9", "::1.2.3", "g::", "1:2:3:4:5:6:7::8:9"}) {
    EXPECT_FALSE(parse_ip(bad).has_value()) << bad;
  }
  for (const char* good : {"0.0.0.0", "::", "1::", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::"}) {
    EXPECT_TRUE(parse_ip(good).has_value()) << good;
  }
  EXPECT_EQ(format_ip(*parse_ip("0:0:1:0:0:0:0:0")), "0:0:1::");
  EXPECT_EQ(format_ip(*parse_ip("1:0:0:0:1:0:0:0")), "1::1:0:0:0");
}

}  // namespace
}  // namespace oxbrow::core
