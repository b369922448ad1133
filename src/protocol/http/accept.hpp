#pragma once
// The HTTP proxy side of accept: reads the client's first head, answers missing or wrong proxy
// credentials with 407, and yields a CONNECT tunnel or a forward-proxy request.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/ip.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "inbound/accepted_request.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::string_view PROXY_AUTH_REQUIRED_REPLY =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"oxbrow\"\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// Lines ending in CR LF that a head may hold, request line and blank line included.
inline constexpr std::size_t kMaxAcceptHeadLines = 128;

boost::asio::awaitable<core::Result<void, core::IoError>> write_proxy_auth_required(core::BoxedStream& stream);

// `stream` replays the sniffed bytes first; `auth` must outlive the call.
boost::asio::awaitable<inbound::AcceptResult> accept_http_request(core::BoxedStream stream,
                                                                  const inbound::ListenerAuth& auth,
                                                                  std::optional<core::IpAddr> peer);

}  // namespace oxbrow::protocol::http
