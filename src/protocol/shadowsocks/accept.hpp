#pragma once
// The listener side of Shadowsocks AEAD and of the ShadowsocksR compatibility framing: the
// client's first bytes up to its target, then the stream that carries the rest.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/shadowsocks/stats.hpp"
#include "core/secret_string.hpp"
#include "inbound/acceptor.hpp"

namespace oxbrow::protocol::shadowsocks {

struct ShadowsocksListenerSettings {
  // An AEAD method name, or "ssr" for a ShadowsocksR listener.
  std::string method;
  core::SecretString password;
  std::vector<std::string> plugins;
  // What every ShadowsocksR client sends before its address.
  std::optional<std::string> auth_prefix;
};

// A client whose first chunk does not open (a wrong password) fails without a byte written
// and counts one decrypt failure. An accepted session's stream holds its levels in `stats`.
boost::asio::awaitable<inbound::AcceptResult> accept_shadowsocks(core::BoxedStream stream,
                                                        const ShadowsocksListenerSettings& settings,
                                                        std::shared_ptr<ShadowsocksStats> stats);
boost::asio::awaitable<inbound::AcceptResult> accept_ssr(core::BoxedStream stream, const ShadowsocksListenerSettings& settings);

// The dispatcher's acceptors for a listener's settings: Shadowsocks for an AEAD method,
// ShadowsocksR for settings whose method is exactly "ssr".
std::shared_ptr<const inbound::StreamAcceptor> make_shadowsocks_acceptor(ShadowsocksListenerSettings settings,
                                                                std::shared_ptr<ShadowsocksStats> stats);
std::shared_ptr<const inbound::StreamAcceptor> make_ssr_acceptor(ShadowsocksListenerSettings settings);

}  // namespace oxbrow::protocol::shadowsocks
