#pragma once
// The client handshakes of the HTTP and SOCKS hops, each taking what it needs by value and
// completing with the tunnel or the protocol's error, boxed with its display text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/counters/shadowsocks_stats.hpp"
#include "core/errors.hpp"
#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::server {

using HopResult = core::Result<core::BoxedStream, core::AnyError>;

// HTTP CONNECT; the tunnel hands on bytes the proxy sent after its response head.
boost::asio::awaitable<HopResult> http_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                     std::optional<core::HopCredentials> credentials);
// No exchange: requests written to the stream reach the upstream proxy in absolute form.
boost::asio::awaitable<HopResult> httponly_hop_handshake(core::BoxedStream stream, core::TargetAddr target);
boost::asio::awaitable<HopResult> socks5_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                       std::optional<core::HopCredentials> credentials);
// The username is the SOCKS4 user id; the password is not used.
boost::asio::awaitable<HopResult> socks4_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                       std::optional<core::HopCredentials> credentials);

// The username is the method, the password the key password. Sends the salt and the sealed
// address chunk; nothing is read before the stream is handed on.
boost::asio::awaitable<HopResult> shadowsocks_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                            std::optional<core::HopCredentials> credentials,
                                                            std::shared_ptr<core::ShadowsocksStats> counters);
// The plugins' opening exchanges, then the authentication prefix and the address through the
// plugin framing.
boost::asio::awaitable<HopResult> ssr_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                    std::vector<std::string> plugins,
                                                    std::optional<std::string> auth_prefix);

}  // namespace oxbrow::server
