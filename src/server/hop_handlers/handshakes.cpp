/*
 * Turns a stream to an HTTP or SOCKS proxy into the tunnel of a chain's hop. Three of the four
 * coroutines run a protocol client and return either the tunnel stream or the client's error,
 * which box_error turns into an AnyError; the plain HTTP one only wraps the stream, with no wait
 * and no failure of its own.
 */
#include "server/hop_handlers/handshakes.hpp"

#include "protocol/http/connect_client.hpp"
#include "protocol/socks/client.hpp"
#include "server/hop_handlers/httponly_stream.hpp"

namespace oxbrow::server {

namespace net = boost::asio;

namespace {

template <class E>
core::AnyError box_error(const E& e) {
  // The optional is tested before it is read, so a protocol error without an I/O cause is wrapped
  // with nullopt.
  return core::AnyError::wrap(e, e.io_error() ? std::optional<core::IoError>(*e.io_error()) : std::nullopt);
}

}  // namespace

net::awaitable<HopResult> http_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                             std::optional<core::HopCredentials> credentials) {
  auto tunnel = co_await protocol::http::http_connect(std::move(stream), std::move(target), std::move(credentials));
  if (!tunnel) co_return core::unexpected(box_error(tunnel.error()));
  co_return std::move(*tunnel);
}

net::awaitable<HopResult> httponly_hop_handshake(core::BoxedStream stream, core::TargetAddr target) {
  co_return HttpOnlyStream::wrap(std::move(stream), std::move(target));
}

net::awaitable<HopResult> socks5_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                               std::optional<core::HopCredentials> credentials) {
  auto address = protocol::socks::SocksAddr::from_target(target);
  // The stream is lent, not moved, because the same object is handed on as the tunnel once the
  // exchange has succeeded.
  auto done = co_await protocol::socks::socks5_client_connect(stream, std::move(address), std::move(credentials));
  if (!done) co_return core::unexpected(box_error(done.error()));
  co_return std::move(stream);
}

net::awaitable<HopResult> socks4_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                               std::optional<core::HopCredentials> credentials) {
  // A hop without credentials goes on with an empty user id and does not fail.
  core::SecretString user_id = credentials ? std::move(credentials->username) : core::SecretString();
  auto done = co_await protocol::socks::socks4_client_connect(stream, std::move(target), std::move(user_id));
  if (!done) co_return core::unexpected(box_error(done.error()));
  co_return std::move(stream);
}

}  // namespace oxbrow::server
