#pragma once
// The inbound table: one row per protocol a listener serves, read by the accept dispatcher,
// the listener factory and the acceptor assembly of a listener. A new inbound protocol needs
// its folder and one row here.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ip.hpp"
#include "core/protocol.hpp"
#include "core/stream.hpp"
#include "config/compiled.hpp"
#include "inbound/accepted_request.hpp"
#include "inbound/acceptor.hpp"
#include "protocol/shadowsocks/stats.hpp"

namespace oxbrow::server {

struct AcceptSettings;

// How the dispatcher recognises a row's protocol.
enum class SniffRule : uint8_t {
  // The listener's only protocol, taken before any byte is read.
  NoRead,
  // The first byte equals `first_byte` and the listener serves the protocol.
  FirstByte,
  // The first bytes open an HTTP request and the listener serves the protocol.
  HttpPrefix,
  // The listener's only protocol, after the first byte was read.
  OnlyProtocol,
  // Never chosen by the dispatcher: the listener kind serves it.
  None,
};

// Which connection handler serves a listener whose only protocol this is.
enum class ConnectionKind : uint8_t { Stream, WebSocket, H2, Reverse };

// Runs the protocol's acceptance. `first` is the byte the dispatcher read (nothing for NoRead
// rows); `settings` must outlive the call.
using RowAccept = boost::asio::awaitable<inbound::AcceptResult> (*)(core::BoxedStream stream, uint8_t first,
                                                                    const AcceptSettings& settings,
                                                                    std::optional<core::IpAddr> peer);

// What a listener's acceptors share with the rest of the service.
struct AcceptorParts {
  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats;
};

// Makes the protocol's acceptor from the listener's settings; null when the listener carries no
// settings of the protocol.
using RowAcceptor = std::shared_ptr<const inbound::StreamAcceptor> (*)(const config::ListenerSpec& spec,
                                                                        const AcceptorParts& parts);

struct InboundRow {
  core::InboundProtocol protocol;
  SniffRule sniff;
  uint8_t first_byte;
  ConnectionKind connection;
  // Null for rows the dispatcher never chooses.
  RowAccept accept;
  // The refusal of a listener whose only protocol this is without that protocol's settings;
  // empty for protocols without settings of their own.
  std::string_view missing_settings;
  // Null for protocols without settings of their own.
  RowAcceptor make_acceptor = nullptr;
};

// Every row, in the order the dispatcher tries them.
std::span<const InboundRow> inbound_table() noexcept;
// The row of a protocol; null for one no listener serves (H3, QUIC).
const InboundRow* inbound_row(core::InboundProtocol protocol) noexcept;

// The refusal of a client whose first bytes match no protocol of its listener.
inbound::AcceptResult no_matching_protocol();

}  // namespace oxbrow::server
