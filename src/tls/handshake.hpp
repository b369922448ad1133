#pragma once
// TLS handshakes over an owned stream. The resulting TLS stream owns the inner stream and is
// boxed again, so it stacks like any other layer. Neither handshake applies a time limit.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "tls/config.hpp"
#include "tls/error.hpp"

namespace oxbrow::tls {

// The server handshake. A peer that closes before it completes gives Io "tls handshake eof".
boost::asio::awaitable<core::Result<core::BoxedStream, TlsTransportError>> accept_tls(SharedTlsServerConfig config,
                                                                                      core::BoxedStream stream);

// The client handshake, presenting `server_name` (SNI for a DNS name) and verifying the
// server's certificate for it (a DNS name or an IP address). Handshake failures are Io.
boost::asio::awaitable<core::Result<core::BoxedStream, TlsTransportError>> connect_tls(SharedTlsClientConfig config,
                                                                                       core::BoxedStream stream,
                                                                                       std::string server_name);

// A name connect_tls can present: an IP address or a DNS name.
bool is_acceptable_server_name(std::string_view name);

// The ALPN protocol agreed on a stream that accept_tls or connect_tls returned; none when no
// protocol was agreed or the stream is not a TLS stream of ours.
std::optional<std::string> negotiated_alpn(core::BoxedStream& stream);

}  // namespace oxbrow::tls
