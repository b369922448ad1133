#pragma once
// The client side of WebSocket hops, ws and wss alike: the client handshake to the hop's
// endpoint, whose server decides where the tunnel leads, so the target is not sent. TLS, when
// the hop asks for it, is already under the stream.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::websocket {

boost::asio::awaitable<core::HopResult> websocket_hop_handshake(core::BoxedStream stream, std::string host,
                                                                uint16_t port);

class WebSocketHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::WebSocket; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

}  // namespace oxbrow::protocol::websocket
