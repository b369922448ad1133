/*
 * Sends a flow's datagrams through one SOCKS5 hop and takes its answers back. Opening first
 * negotiates a UDP association with the hop, which yields a local socket, the relay's address and
 * a cancellation token; the flow then wraps each payload for that relay. Incoming datagrams must
 * pass checks on sender, header and target before they become answers. The token links flow and
 * association: closing cancels it, and a cancelled token marks the flow as ended.
 */
#include "protocol/socks/udp/upstream_flow.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/udp_socket.hpp"
#include "protocol/socks/udp_codec.hpp"
#include "udp/upstream.hpp"

namespace oxbrow::protocol::socks::udp {
using namespace oxbrow::udp;

namespace {

namespace net = boost::asio;
constexpr const char* kTarget = kUpstreamTraceTarget;

net::awaitable<core::Result<std::shared_ptr<TargetFlow>, std::optional<UdpRelayError>>> open_upstream(
    const Routed& routed, const FlowOptions& options) {
  // Uses the first hop only, so the route must hold at least one.
  auto flow = co_await Socks5UpstreamFlow::open(routed.hops.front(), routed.key.target, options.socks5_timeout,
                                                options.bind, *options.clock, *options.resolver);
  // The specific error is replaced by an empty one, so the caller learns that opening failed but
  // gets no reason to report.
  if (!flow) co_return core::unexpected(std::nullopt);
  co_return std::shared_ptr<TargetFlow>(std::move(*flow));
}

// A SOCKS5 hop always offers UDP ASSOCIATE; whether the server grants it shows when the flow opens.
std::optional<std::string_view> lacks_nothing(const core::Hop&) { return std::nullopt; }

}  // namespace

const UdpUpstreamRow kUdpUpstream{core::ProtocolKind::Socks5, lacks_nothing, open_upstream};

net::awaitable<core::Result<std::shared_ptr<Socks5UpstreamFlow>, Socks5UpstreamError>> Socks5UpstreamFlow::open(
    const core::Hop& hop, const SocksAddr& target, core::Clock::duration timeout, const UdpEndpoint& bind,
    const core::Clock& clock, const core::Resolver& resolver) {
  auto association = co_await associate_socks5_udp(hop, timeout, bind, clock, resolver);
  if (!association) co_return core::unexpected(association.error());
  co_return std::make_shared<Socks5UpstreamFlow>(std::move(*association), target);
}

net::awaitable<core::Result<void, std::string>> Socks5UpstreamFlow::send_to(const SocksAddr& target,
                                                                            std::span<const uint8_t> payload) {
  // The header names the final target while the datagram itself goes to relay_addr. The buffer is
  // a member, so one send must finish before the next begins.
  auto encoded = protocol::socks::encode_udp_packet(target, payload, encode_buffer_);
  if (!encoded) co_return core::unexpected(encoded.error().to_string());
  auto sent = co_await core::send_datagram(*association_.socket, encode_buffer_, association_.relay_addr);
  if (!sent) co_return core::unexpected(sent.error().to_string());
  co_return core::Result<void, std::string>{};
}

std::optional<Answer> Socks5UpstreamFlow::accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                                                 std::vector<uint8_t>&) {
  // Compares address and port, so a datagram from the relay's host but another port is discarded
  // too.
  if (sender != association_.relay_addr) {
    OXBROW_TRACE(kTarget, "discarding UDP response from unexpected peer", {"peer", text_of(sender)},
                 {"relay_addr", text_of(association_.relay_addr)});
    return std::nullopt;
  }
  auto packet = protocol::socks::decode_udp_packet(datagram);
  if (!packet) return std::nullopt;
  // A flow serves one target, so an answer the relay labels with a different source is not passed
  // on as this target's.
  if (!same_udp_target(packet->destination, target_)) {
    OXBROW_TRACE(kTarget, fmt::format("upstream response target mismatch: expected {}, got {}", debug_form(target_),
                                      debug_form(packet->destination)));
    return std::nullopt;
  }
  // The payload is already plain after decoding, which is why the scratch buffer goes unused.
  return Answer{packet->destination, packet->payload};
}

void Socks5UpstreamFlow::close() {
  // Ends the keeper, which closes the control connection: the server ends the association.
  association_.token.cancel();
  // The error-code overload keeps close() from throwing; a failure to close changes nothing for
  // the caller.
  boost::system::error_code ignored;
  association_.socket->close(ignored);
}

}  // namespace oxbrow::protocol::socks::udp
