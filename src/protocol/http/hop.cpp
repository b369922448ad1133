/*
 * Turns a connected stream into one that leads to the target, either by a CONNECT exchange or by
 * wrapping it with no exchange at all. The handlers only pass their arguments to the coroutines; a
 * failed CONNECT comes back as a boxed hop error.
 */
#include "protocol/http/hop.hpp"

#include "protocol/http/connect_client.hpp"
#include "protocol/http/httponly_stream.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

net::awaitable<core::HopResult> http_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                   std::optional<core::HopCredentials> credentials) {
  auto tunnel = co_await http_connect(std::move(stream), std::move(target), std::move(credentials));
  if (!tunnel) co_return core::unexpected(core::box_hop_error(tunnel.error()));
  co_return std::move(*tunnel);
}

net::awaitable<core::HopResult> httponly_hop_handshake(core::BoxedStream stream, core::TargetAddr target) {
  co_return HttpOnlyStream::wrap(std::move(stream), std::move(target));
}

core::HopOperation HttpHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                             const core::Hop& hop, std::size_t) const {
  // The coroutine takes its parameters by value, so the target and credentials are copied into its
  // frame and these references need not outlive the call.
  return http_hop_handshake(std::move(stream), target, hop.credentials);
}

core::HopOperation HttpOnlyHopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                                 const core::Hop&, std::size_t) const {
  return httponly_hop_handshake(std::move(stream), target);
}

}  // namespace oxbrow::protocol::http
