/*
 * Checks how connect errors and proxy chain errors become a ConnectFailure. Each error is made by
 * a factory of the core types, passed through from_connect_error or from_chain_error, and judged
 * by the kind, label, message, hop index or nested cause of the result.
 */
#include "inbound/connect_failure.hpp"

#include <gtest/gtest.h>

#include "core/ip.hpp"

namespace oxbrow::inbound {
namespace {

TEST(ConnectFailure, Conversions) {
  using core::ChainError;
  using core::ConnectError;
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::refused()).kind(), ConnectFailure::Kind::ConnectionRefused);
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::timed_out()).reason_label(), "timeout");
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::dns("nx")).reason_label(), "dns");
  // The detail "bad cert" does not reach the message, which is a fixed text, and the label falls
  // under the general "io".
  auto tls = ConnectFailure::from_connect_error(ConnectError::tls("bad cert"));
  EXPECT_EQ(tls.message(), "TLS handshake failed");
  EXPECT_EQ(tls.reason_label(), "io");
  auto reserved = ConnectFailure::from_connect_error(ConnectError::reserved_target(*core::parse_ip("10.0.0.1")));
  EXPECT_EQ(reserved.message(), "reserved target: 10.0.0.1");
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::io(core::IoError::custom("boom"))).message(), "boom");

  // A failed hop is labelled "handshake" even though its connect was refused. The refusal is found
  // only one level down, in cause(), so the null check must stop the test before that pointer is
  // followed.
  auto hop = ConnectFailure::from_chain_error(ChainError::hop_connect(1, "127.0.0.1:1080", ConnectError::refused()));
  EXPECT_EQ(hop.kind(), ConnectFailure::Kind::Hop);
  EXPECT_EQ(hop.hop_index(), 1u);
  EXPECT_EQ(hop.reason_label(), "handshake");
  ASSERT_NE(hop.cause(), nullptr);
  EXPECT_EQ(hop.cause()->kind(), ConnectFailure::Kind::ConnectionRefused);
  // A copy has to bring the nested cause along, not just the outer kind.
  const ConnectFailure copy = hop;
  EXPECT_EQ(copy.cause()->kind(), ConnectFailure::Kind::ConnectionRefused);
  auto handshake =
      ConnectFailure::from_chain_error(ChainError::hop_handshake(0, "socks5", core::AnyError("method negotiation failed")));
  EXPECT_EQ(handshake.cause()->message(), "method negotiation failed");
  EXPECT_EQ(ConnectFailure::from_chain_error(ChainError::empty_chain()).message(), "empty chain");
  EXPECT_EQ(ConnectFailure::from_chain_error(ChainError::invalid_chain("x")).message(), "invalid chain: x");
  EXPECT_EQ(ConnectFailure(ConnectFailure::Kind::PolicyDenied).reason_label(), "policy_denied");
}

}  // namespace
}  // namespace oxbrow::inbound
