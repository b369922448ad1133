#pragma once
// The client side of HTTP/2 CONNECT hops: a stream of a pooled connection to the hop's proxy.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/hop.hpp"
#include "core/hop_table.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::http {

// A CONNECT stream to `target` through the HTTP/2 proxy `hop`, the hop at `hop_index` behind
// the hops `earlier`; `local_bind` is hop 0's, as dialled. Failures carry the H2ConnectError.
boost::asio::awaitable<core::HopResult> http2_hop_handshake(core::BoxedStream stream, core::TargetAddr target,
                                                            std::span<const core::Hop> earlier, const core::Hop& hop,
                                                            std::size_t hop_index,
                                                            std::optional<std::string> local_bind);

// Hop 0's own local bind text, else the caller's address, as the chain dials it.
std::optional<std::string> effective_local_bind(const core::Hop& hop0,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& caller);

// Connections are shared only between hops alike in endpoint, TLS, credentials, position and
// everything before them.
class Http2HopHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Http2; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr& target, const core::Hop& hop,
                               std::size_t hop_index) const override;
  core::HopOperation handshake_in_chain(core::BoxedStream stream, const core::TargetAddr& target,
                                        std::span<const core::Hop> hops, std::size_t hop_index,
                                        const std::optional<boost::asio::ip::tcp::endpoint>& local_bind) const override;
};

}  // namespace oxbrow::protocol::http
