/*
 * Carries UDP datagrams through a stack of SOCKS5 and Shadowsocks hops. Opening a flow turns the
 * chain into codec hops, makes the SOCKS5 associations, resolves the Shadowsocks endpoints and
 * keeps one socket towards hop 0. Sending then wraps the payload from the last hop outwards, and
 * accepting peels an answer from hop 0 inwards, so both directions depend on the same hop order.
 * The tokens of the associations tie the flow's life to theirs: closing the flow cancels them, and
 * the end of one ends the flow.
 */
#include "udp/composed_flow.hpp"

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/log.hpp"
#include "core/udp_socket.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "protocol/socks/udp_associate.hpp"
#include "protocol/socks/udp_codec.hpp"

namespace oxbrow::udp {
namespace {

namespace net = boost::asio;
namespace ss = protocol::shadowsocks;
// A SOCKS5 hop of a composed flow gets this long to associate.
constexpr std::chrono::seconds kComposedHopTimeout{10};

}  // namespace

// A Shadowsocks hop passes only with credentials whose username parses as a method. The password
// is not looked at, and the same tests in build_udp_hops turn a misfit into a specific error.
bool can_compose(const core::Hop& hop) {
  if (hop.protocols.size() != 1) return false;
  if (hop.protocols.front() == core::ProtocolKind::Socks5) return true;
  return hop.protocols.front() == core::ProtocolKind::Shadowsocks && hop.credentials &&
         ss::parse_method(hop.credentials->username.expose());
}

std::string UdpHopError::to_string() const {
  switch (kind_) {
    case Kind::MultipleProtocols: return "UDP hop must contain exactly one protocol";
    case Kind::UnsupportedProtocol: return fmt::format("protocol {} has no UDP implementation", detail_);
    case Kind::InvalidShadowsocksCredentials:
      return "Shadowsocks UDP hop is missing credentials or has an invalid method";
    case Kind::CodecDownstream: return fmt::format("UDP hop codec failed: {}", detail_);
  }
  return detail_;
}

// The result keeps the chain's order, so hop i here is hop i of the chain, which open relies on
// when it indexes both. The first unfit hop fails the whole build, and an empty chain gives an
// empty list.
core::Result<std::vector<UdpHop>, UdpHopError> build_udp_hops(std::span<const core::Hop> hops) {
  std::vector<UdpHop> built;
  for (const auto& hop : hops) {
    if (hop.protocols.size() != 1) return core::unexpected(UdpHopError(UdpHopError::Kind::MultipleProtocols));
    const auto protocol = hop.protocols.front();
    if (protocol == core::ProtocolKind::Socks5) {
      built.push_back(UdpHop{UdpHop::Socks5{endpoint_of(hop)}});
      continue;
    }
    if (protocol != core::ProtocolKind::Shadowsocks) {
      return core::unexpected(
          UdpHopError(UdpHopError::Kind::UnsupportedProtocol, std::string(core::debug_name(protocol))));
    }
    // Missing credentials become a failed method, so the one check below covers both cases and the
    // password is read only when credentials exist.
    auto method = hop.credentials ? ss::parse_method(hop.credentials->username.expose())
                                  : core::Result<ss::ShadowsocksMethod, ss::ShadowsocksError>(
                                        core::unexpected(ss::ShadowsocksError::unsupported_method("")));
    if (!method) return core::unexpected(UdpHopError(UdpHopError::Kind::InvalidShadowsocksCredentials));
    built.push_back(UdpHop{UdpHop::Shadowsocks{
        ss::derive_master_key(ss::as_bytes(hop.credentials->password.expose())), endpoint_of(hop), *method}});
  }
  return built;
}

core::Result<std::vector<uint8_t>, UdpHopError> wrap_datagram(std::span<const UdpHop> hops,
                                                              const core::TargetAddr& target,
                                                              std::span<const uint8_t> payload,
                                                              std::span<const core::TargetAddr> next_entry_addresses) {
  std::vector<uint8_t> data(payload.begin(), payload.end());
  // Counts down from the last hop, because the layer added last is the one hop 0 removes. With two
  // hops, k = 1 wraps the payload addressed to the target, then k = 0 wraps that result addressed
  // to hop 1's entry.
  for (std::size_t k = hops.size(); k-- > 0;) {
    const core::TargetAddr* destination = &target;
    if (k + 1 < hops.size()) {
      // Index k holds the entry of hop k + 1. Without such an entry the next hop's configured
      // endpoint is used, which may differ from the relay address a SOCKS5 hop assigned.
      destination = k < next_entry_addresses.size()
                        ? &next_entry_addresses[k]
                        : std::visit([](const auto& h) { return &h.endpoint; }, hops[k + 1].value);
    }
    std::vector<uint8_t> layer;
    if (const auto* socks = std::get_if<UdpHop::Socks5>(&hops[k].value)) {
      static_cast<void>(socks);
      auto encoded = protocol::socks::encode_udp_packet(SocksAddr::from_target(*destination), data, layer);
      if (!encoded) return core::unexpected(UdpHopError(UdpHopError::Kind::CodecDownstream, encoded.error().to_string()));
    } else {
      const auto& shadowsocks = std::get<UdpHop::Shadowsocks>(hops[k].value);
      // Each layer of each datagram takes a new salt, since Shadowsocks derives the packet's key
      // from it and a repeated salt would repeat the key.
      std::array<uint8_t, 32> salt{};
      auto sealed = ss::seal_udp_packet(shadowsocks.method, shadowsocks.master_key.bytes(), *destination, data,
                                        ss::fresh_salt(shadowsocks.method, salt));
      if (!sealed) return core::unexpected(UdpHopError(UdpHopError::Kind::CodecDownstream, sealed.error().to_string()));
      layer = std::move(*sealed);
    }
    data = std::move(layer);
  }
  return data;
}

core::Result<std::pair<core::TargetAddr, std::vector<uint8_t>>, std::string> unwrap_datagram(
    std::span<const UdpHop> hops, std::span<const uint8_t> datagram) {
  // Without a layer to decode there is no source address to report.
  if (hops.empty()) return core::unexpected(std::string("empty UDP hop stack"));
  std::vector<uint8_t> data(datagram.begin(), datagram.end());
  core::TargetAddr source;
  // Peels in the opposite order to wrap_datagram. Every layer overwrites the source, so the
  // address that remains comes from the last hop and names the target that answered, not a relay
  // on the way.
  for (const auto& hop : hops) {
    if (std::holds_alternative<UdpHop::Socks5>(hop.value)) {
      auto packet = protocol::socks::decode_udp_packet(data);
      if (!packet) return core::unexpected(packet.error().to_string());
      source = packet->destination.to_target();
      // The new vector is complete before data is replaced, so this holds even when the payload is
      // a view into data.
      data = std::vector<uint8_t>(packet->payload.begin(), packet->payload.end());
    } else {
      const auto& shadowsocks = std::get<UdpHop::Shadowsocks>(hop.value);
      auto opened = ss::open_udp_packet(shadowsocks.method, shadowsocks.master_key.bytes(), data);
      if (!opened) return core::unexpected(opened.error().to_string());
      source = opened->target;
      data = std::move(opened->payload);
    }
  }
  return std::pair{std::move(source), std::move(data)};
}

net::awaitable<core::Result<std::shared_ptr<ComposedFlow>, UdpRelayError>> ComposedFlow::open(
    std::span<const core::Hop> chain, const UdpEndpoint& bind, const core::Clock& clock,
    const core::Resolver& resolver) {
  auto hops = build_udp_hops(chain);
  if (!hops) co_return core::unexpected(UdpRelayError::other("invalid UDP hop stack: " + hops.error().to_string()));
  if (hops->empty()) co_return core::unexpected(UdpRelayError::other("empty UDP hop stack"));
  // Until the flow exists, a failure must end every association opened so far.
  struct Tokens {
    std::vector<core::async::CancellationToken> list;
    bool kept = false;
    // Runs also when the coroutine is destroyed while it waits, so an abandoned open leaves no
    // association running.
    ~Tokens() {
      if (!kept) {
        for (const auto& t : list) t.cancel();
      }
    }
  } tokens;
  std::vector<UdpEndpoint> entries;
  std::shared_ptr<UdpSocket> outer;
  for (std::size_t i = 0; i < hops->size(); ++i) {
    if (std::holds_alternative<UdpHop::Socks5>((*hops)[i].value)) {
      auto association =
          co_await protocol::socks::associate_socks5_udp(chain[i], kComposedHopTimeout, bind, clock, resolver);
      if (!association) co_return core::unexpected(UdpRelayError::other(association.error().to_string()));
      tokens.list.push_back(association->token);
      entries.push_back(association->relay_addr);
      // Only hop 0 is reached directly when datagrams flow, so its socket carries everything. A
      // later hop contributes its relay address and its token.
      if (i == 0) outer = std::move(association->socket);
      continue;
    }
    const auto& endpoint = std::get<UdpHop::Shadowsocks>((*hops)[i].value).endpoint;
    // Later hops are resolved too, as their addresses go into the layers of the hops before them.
    auto entry = co_await resolve_endpoint(endpoint, bind.address().is_v6(), resolver);
    if (!entry) co_return core::unexpected(entry.error());
    entries.push_back(*entry);
    if (i == 0) {
      auto socket = co_await core::bind_udp_socket_towards(bind, entry->address());
      if (!socket) co_return core::unexpected(UdpRelayError::other(socket.error().to_string()));
      outer = std::move(*socket);
    }
  }
  std::vector<core::TargetAddr> next;
  // Starts at 1 so that index k gives the entry of hop k + 1, as wrap_datagram expects: entries A,
  // B, C leave B, C here, and A becomes the address the socket sends to.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    next.push_back({core::TargetHost(entries[i].address()), entries[i].port()});
  }
  // Hands the associations over: from here the flow's close cancels them, not this guard.
  tokens.kept = true;
  co_return std::make_shared<ComposedFlow>(std::move(*hops), std::move(next), std::move(tokens.list), entries.front(),
                                           std::move(outer));
}

net::awaitable<core::Result<void, std::string>> ComposedFlow::send_to(const SocksAddr& target,
                                                                      std::span<const uint8_t> payload) {
  // Target and payload are read before the first wait; after it only the wrapped copy is needed.
  auto wrapped = wrap_datagram(hops_, target.to_target(), payload, next_entry_addresses_);
  if (!wrapped) co_return core::unexpected(wrapped.error().to_string());
  auto sent = co_await core::send_datagram(*outer_socket_, *wrapped, outer_entry_);
  if (!sent) co_return core::unexpected(sent.error().to_string());
  co_return core::Result<void, std::string>{};
}

std::optional<Answer> ComposedFlow::accept(const UdpEndpoint&, std::span<const uint8_t> datagram,
                                           std::vector<uint8_t>& scratch) {
  auto unwrapped = unwrap_datagram(hops_, datagram);
  // A datagram that fails to decode at one layer is dropped, and the flow and scratch stay as they
  // were.
  if (!unwrapped) return std::nullopt;
  scratch = std::move(unwrapped->second);
  return Answer{SocksAddr::from_target(unwrapped->first), scratch};
}

// Runs again from the destructor after an explicit close. The error_code overload keeps a failing
// socket close from throwing there.
void ComposedFlow::close() {
  for (const auto& token : tokens_) token.cancel();
  boost::system::error_code ignored;
  if (outer_socket_) outer_socket_->close(ignored);
}

// One ended association is enough, since every datagram needs all layers. A stack of Shadowsocks
// hops alone has no tokens and never reports an end here.
bool ComposedFlow::ended() const {
  for (const auto& token : tokens_) {
    if (token.is_cancelled()) return true;
  }
  return false;
}

}  // namespace oxbrow::udp
