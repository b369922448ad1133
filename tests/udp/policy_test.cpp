/*
 * Checks which UDP targets the relay may send to, by comparing refusal texts. check_udp_target
 * judges the address a client asked for, which may still be a name, and check_resolved_target
 * judges an IP address. The helpers turn text into a target and a result into "ok" or its error,
 * so each case is one row.
 */
#include "udp/policy.hpp"

#include <gtest/gtest.h>

namespace oxbrow::udp {
namespace {

using protocol::socks::SocksAddr;

SocksAddr target(const char* text) {
  auto parsed = core::TargetAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return SocksAddr::from_target(*parsed);
}

std::string verdict(const core::Result<void, UdpRelayError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(CheckUdpTarget, PolicyTableGivesItsTexts) {
  struct Case {
    const char* target;
    bool allow_private;
    const char* expected;
  };
  const Case cases[] = {
      {"10.0.0.1:53", false, "private network egress not allowed"},
      {"10.0.0.1:53", true, "ok"},
      {"127.0.0.1:53", false, "loopback target not allowed"},
      {"127.0.0.1:53", true, "ok"},
      {"255.255.255.255:53", true, "broadcast target not allowed"},
      {"255.255.255.255:53", false, "broadcast target not allowed"},
      {"0.0.0.0:53", false, "unspecified target not allowed"},
      {"224.0.0.1:53", true, "multicast target not allowed"},
      {"203.0.113.5:0", true, "port zero not allowed"},
      {"100.64.0.1:53", false, "ok"},
      {"203.0.113.5:53", false, "ok"},
      {"172.16.0.1:53", false, "private network egress not allowed"},
      {"172.32.0.1:53", false, "ok"},
      {"169.254.1.1:53", false, "private network egress not allowed"},
      {"example.com:53", false, "ok"},
      {"example.com:0", false, "port zero not allowed"},
      {"[ff02::1]:53", true, "multicast target not allowed"},
      {"[::]:53", true, "unspecified target not allowed"},
      {"[::1]:53", false, "loopback target not allowed"},
      {"[fe80::1]:53", false, "private network egress not allowed"},
      {"[fd00::1]:53", false, "private network egress not allowed"},
      {"[::ffff:192.168.1.1]:53", false, "private network egress not allowed"},
      {"[::ffff:127.0.0.1]:53", false, "private network egress not allowed"},
      {"[2001:db8::1]:53", false, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(check_udp_target(target(c.target), c.allow_private)), c.expected)
        << c.target << " allow_private=" << c.allow_private;
  }
}

TEST(CheckResolvedTarget, MappedAddressesGetTheIpv4Tests) {
  const auto check = [](const char* ip) {
    return verdict(check_resolved_target(boost::asio::ip::make_address(ip), 53, false));
  };
  EXPECT_EQ(check("::ffff:127.0.0.1"), "loopback target not allowed");
  EXPECT_EQ(check("::ffff:255.255.255.255"), "broadcast target not allowed");
  EXPECT_EQ(check("::ffff:10.1.2.3"), "private network egress not allowed");
  EXPECT_EQ(check("127.0.0.1"), "loopback target not allowed");
  EXPECT_EQ(check("::ffff:203.0.113.5"), "ok");
}

}  // namespace
}  // namespace oxbrow::udp
