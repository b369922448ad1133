/*
 * Adapts HTTP/2 CONNECT tunnels to the hop handler interface. Both handler methods end in
 * http2_hop_handshake, which builds the pool key and leaves it to open_h2_connect_stream to reuse
 * a pooled connection or start one on the given stream; they differ in how much of the chain goes
 * into the key.
 */
#include "protocol/http/h2/hop.hpp"

#include "protocol/http/h2/connect.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;

// The key is built before the first wait, so the operation owns everything it reads.
net::awaitable<core::HopResult> http2_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                    std::span<const core::Hop> earlier, const core::Hop& hop,
                                                    std::size_t hop_index, std::optional<std::string> local_bind) {
  // An awaitable runs nothing until it is awaited, so `earlier` and `hop` must stay valid until
  // then.
  H2PoolKey key = H2PoolKey::make(earlier, hop, hop_index, local_bind);
  std::optional<core::HopCredentials> credentials = hop.credentials;
  auto opened = co_await open_h2_connect_stream(std::move(key), std::move(credentials), std::move(stream),
                                                std::move(target));
  if (!opened) co_return core::unexpected(core::AnyError::wrap(opened.error()));
  co_return std::move(*opened);
}

std::optional<std::string> effective_local_bind(const core::Hop& hop0,
                                                const std::optional<net::ip::tcp::endpoint>& caller) {
  // The hop's own setting wins over the caller's address; with neither, the key carries no local
  // bind.
  if (hop0.local_bind) return hop0.local_bind;
  if (!caller) return std::nullopt;
  return core::TargetAddr{core::TargetHost(caller->address()), caller->port()}.to_string();
}

core::HopOperation Http2HopHandler::handshake(core::BoxedStream stream, const core::TargetAddr& target,
                                              const core::Hop& hop, std::size_t hop_index) const {
  // With no chain at hand, the key gets no earlier hops and no local bind.
  return http2_hop_handshake(std::move(stream), target, {}, hop, hop_index, std::nullopt);
}

core::HopOperation Http2HopHandler::handshake_in_chain(core::BoxedStream stream, const core::TargetAddr& target,
                                                       std::span<const core::Hop> hops, std::size_t hop_index,
                                                       const std::optional<boost::asio::ip::tcp::endpoint>& local_bind) const {
  // For hop_index 2, hops 0 and 1 are the earlier ones and hops[2] is the proxy. hop_index must be
  // below hops.size(), which also makes front() valid.
  return http2_hop_handshake(std::move(stream), target, hops.first(hop_index), hops[hop_index], hop_index,
                             effective_local_bind(hops.front(), local_bind));
}

}  // namespace oxbrow::protocol::http
