#pragma once
// The client side of HTTP CONNECT and HttpOnly hops.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::http {

// HTTP CONNECT; the tunnel hands on bytes the proxy sent after its response head.
boost::asio::awaitable<core::HopResult> http_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                           std::optional<core::HopCredentials> credentials);
// No exchange: requests written to the stream reach the upstream proxy in absolute form.
boost::asio::awaitable<core::HopResult> httponly_hop_handshake(core::BoxedStream stream, core::TargetAddr target);

class HttpHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class HttpOnlyHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::HttpOnly; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

}  // namespace oxbrow::protocol::http
