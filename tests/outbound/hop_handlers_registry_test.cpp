/*
 * Builds hop tables and checks which protocols their handlers serve, which handler is picked for a
 * hop with several protocols, and what is logged when the TLS options are refused. The handler
 * order is the shared thread: the first test pins it, and the second shows select_hop_handler
 * deciding by it.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/chain_rules.hpp"
#include "core/log.hpp"
#include "outbound/hop_table.hpp"
#include "tls/roots.hpp"

namespace oxbrow::outbound {
namespace {

using core::ProtocolKind;

TEST(HopHandlerRegistry, HandlersInRegistryOrder) {
  const auto executor = build_hop_table();
  std::vector<ProtocolKind> served;
  for (const auto& handler : executor->handlers) served.push_back(handler->protocol());
  // The order is part of the contract, not just the set: moving an entry changes which handler
  // serves a hop that lists two protocols.
  EXPECT_EQ(served, (std::vector<ProtocolKind>{ProtocolKind::Http, ProtocolKind::HttpOnly, ProtocolKind::Socks5,
                                                ProtocolKind::Socks4, ProtocolKind::Shadowsocks, ProtocolKind::Trojan,
                                                ProtocolKind::WebSocket, ProtocolKind::ShadowsocksR, ProtocolKind::Raw,
                                                ProtocolKind::Unix, ProtocolKind::Http2}));
  EXPECT_FALSE(executor->insecure_tls);
  EXPECT_TRUE(executor->tls_wrapper);
}

TEST(HopHandlerRegistry, RegistryOrderDecidesBetweenProtocols) {
  const auto executor = build_hop_table();
  struct Case {
    std::vector<ProtocolKind> hop;
    ProtocolKind served;
  };
  // Each hop lists the expected loser first. For example, Socks5 is at index 2 of the registry and
  // Socks4 at 3, so {Socks4, Socks5} yields Socks5.
  const std::vector<Case> cases{
      {{ProtocolKind::Socks4, ProtocolKind::Socks5}, ProtocolKind::Socks5},
      {{ProtocolKind::Socks5, ProtocolKind::Http}, ProtocolKind::Http},
      {{ProtocolKind::ShadowsocksR, ProtocolKind::WebSocket}, ProtocolKind::WebSocket},
      {{ProtocolKind::Http2, ProtocolKind::Raw}, ProtocolKind::Raw},
      {{ProtocolKind::Http2, ProtocolKind::Unix}, ProtocolKind::Unix},
      {{ProtocolKind::Unix, ProtocolKind::Raw}, ProtocolKind::Raw},
  };
  for (const auto& c : cases) {
    // The result is either empty or an index into handlers, so it is tested before being
    // dereferenced.
    const auto selected = core::select_hop_handler(executor->handlers, c.hop);
    ASSERT_TRUE(selected) << core::debug_list(c.hop);
    EXPECT_EQ(executor->handlers[*selected]->protocol(), c.served) << core::debug_list(c.hop);
  }
  // No handler in the registry serves Ssh, so nothing may be selected.
  const std::vector<ProtocolKind> ssh = {ProtocolKind::Ssh};
  EXPECT_FALSE(core::select_hop_handler(executor->handlers, ssh));
}

// The table still serves every chain: TLS hops then report the build error themselves.
TEST(HopHandlerRegistry, ConfigurationsThatCannotBeBuiltAreLogged) {
  // Has to exist before the table is built, as the messages are written during the build.
  core::log::ScopedCapture capture;
  tls::TlsClientOptions refused;
  refused.roots = tls::builtin_root_store();
  // Refused where the insecure-tls feature is absent, which is what the expected messages rely on.
  refused.insecure = true;
  const auto executor = build_hop_table({.tls_client = refused, .shadowsocks_counters = nullptr});
  EXPECT_EQ(executor->handlers.size(), hop_handler_registry().size());
  EXPECT_TRUE(executor->tls_wrapper);
  const auto shared = capture.with_message(
      "failed to build shared TLS config: TLS handshake failed: insecure TLS requires the insecure-tls feature");
  // The shared and the h2 configuration fail separately: one warning and one debug message, each
  // logged once.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].level, core::log::Level::warn);
  EXPECT_EQ(shared[0].target, "oxbrow_server::execute");
  const auto http2 = capture.with_message(
      "failed to build h2 TLS config: TLS handshake failed: insecure TLS requires the insecure-tls feature");
  ASSERT_EQ(http2.size(), 1u);
  EXPECT_EQ(http2[0].level, core::log::Level::debug);
}

}  // namespace
}  // namespace oxbrow::outbound
