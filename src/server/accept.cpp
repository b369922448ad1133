/*
 * Picks the handshake for a new client by walking the inbound table, at most twice. The first walk
 * serves a protocol that must start before anything is read; the second runs after one byte has
 * been taken from the stream. The stream moves into the chosen row's accept along with that byte,
 * and the row's result is returned unchanged.
 */
#include "server/accept.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "server/inbound_table.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using core::InboundProtocol;

namespace {

bool serves(const AcceptSettings& s, InboundProtocol p) {
  return std::find(s.protocols.begin(), s.protocols.end(), p) != s.protocols.end();
}

std::optional<InboundProtocol> only_protocol(const AcceptSettings& s) {
  // An empty list gives none, and so does a list that names one protocol twice, since entries are
  // counted, not distinct values.
  if (s.protocols.size() != 1) return std::nullopt;
  return s.protocols.front();
}

}  // namespace

const inbound::StreamAcceptor* AcceptSettings::acceptor(InboundProtocol protocol) const noexcept {
  for (const auto& [served, acceptor] : acceptors) {
    if (served == protocol) return acceptor.get();
  }
  return nullptr;
}

net::awaitable<AcceptResult> accept_connection(core::BoxedStream stream, const AcceptSettings& settings,
                                               std::optional<core::IpAddr> peer) {
  const auto only = only_protocol(settings);
  const auto table = inbound_table();
  for (const InboundRow& row : table) {
    // Such a row is chosen only when it is the listener's sole protocol, as no byte has been seen
    // to tell it from another. The 0 passed on stands for no byte read.
    if (row.sniff == SniffRule::NoRead && only == row.protocol) {
      co_return co_await row.accept(std::move(stream), 0, settings, peer);
    }
  }

  uint8_t first = 0;
  // This consumes the byte, so each accept below is handed it and must treat it as the start of
  // the client's data.
  auto got = co_await core::read_exact(stream, std::span(&first, 1));
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));

  for (const InboundRow& row : table) {
    switch (row.sniff) {
      case SniffRule::FirstByte:
        // This break leaves only the switch, so the walk goes on with the next row.
        if (first != row.first_byte || !serves(settings, row.protocol)) break;
        OXBROW_TRACE("oxbrow_server::accept", fmt::format("detected protocol: {} (first_byte=0x{:02x})",
                                                          core::to_string(row.protocol), first));
        co_return co_await row.accept(std::move(stream), first, settings, peer);
      case SniffRule::HttpPrefix:
        // Any first byte will do here, so when this protocol is served, rows later in the table
        // are not reached.
        if (serves(settings, row.protocol)) co_return co_await row.accept(std::move(stream), first, settings, peer);
        break;
      case SniffRule::OnlyProtocol:
        if (only == row.protocol) co_return co_await row.accept(std::move(stream), first, settings, peer);
        break;
      case SniffRule::NoRead:
      case SniffRule::None: break;
    }
  }
  co_return no_matching_protocol();
}

}  // namespace oxbrow::server
