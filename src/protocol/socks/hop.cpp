/*
 * Adapts the SOCKS client handshakes to the hop interface. A handler copies the target and
 * credentials into a coroutine, which runs the client exchange on the stream and then returns that
 * stream or a boxed error.
 */
#include "protocol/socks/hop.hpp"

#include "protocol/socks/client.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;

net::awaitable<core::HopResult> socks5_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                     std::optional<core::HopCredentials> credentials) {
  auto address = SocksAddr::from_target(target);
  // The stream is lent as an lvalue and moved out after success; on failure it is destroyed with
  // this coroutine.
  auto done = co_await socks5_client_connect(stream, std::move(address), std::move(credentials));
  if (!done) co_return core::unexpected(core::box_hop_error(done.error()));
  co_return std::move(stream);
}

net::awaitable<core::HopResult> socks4_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                     std::optional<core::HopCredentials> credentials) {
  // Without credentials the user id is a default-constructed SecretString.
  core::SecretString user_id = credentials ? std::move(credentials->username) : core::SecretString();
  auto done = co_await socks4_client_connect(stream, std::move(target), std::move(user_id));
  if (!done) co_return core::unexpected(core::box_hop_error(done.error()));
  co_return std::move(stream);
}

core::HopOperation Socks5HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  // The target and credentials are copied into the coroutine's own parameters, so the caller's
  // references need not outlive this call.
  return socks5_hop_handshake(std::move(stream), target, hop.credentials);
}

core::HopOperation Socks4HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                               const core::Hop& hop, std::size_t) const {
  return socks4_hop_handshake(std::move(stream), target, hop.credentials);
}

}  // namespace oxbrow::protocol::socks
