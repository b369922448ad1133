#pragma once
// The client side of Shadowsocks and ShadowsocksR hops.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/shadowsocks/stats.hpp"
#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::shadowsocks {

// The username is the method, the password the key password. Sends the salt and the sealed
// address chunk; nothing is read before the stream is handed on.
boost::asio::awaitable<core::HopResult> shadowsocks_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                                  std::optional<core::HopCredentials> credentials,
                                                                  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> counters);
// The plugins' opening exchanges, then the authentication prefix and the address through the
// plugin framing.
boost::asio::awaitable<core::HopResult> ssr_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                          std::vector<std::string> plugins,
                                                          std::optional<std::string> auth_prefix);

// Counts the upstream sessions it opens and the methods it refuses in the service's block.
class ShadowsocksHopHandler final : public core::HopHandler {
 public:
  explicit ShadowsocksHopHandler(std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> counters) : counters_(std::move(counters)) {}
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Shadowsocks; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;

 private:
  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> counters_;
};

// The plugins come from the hop's plugin list, the authentication prefix from its fragment.
class ShadowsocksRHopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::ShadowsocksR; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
};

}  // namespace oxbrow::protocol::shadowsocks
