#include "udp/dispatch.hpp"

#include <gtest/gtest.h>

namespace oxbrow::udp {
namespace {

using P = core::ProtocolKind;

core::Hop hop_of(std::vector<P> protocols) {
  core::Hop h;
  h.protocols = std::move(protocols);
  h.endpoint = {"127.0.0.1", 1080};
  return h;
}

std::optional<std::string_view> lacks_nothing(const core::Hop&) { return std::nullopt; }
std::optional<std::string_view> lacks_always(const core::Hop&) { return "Trojan (no UDP here)"; }

// A hop is classified through the row of its protocol alone: found and content, found and
// lacking (the row's own words), or absent (the protocol's name), whatever the other rows say.
TEST(ClassifyUdpUpstream, GoesThroughTheRowOfTheHopsProtocol) {
  const UdpUpstreamRow rows[] = {{P::Socks5, lacks_nothing, nullptr}, {P::Trojan, lacks_always, nullptr}};
  const std::vector<core::Hop> socks{hop_of({P::Socks5})};
  const auto found = classify_udp_upstream(socks, rows);
  EXPECT_EQ(found.kind, UdpUpstreamKind::Kind::Upstream);
  EXPECT_EQ(found.row, &rows[0]);

  const std::vector<core::Hop> trojan{hop_of({P::Trojan})};
  const auto lacking = classify_udp_upstream(trojan, rows);
  EXPECT_EQ(lacking.kind, UdpUpstreamKind::Kind::Unsupported);
  EXPECT_EQ(lacking.label, "Trojan (no UDP here)");

  const auto without_row = classify_udp_upstream(socks, UdpUpstreamTable{});
  EXPECT_EQ(without_row.kind, UdpUpstreamKind::Kind::Unsupported);
  EXPECT_EQ(without_row.label, "Socks5");
  EXPECT_EQ(without_row.row, nullptr);
}

}  // namespace
}  // namespace oxbrow::udp
