/*
 * Checks which hop handlers make_chain_executor builds, in which order, and that this order
 * settles which handler serves a hop. The order a caller lists its protocols in has no say:
 * select_hop_handler returns the index of the earliest handler that serves one of them.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/chain_rules.hpp"
#include "server/hop_handlers/hop_handlers.hpp"

namespace oxbrow::server {
namespace {

using core::ProtocolKind;

TEST(HopHandlerRegistry, HandlersInRegistryOrder) {
  const auto executor = make_chain_executor(nullptr);
  std::vector<ProtocolKind> served;
  for (const auto& handler : executor.handlers) served.push_back(handler->protocol());
  EXPECT_EQ(served, (std::vector<ProtocolKind>{ProtocolKind::Http, ProtocolKind::HttpOnly, ProtocolKind::Socks5,
                                                ProtocolKind::Socks4, ProtocolKind::Shadowsocks, ProtocolKind::Trojan,
                                                ProtocolKind::WebSocket, ProtocolKind::ShadowsocksR}));
  EXPECT_FALSE(executor.insecure_tls);
}

TEST(HopHandlerRegistry, RegistryOrderDecidesBetweenProtocols) {
  const auto executor = make_chain_executor(nullptr);
  const std::vector<ProtocolKind> socks4_first = {ProtocolKind::Socks4, ProtocolKind::Socks5};
  // Socks5 sits at index 2 and Socks4 at 3, so 2 wins although Socks4 is listed first; below, Http
  // at 0 beats Socks5.
  EXPECT_EQ(*core::select_hop_handler(executor.handlers, socks4_first), 2u);
  const std::vector<ProtocolKind> socks5_first = {ProtocolKind::Socks5, ProtocolKind::Http};
  EXPECT_EQ(*core::select_hop_handler(executor.handlers, socks5_first), 0u);
  const std::vector<ProtocolKind> ssh = {ProtocolKind::Ssh};
  // No handler serves Ssh, so the result is empty, not an index.
  EXPECT_FALSE(core::select_hop_handler(executor.handlers, ssh));
}

}  // namespace
}  // namespace oxbrow::server
