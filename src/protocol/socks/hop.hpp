#pragma once
// The client side of SOCKS5 and SOCKS4 hops: each handshake takes what it needs by value and
// completes with the tunnel or the protocol's error, boxed with its display text.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::socks {

boost::asio::awaitable<core::HopResult> socks5_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                             std::optional<core::HopCredentials> credentials);
// The username is the SOCKS4 user id; the password is not used.
boost::asio::awaitable<core::HopResult> socks4_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                             std::optional<core::HopCredentials> credentials);

class Socks5HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks5; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

class Socks4HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Socks4; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

}  // namespace oxbrow::protocol::socks
