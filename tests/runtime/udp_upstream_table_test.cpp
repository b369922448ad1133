#include <vector>

#include <gtest/gtest.h>

#include "runtime/udp_runtime.hpp"

namespace oxbrow::runtime {
namespace {

using Kind = udp::UdpUpstreamKind::Kind;

TEST(UdpUpstreamTable, OneRowForEachSingleHopThatCarriesUdp) {
  std::vector<Kind> kinds;
  for (const auto& row : udp_upstream_table()) {
    kinds.push_back(row.kind);
    EXPECT_NE(row.open, nullptr);
  }
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Socks5, Kind::Shadowsocks}));
}

}  // namespace
}  // namespace oxbrow::runtime
