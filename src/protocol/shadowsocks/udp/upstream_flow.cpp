/*
 * Carries one UDP flow through a single Shadowsocks hop. The table row pairs a check of the hop's
 * credentials with an opener; opening resolves the hop, binds a socket towards it and derives the
 * master key, and the flow keeps these results for its lifetime. Each outgoing payload is then
 * sealed as its own packet and sent to the hop, and a received datagram counts as an answer only
 * if it opens with the same key and names the flow's target.
 */
#include "protocol/shadowsocks/udp/upstream_flow.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/udp_socket.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "udp/upstream.hpp"

namespace oxbrow::protocol::shadowsocks::udp {
using namespace oxbrow::udp;

namespace {

namespace net = boost::asio;
namespace ss = protocol::shadowsocks;
constexpr const char* kTarget = kUpstreamTraceTarget;

// The method named by a hop's credentials, when it is one that carries UDP.
std::optional<ss::ShadowsocksMethod> udp_method(const core::Hop& hop) {
  // The username field holds the name of the cipher method, and the password field the secret the
  // key is derived from.
  if (!hop.credentials) return std::nullopt;
  auto method = ss::parse_method(hop.credentials->username.expose());
  return method ? std::optional(*method) : std::nullopt;
}

// An empty result means the hop is usable; the text covers both absent credentials and a username
// that `parse_method` does not accept.
std::optional<std::string_view> lacks(const core::Hop& hop) {
  if (udp_method(hop)) return std::nullopt;
  return "Shadowsocks (missing credentials)";
}

// Only hops that `lacks` passed reach here.
net::awaitable<core::Result<std::shared_ptr<TargetFlow>, std::optional<UdpRelayError>>> open_upstream(
    const Routed& routed, const FlowOptions& options) {
  const core::Hop& hop = routed.hops.front();
  auto flow = co_await ShadowsocksUpstreamFlow::open(hop, routed.key.target, *udp_method(hop), hop.credentials->password,
                                                     options.bind, *options.resolver);
  if (!flow) co_return core::unexpected(std::optional(flow.error()));
  co_return std::shared_ptr<TargetFlow>(std::move(*flow));
}

}  // namespace

const UdpUpstreamRow kUdpUpstream{core::ProtocolKind::Shadowsocks, lacks, open_upstream};

net::awaitable<core::Result<std::shared_ptr<ShadowsocksUpstreamFlow>, UdpRelayError>> ShadowsocksUpstreamFlow::open(
    const core::Hop& hop, const SocksAddr& target, ss::ShadowsocksMethod method, const core::SecretString& password,
    const UdpEndpoint& bind, const core::Resolver& resolver) {
  auto server = co_await resolve_endpoint(endpoint_of(hop), bind.address().is_v6(), resolver);
  if (!server) co_return core::unexpected(server.error());
  auto socket = co_await core::bind_udp_socket_towards(bind, server->address());
  if (!socket) co_return core::unexpected(UdpRelayError::other(socket.error().to_string()));
  // Derived once per flow, so sending and receiving reuse the key and the password itself is not
  // stored in the flow.
  auto key = ss::derive_master_key(ss::as_bytes(password.expose()));
  co_return std::make_shared<ShadowsocksUpstreamFlow>(*server, std::move(*socket), method, key, target);
}

net::awaitable<core::Result<void, std::string>> ShadowsocksUpstreamFlow::send_to(const SocksAddr& target,
                                                                                 std::span<const uint8_t> payload) {
  std::array<uint8_t, 32> salt{};
  // Each packet needs its own salt: the packet key comes from the master key and the salt, and the
  // nonce is fixed for UDP, so a repeated salt would repeat both key and nonce.
  auto sealed = ss::seal_udp_packet(method_, key_.bytes(), target.to_target(), payload, ss::fresh_salt(method_, salt));
  if (!sealed) co_return core::unexpected(sealed.error().to_string());
  auto sent = co_await core::send_datagram(*socket_, *sealed, server_);
  if (!sent) co_return core::unexpected(sent.error().to_string());
  co_return core::Result<void, std::string>{};
}

std::optional<Answer> ShadowsocksUpstreamFlow::accept(const UdpEndpoint&, std::span<const uint8_t> datagram,
                                                      std::vector<uint8_t>& scratch) {
  auto opened = ss::open_udp_packet(method_, key_.bytes(), datagram);
  // A datagram that does not open is dropped quietly and does not end the flow.
  if (!opened) return std::nullopt;
  SocksAddr source = SocksAddr::from_target(opened->target);
  if (!same_udp_target(source, target_)) {
    OXBROW_TRACE(kTarget, fmt::format("shadowsocks upstream response target mismatch: expected {}, got {}",
                                      debug_form(target_), debug_form(source)));
    return std::nullopt;
  }
  // Moved into the caller's buffer because `opened` ends with this call, while the answer built
  // from the buffer is used after it.
  scratch = std::move(opened->payload);
  return Answer{std::move(source), scratch};
}

void ShadowsocksUpstreamFlow::close() {
  boost::system::error_code ignored;
  socket_->close(ignored);
}

}  // namespace oxbrow::protocol::shadowsocks::udp
