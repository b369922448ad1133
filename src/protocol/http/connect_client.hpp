#pragma once
// The client side of an HTTP/1.1 CONNECT tunnel through an upstream proxy.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "protocol/http/error.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::size_t kConnectStatusLineMax = 1024;
inline constexpr std::size_t kConnectResponseHeadMax = 32768;
// Lines of the response head, status line and final empty line included.
inline constexpr std::size_t kConnectResponseLinesMax = 100;
inline constexpr std::size_t kConnectReadBuffer = 8192;

// Sends CONNECT for `target` (with Basic proxy credentials when given) and waits for a 2xx
// response head. The returned stream is the tunnel; bytes the proxy sent after its head are
// its first bytes.
boost::asio::awaitable<core::Result<core::BoxedStream, HttpError>> http_connect(
    core::BoxedStream stream, core::TargetAddr target, std::optional<core::HopCredentials> credentials);

}  // namespace oxbrow::protocol::http
