#pragma once
// The one-time exchanges of the http_simple and tls1.2_ticket_auth plugins, run in list order
// on the plain stream before the plugin stream wraps it: the client side for hops, the server
// side for listeners.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "protocol/shadowsocks/error.hpp"
#include "protocol/shadowsocks/plugin.hpp"

namespace oxbrow::protocol::shadowsocks {

// `host` is the target host's text, sent as the fake request's Host.
boost::asio::awaitable<core::Result<void, ShadowsocksError>> ssr_client_handshakes(core::BoxedStream& stream,
                                                                                   const SsrPluginList& plugins,
                                                                                   std::string_view host);
boost::asio::awaitable<core::Result<void, ShadowsocksError>> ssr_server_handshakes(core::BoxedStream& stream,
                                                                                   const SsrPluginList& plugins);

}  // namespace oxbrow::protocol::shadowsocks
