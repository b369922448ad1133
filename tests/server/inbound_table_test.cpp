/*
 * Pins the table that maps each inbound protocol to the way a listener detects and accepts it. One
 * test compares the rows with a literal copy, order included; another feeds listener settings to
 * the rows' make_acceptor functions and notes which of them produce an acceptor; the last looks up
 * protocols that have no row. A change to the table has to be repeated in the expected rows here.
 */
#include "server/inbound_table.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "server/accept.hpp"

namespace oxbrow::server {
namespace {

using core::InboundProtocol;
using S = SniffRule;
using C = ConnectionKind;

TEST(InboundTable, RowsInTheOrderTheDispatcherTriesThem) {
  struct Row {
    InboundProtocol protocol;
    SniffRule sniff;
    uint8_t first_byte;
    ConnectionKind connection;
    bool accepts;
    std::string_view missing_settings;
  };
  // Only the two FirstByte rows carry a byte to match, 0x05 and 0x04; the others hold 0. The last
  // three rows are not sniffed and have no accept function.
  const std::vector<Row> expected = {
      {InboundProtocol::Raw, S::NoRead, 0, C::Stream, true, ""},
      {InboundProtocol::Echo, S::NoRead, 0, C::Stream, true, ""},
      {InboundProtocol::Socks5, S::FirstByte, 0x05, C::Stream, true, ""},
      {InboundProtocol::Socks4, S::FirstByte, 0x04, C::Stream, true, ""},
      {InboundProtocol::Http, S::HttpPrefix, 0, C::Stream, true, ""},
      {InboundProtocol::Shadowsocks, S::OnlyProtocol, 0, C::Stream, true,
       "shadowsocks listener requires shadowsocks config"},
      {InboundProtocol::Ssr, S::OnlyProtocol, 0, C::Stream, true, "SSR listener requires SSR config"},
      {InboundProtocol::Trojan, S::OnlyProtocol, 0, C::Stream, true, "trojan listener requires trojan config"},
      {InboundProtocol::H2, S::None, 0, C::H2, false, ""},
      {InboundProtocol::WebSocket, S::None, 0, C::WebSocket, false, ""},
      {InboundProtocol::Reverse, S::None, 0, C::Reverse, false, ""},
  };
  const auto table = inbound_table();
  // Fatal on purpose: the loop indexes expected with the table's positions, so unequal sizes could
  // read past its end.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const InboundRow& row = table[i];
    const Row& want = expected[i];
    const auto name = core::to_string(want.protocol);
    EXPECT_EQ(row.protocol, want.protocol) << i;
    EXPECT_EQ(row.sniff, want.sniff) << name;
    EXPECT_EQ(row.first_byte, want.first_byte) << name;
    EXPECT_EQ(row.connection, want.connection) << name;
    EXPECT_EQ(row.accept != nullptr, want.accepts) << name;
    EXPECT_EQ(row.missing_settings, want.missing_settings) << name;
    // Compares addresses, not contents: the lookup must return this very element of the table. A
    // second row for the same protocol would fail here.
    EXPECT_EQ(inbound_row(want.protocol), &row) << name;
  }
}

// Which rows make an acceptor from a listener's settings: Shadowsocks settings serve ShadowsocksR
// only when their method text is exactly "ssr".
TEST(InboundTable, AcceptorsComeFromTheSettingsTheListenerCarries) {
  struct Case {
    const char* name;
    std::optional<config::ShadowsocksListenerConfig> shadowsocks;
    std::optional<config::ListenerTrojanConfig> trojan;
    std::vector<InboundProtocol> made;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, {}},
      {"aead", config::ShadowsocksListenerConfig{"aes-128-gcm", core::SecretString("pw"), std::nullopt, {}},
       std::nullopt, {InboundProtocol::Shadowsocks}},
      {"ssr", config::ShadowsocksListenerConfig{"ssr", core::SecretString(), std::nullopt, {"origin"}}, std::nullopt,
       {InboundProtocol::Ssr}},
      {"SSR is not ssr", config::ShadowsocksListenerConfig{"SSR", core::SecretString("pw"), std::nullopt, {}},
       std::nullopt, {InboundProtocol::Shadowsocks}},
      {"trojan", std::nullopt, config::ListenerTrojanConfig{core::SecretString("t"), ""}, {InboundProtocol::Trojan}},
  };
  for (const Case& c : cases) {
    config::ListenerSpec spec;
    spec.shadowsocks = c.shadowsocks;
    spec.trojan = c.trojan;
    std::vector<InboundProtocol> made;
    for (const InboundRow& row : inbound_table()) {
      // A row may have no make_acceptor at all, and one that has it returns an empty result when
      // the settings are not meant for it. The protocols collect in table order, and the empty
      // case shows that no settings make no acceptor.
      if (row.make_acceptor && row.make_acceptor(spec, AcceptorParts{})) made.push_back(row.protocol);
    }
    EXPECT_EQ(made, c.made) << c.name;
  }
}

// These enumerators exist without a row, so the lookup gives null and its result needs a check
// before use.
TEST(InboundTable, ProtocolsNoListenerServesHaveNoRow) {
  EXPECT_EQ(inbound_row(InboundProtocol::H3), nullptr);
  EXPECT_EQ(inbound_row(InboundProtocol::Quic), nullptr);
}

}  // namespace
}  // namespace oxbrow::server
