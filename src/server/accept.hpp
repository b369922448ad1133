#pragma once
// The accept dispatcher: chooses the client's protocol from the listener's protocol list and,
// where the list allows a choice, from the first bytes; runs that protocol's handshake and
// authentication; yields one inbound::AcceptedRequest.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ip.hpp"
#include "core/protocol.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "inbound/accepted_request.hpp"
#include "inbound/acceptor.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::server {

// What the dispatcher needs of a listener; compiled from the listener's configuration.
struct AcceptSettings {
  // In configuration order.
  std::vector<core::InboundProtocol> protocols;
  std::optional<core::TargetAddr> fixed_target;
  inbound::ListenerAuth auth;
  // The acceptors of the protocols whose settings the listener carries (for ShadowsocksR:
  // settings whose method text is exactly "ssr").
  std::vector<std::pair<core::InboundProtocol, std::shared_ptr<const inbound::StreamAcceptor>>> acceptors;

  // Null when the listener carries no settings of `protocol`.
  const inbound::StreamAcceptor* acceptor(core::InboundProtocol protocol) const noexcept;
};

// Owns the stream from the start; every failure releases it, after whatever reply the failing
// handshake wrote. `settings` must outlive the call.
boost::asio::awaitable<inbound::AcceptResult> accept_connection(core::BoxedStream stream, const AcceptSettings& settings,
                                                       std::optional<core::IpAddr> peer);

}  // namespace oxbrow::server
