#pragma once
// The server sides of SOCKS5 (RFC 1928 with RFC 1929 username/password) and SOCKS4/4a, run
// on a client whose first byte was 0x05 or 0x04. The success and error replies to the request
// itself are written by execution; only the method selection, the RFC 1929 status, the BIND
// refusal and the SOCKS4 authentication refusal are written here.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/ip.hpp"
#include "core/stream.hpp"
#include "inbound/accepted_request.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::protocol::socks {

// `auth` must outlive the handshake.
boost::asio::awaitable<inbound::AcceptResult> socks5_server_handshake(core::BoxedStream stream,
                                                                      const inbound::ListenerAuth& auth,
                                                                      std::optional<core::IpAddr> peer);
// SOCKS4 carries no password: on a listener with credentials only a client the reuse cache
// remembers is let through; any other is refused with status 91.
boost::asio::awaitable<inbound::AcceptResult> socks4_server_handshake(core::BoxedStream stream,
                                                                      const inbound::ListenerAuth& auth,
                                                                      std::optional<core::IpAddr> peer);

}  // namespace oxbrow::protocol::socks
