/*
 * Pins the texts given for protocol kinds, inbound protocols and reject reasons, and the parsing
 * of reasons from configuration. One enumerator can have a different spelling in each function, so
 * a change to one table must not leak into another.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/protocol.hpp"

namespace oxbrow::core {
namespace {

TEST(Protocol, KindNamesAndKeywords) {
  EXPECT_EQ(debug_name(ProtocolKind::ShadowsocksR), "ShadowsocksR");
  EXPECT_EQ(debug_name(ProtocolKind::Http2), "Http2");
  EXPECT_EQ(uri_keyword(ProtocolKind::ShadowsocksR), "ssr");
  EXPECT_EQ(uri_keyword(ProtocolKind::WebSocket), "ws");
  EXPECT_EQ(uri_keyword(ProtocolKind::Unix), "unix");
  const std::vector<ProtocolKind> list{ProtocolKind::Http, ProtocolKind::Socks5};
  EXPECT_EQ(debug_list(list), "[Http, Socks5]");
  EXPECT_EQ(debug_list({}), "[]");
}

TEST(Protocol, EveryKindHasItsMetricLabel) {
  // In the order of the enumeration.
  const std::vector<std::string_view> labels{"http", "httponly", "socks4", "socks5", "shadowsocks", "ssr", "trojan",
                                             "h2", "h3", "quic", "websocket", "raw", "ssh", "unix"};
  // Stops the test on a mismatch, since the loop below would otherwise index past the end of the
  // labels.
  ASSERT_EQ(labels.size(), kProtocolKindCount);
  for (std::size_t i = 0; i < kProtocolKindCount; ++i) {
    // The cast relies on kinds numbered from 0 without gaps: index 5 must be the kind labelled
    // "ssr".
    EXPECT_EQ(metric_label(static_cast<ProtocolKind>(i)), labels[i]) << debug_name(static_cast<ProtocolKind>(i));
  }
}

TEST(Protocol, InboundAndReasons) {
  EXPECT_EQ(to_string(InboundProtocol::Shadowsocks), "shadowsocks");
  EXPECT_EQ(to_string(InboundProtocol::Ssr), "ssr");
  EXPECT_EQ(to_string(InboundProtocol::WebSocket), "websocket");
  EXPECT_EQ(to_string(InboundProtocol::Reverse), "reverse");
  EXPECT_EQ(to_string(RejectReason::Blocked), "target address blocked");
  EXPECT_EQ(debug_name(RejectReason::Blocked), "Blocked");
  EXPECT_EQ(to_string(RejectReason::AuthRequired), "authentication required");
  EXPECT_EQ(reject_reason_from_config("access-denied"), RejectReason::AccessDenied);
  EXPECT_EQ(reject_reason_from_config("internal-error"), RejectReason::InternalError);
  // The parser takes hyphenated words such as "access-denied"; the name that debug_name returns is
  // not accepted and yields an empty optional.
  EXPECT_FALSE(reject_reason_from_config("Blocked").has_value());
  EXPECT_EQ(ListenerCancelled::text(), "listener cancelled");
}

}  // namespace
}  // namespace oxbrow::core
