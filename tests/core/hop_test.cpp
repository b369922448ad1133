#include <gtest/gtest.h>

#include <sstream>

#include "core/hop.hpp"

namespace oxbrow::core {
namespace {

Hop make_hop(std::vector<ProtocolKind> protocols, std::string host, uint16_t port) {
  Hop hop;
  hop.protocols = std::move(protocols);
  hop.endpoint = HopAddress{std::move(host), port};
  return hop;
}

TEST(HopDisplay, WritesCanonicalKeywordsTlsLastAndMasksCredentials) {
  Hop hop = make_hop({ProtocolKind::Http}, "gate", 443);
  hop.tls = true;
  hop.credentials = HopCredentials{SecretString("alice"), SecretString("s3cret")};
  hop.rule = "office";
  hop.local_bind = "10.0.0.5";
  hop.plugins = {"http_simple"};
  hop.fragment = "tag";
  hop.insecure = true;
  hop.server_name = "other";
  const std::string shown = hop.to_string();
  EXPECT_EQ(shown, "http+tls://****:****@gate:443?rule=office@10.0.0.5");
  EXPECT_EQ(shown.find("alice"), std::string::npos);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", hop), shown);
  std::ostringstream os;
  os << hop;
  EXPECT_EQ(os.str(), shown);
}

TEST(HopDisplay, PasswordOnlyCredentialsStillShowTheFullMask) {
  Hop hop = make_hop({ProtocolKind::Trojan}, "gate", 443);
  hop.credentials = HopCredentials{SecretString(), SecretString("pw")};
  EXPECT_EQ(hop.to_string(), "trojan://****:****@gate:443");
}

TEST(HopDisplay, BracketsIpv6AndAlwaysWritesThePort) {
  EXPECT_EQ(make_hop({ProtocolKind::Socks5}, "2001:db8::1", 1080).to_string(), "socks5://[2001:db8::1]:1080");
  EXPECT_EQ(make_hop({ProtocolKind::Unix}, "/run/proxy.sock", 0).to_string(), "unix:///run/proxy.sock:0");
  EXPECT_EQ(make_hop({ProtocolKind::Shadowsocks, ProtocolKind::WebSocket}, "gate", 1).to_string(),
            "shadowsocks+ws://gate:1");
}

TEST(ChainDisplay, JoinsHopsWithSeparatorAndEmptyChainIsEmpty) {
  EXPECT_EQ(ProxyChain{}.to_string(), "");
  ProxyChain chain{{make_hop({ProtocolKind::Socks5}, "gate1", 1080), make_hop({ProtocolKind::Http}, "gate2", 8080)}};
  EXPECT_EQ(chain.to_string(), "socks5://gate1:1080__http://gate2:8080");
  EXPECT_EQ(fmt::format("{}", chain), chain.to_string());
}

TEST(BracketIpv6Host, BracketsOnlyHostsWithColon) {
  EXPECT_EQ(bracket_ipv6_host("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(bracket_ipv6_host("gate"), "gate");
  EXPECT_EQ(bracket_ipv6_host(""), "");
}

struct BindCase {
  const char* text;
  const char* address;  // nullptr when refused
  uint16_t port;
  unsigned long scope;
};

class LocalBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(LocalBind, ReadsAddressesAndSocketAddresses) {
  const auto& c = GetParam();
  auto r = parse_local_bind_address(c.text);
  if (c.address == nullptr) {
    ASSERT_FALSE(r.has_value()) << r->address().to_string();
    EXPECT_EQ(r.error(), "invalid socket address syntax");
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.text;
  auto address = r->address();
  if (address.is_v6()) {
    EXPECT_EQ(address.to_v6().scope_id(), c.scope);
    auto unscoped = address.to_v6();
    unscoped.scope_id(0);
    address = unscoped;
  }
  EXPECT_EQ(address, boost::asio::ip::make_address(c.address));
  EXPECT_EQ(r->port(), c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalBind,
    ::testing::Values(
        // A bare address binds with port 0 so the system picks the port.
        BindCase{"10.0.0.5", "10.0.0.5", 0, 0},
        BindCase{"::1", "::1", 0, 0},
        BindCase{"::ffff:10.0.0.1", "::ffff:10.0.0.1", 0, 0},
        BindCase{"10.0.0.5:0", "10.0.0.5", 0, 0},
        BindCase{"10.0.0.5:040000", "10.0.0.5", 40000, 0},
        BindCase{"[::1]:40000", "::1", 40000, 0},
        BindCase{"[fe80::1%7]:1", "fe80::1", 1, 7},
        BindCase{"[fe80::1%eth0]:1", nullptr, 0, 0},
        BindCase{"[fe80::1%]:1", nullptr, 0, 0},
        BindCase{"fe80::1%7", nullptr, 0, 0},
        BindCase{"[::1]", nullptr, 0, 0},
        BindCase{"[10.0.0.5]:1", nullptr, 0, 0},
        BindCase{"10.0.0.5:+1", nullptr, 0, 0},
        BindCase{"10.0.0.5:65536", nullptr, 0, 0},
        BindCase{"10.0.0.5:", nullptr, 0, 0},
        BindCase{"010.0.0.5", nullptr, 0, 0},
        BindCase{"lan0", nullptr, 0, 0},
        BindCase{"lan0:80", nullptr, 0, 0},
        BindCase{"", nullptr, 0, 0}));

}  // namespace
}  // namespace oxbrow::core
