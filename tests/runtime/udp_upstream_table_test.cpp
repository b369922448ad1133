/*
 * Checks which hop chains the runtime can carry UDP over, using its real table of upstream rows.
 * hop() builds the input and classified() turns the classifier's answer into one string, so each
 * expectation reads as a chain and its verdict. The table test pins the rows and their order.
 */
#include <vector>

#include <gtest/gtest.h>

#include "runtime/udp_runtime.hpp"

namespace oxbrow::runtime {
namespace {

using P = core::ProtocolKind;
using udp::UdpUpstreamKind;

TEST(UdpUpstreamTable, OneRowForEachSingleHopThatCarriesUdp) {
  std::vector<P> protocols;
  for (const auto& row : udp_upstream_table()) {
    protocols.push_back(row.protocol);
    EXPECT_NE(row.lacks, nullptr);
    EXPECT_NE(row.open, nullptr);
  }
  EXPECT_EQ(protocols, (std::vector<P>{P::Socks5, P::Shadowsocks}));
}

// Without `creds` the hop's credentials stay unset, which differs from credentials with an empty
// password. For Shadowsocks the first of the pair is the cipher name.
core::Hop hop(std::vector<P> protocols, std::optional<std::pair<const char*, const char*>> creds = {}) {
  core::Hop h;
  h.protocols = std::move(protocols);
  h.endpoint = {"127.0.0.1", 1080};
  if (creds) h.credentials = core::HopCredentials{core::SecretString(creds->first), core::SecretString(creds->second)};
  return h;
}

std::string classified(const std::vector<core::Hop>& hops) {
  const auto kind = udp::classify_udp_upstream(hops, udp_upstream_table());
  // Only the Upstream case reads `row` and only Unsupported reads `label`; the others need no more
  // than the kind.
  switch (kind.kind) {
    case UdpUpstreamKind::Kind::Upstream: return std::string(core::debug_name(kind.row->protocol));
    case UdpUpstreamKind::Kind::Composed: return "Composed";
    case UdpUpstreamKind::Kind::Unsupported: return "Unsupported " + kind.label;
    case UdpUpstreamKind::Kind::UnsupportedComposition: return "UnsupportedComposition";
  }
  // Every listed kind returns above; this satisfies the compiler for a value outside them.
  return "";
}

// The relay's words for what cannot carry UDP, with the runtime's rows.
TEST(UdpUpstreamTable, ClassifiesWhatCanCarryUdp) {
  EXPECT_EQ(classified({}), "Unsupported direct");
  EXPECT_EQ(classified({hop({P::Socks5})}), "Socks5");
  EXPECT_EQ(classified({hop({P::Shadowsocks}, {{"AES-256-GCM", "pw"}})}), "Shadowsocks");
  EXPECT_EQ(classified({hop({P::Shadowsocks})}), "Unsupported Shadowsocks (missing credentials)");
  // An unsupported cipher gets the same label as absent credentials, while the upper-case name
  // above is accepted.
  EXPECT_EQ(classified({hop({P::Shadowsocks}, {{"rc4-md5", "pw"}})}), "Unsupported Shadowsocks (missing credentials)");
  EXPECT_EQ(classified({hop({P::ShadowsocksR})}), "Unsupported ShadowsocksR");
  EXPECT_EQ(classified({hop({P::Trojan})}), "Unsupported Trojan");
  EXPECT_EQ(classified({hop({P::Http, P::Socks5})}), "Unsupported [Http, Socks5]");
  EXPECT_EQ(classified({hop({P::Socks5}), hop({P::Socks5})}), "Composed");
  // An empty password still counts as credentials, so this chain is composed; the last case has
  // none and is not.
  EXPECT_EQ(classified({hop({P::Socks5}), hop({P::Shadowsocks}, {{"aes-128-gcm", ""}})}), "Composed");
  EXPECT_EQ(classified({hop({P::Socks5}), hop({P::Http})}), "UnsupportedComposition");
  EXPECT_EQ(classified({hop({P::Socks5}), hop({P::Shadowsocks})}), "UnsupportedComposition");
}

}  // namespace
}  // namespace oxbrow::runtime
