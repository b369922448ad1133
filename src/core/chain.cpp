/*
 * Builds a stream to a target through a list of proxy hops. connect_chain() first checks the hops
 * and their handlers, then opens a transport to hop 0, and then walks the hops in order, adding
 * TLS where asked and running the protocol handshake inside the stream built so far. Each step
 * takes the stream by move and gives back the one that replaces it, so there is a single owner
 * throughout. The first failure ends the operation with a ChainError, in most cases naming the
 * hop.
 */
#include "core/chain.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/chain_rules.hpp"
#include "core/dial.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;

bool contains(std::span<const ProtocolKind> list, ProtocolKind kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

// The target a hop's handshake asks its proxy for: the next hop, or the final target.
TargetAddr next_target(std::span<const Hop> hops, std::size_t i, const TargetAddr& target) {
  // With hops A and B and target T, hop 0 asks for B and hop 1 asks for T.
  if (i + 1 < hops.size()) return TargetAddr::from_endpoint(hops[i + 1].endpoint.host, hops[i + 1].endpoint.port);
  return target;
}

// Picks one of three ways to reach hop 0: a handler that opens its own Http3 or Quic transport, a
// Unix socket, or a TCP dial. The order of the tests decides when a hop lists several of these
// kinds.
net::awaitable<Result<BoxedStream, ChainError>> open_hop0_transport(const HopTable& table, const Hop& hop0,
                                                                    const TargetAddr& hop0_target,
                                                                    const TargetAddr& next,
                                                                    std::optional<net::ip::tcp::endpoint> caller_bind) {
  const auto& protocols = hop0.protocols;
  if (contains(protocols, ProtocolKind::Http3) || contains(protocols, ProtocolKind::Quic)) {
    // Http3 wins when both are listed. The list passed on holds just that kind, so a handler for
    // another protocol of this hop cannot be selected.
    const ProtocolKind kind = contains(protocols, ProtocolKind::Http3) ? ProtocolKind::Http3 : ProtocolKind::Quic;
    const std::array<ProtocolKind, 1> only{kind};
    auto selected = select_hop_handler(table.handlers, only);
    if (!selected) co_return unexpected(std::move(selected).error());
    // The handler also gets `next`, since a hop with no application protocol has no later
    // handshake in which to ask for it.
    auto operation = open_transport_or_fail(table.handlers[*selected]->open_transport(hop0.endpoint, hop0, next), kind);
    if (!operation) co_return unexpected(std::move(operation).error());
    auto opened = co_await std::move(*operation);
    if (!opened) co_return unexpected(ChainError::hop_handshake(0, std::string(debug_name(kind)), std::move(opened).error()));
    co_return std::move(*opened);
  }
  if (contains(protocols, ProtocolKind::Unix)) {
    // For a Unix hop the endpoint's host text is what gets dialed; the port and the local bind
    // play no part.
    auto connected = co_await dial_unix(hop0.endpoint.host);
    if (!connected) {
      co_return unexpected(ChainError::hop_connect(0, hop0.endpoint.host, ConnectError::io(std::move(connected).error())));
    }
    co_return std::move(*connected);
  }
  auto bind = parse_local_bind(hop0.local_bind);
  if (!bind) co_return unexpected(std::move(bind).error());
  // The hop's own bind address wins over the caller's; when neither is given the option stays
  // empty.
  const DialOptions options{*bind ? *bind : caller_bind, true, false};
  auto dialed = co_await dial_tcp(hop0_target, options, *table.resolver);
  if (!dialed) co_return unexpected(ChainError::hop_connect(0, hop0_target.to_string(), std::move(dialed).error()));
  co_return std::move(*dialed);
}

// Runs TLS for hop `i` over `stream`, which it consumes. Missing support in the table is reported
// as an invalid chain, while a failed TLS exchange is reported as a handshake error of that hop.
net::awaitable<Result<BoxedStream, ChainError>> wrap_tls(const HopTable& table, const Hop& hop, std::size_t i,
                                                         BoxedStream stream) {
  if (!table.tls_wrapper) co_return unexpected(ChainError::invalid_chain(fmt::format("hop {}: tls=true but no tls_wrapper configured", i)));
  // Without an explicit server name, the endpoint's host is used.
  std::string server_name = hop.server_name ? *hop.server_name : hop.endpoint.host;
  std::optional<std::vector<std::string>> alpn;
  // ALPN is offered only to a hop that lists Http2; for the others the wrapper gets no list at
  // all.
  if (contains(hop.protocols, ProtocolKind::Http2)) alpn = std::vector<std::string>{"h2", "http/1.1"};
  // Skipping verification needs consent twice: from the hop and from the table.
  if (hop.insecure && !table.insecure_tls) {
    co_return unexpected(ChainError::invalid_chain(fmt::format("hop {}: insecure=true requires the insecure-tls feature", i)));
  }
  auto operation = table.tls_wrapper->wrap(std::move(stream), std::move(server_name), std::move(alpn), hop.insecure);
  auto wrapped = co_await std::move(operation);
  if (!wrapped) co_return unexpected(ChainError::hop_handshake(i, "tls", std::move(wrapped).error()));
  co_return std::move(*wrapped);
}

}  // namespace

Result<std::optional<net::ip::tcp::endpoint>, ChainError> parse_local_bind(const std::optional<std::string>& text) {
  // No text is a success holding an empty optional, which callers must tell apart from the error
  // for text that does not parse.
  if (!text) return std::optional<net::ip::tcp::endpoint>();
  auto parsed = parse_local_bind_address(*text);
  if (!parsed) {
    return unexpected(ChainError::invalid_chain(fmt::format("hop 0: invalid local bind '{}': {}", *text, parsed.error())));
  }
  return std::optional<net::ip::tcp::endpoint>(*parsed);
}

Result<HopOperation, ChainError> open_transport_or_fail(std::optional<HopOperation> operation, ProtocolKind kind) {
  if (!operation) {
    return unexpected(ChainError::invalid_chain(fmt::format("hop 0: transport {} cannot be opened", debug_name(kind))));
  }
  return std::move(*operation);
}

net::awaitable<Result<BoxedStream, ChainError>> connect_chain(const HopTable& table, std::span<const Hop> hops,
                                                              const TargetAddr& target,
                                                              std::optional<net::ip::tcp::endpoint> local_bind) {
  // Has to come first: validate_hops() accepts an empty list, and hops[0] is read further down.
  if (hops.empty()) co_return unexpected(ChainError::empty_chain());
  auto valid = validate_hops(hops);
  if (!valid) co_return unexpected(std::move(valid).error());
  // Every hop must have its handler before anything touches the network.
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const std::vector<ProtocolKind> apps = application_protocols(hops[i].protocols);
    // A hop with only Http3 or Quic has nothing to look up here; for hop 0 that handler is
    // selected when its transport is opened.
    if (apps.empty()) continue;
    if (!select_hop_handler(table.handlers, apps)) {
      co_return unexpected(ChainError::invalid_chain(fmt::format("hop {}: no handler for protocols: {}", i, debug_list(apps))));
    }
  }

  const Hop& hop0 = hops[0];
  const TargetAddr hop0_target = TargetAddr::from_endpoint(hop0.endpoint.host, hop0.endpoint.port);
  const TargetAddr hop0_next = next_target(hops, 0, target);
  auto transport = co_await open_hop0_transport(table, hop0, hop0_target, hop0_next, local_bind);
  if (!transport) co_return unexpected(std::move(transport).error());
  BoxedStream stream = std::move(*transport);

  // At the start of round `i` the stream reaches hop `i`. With hops A and B and target T, round 0
  // does TLS with A and asks A for B; round 1 does TLS with B through that tunnel and asks B for
  // T. Swapping TLS and handshake within a round would send the proxy request outside the hop's
  // encryption.
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Hop& hop = hops[i];
    if (hop.tls) {
      auto tls_step = wrap_tls(table, hop, i, std::move(stream));
      auto wrapped = co_await std::move(tls_step);
      if (!wrapped) co_return unexpected(std::move(wrapped).error());
      stream = std::move(*wrapped);
    } else if (hop.insecure) {
      co_return unexpected(ChainError::invalid_chain(fmt::format("hop {}: insecure=true requires tls=true", i)));
    }
    const TargetAddr next = next_target(hops, i, target);
    const std::vector<ProtocolKind> apps = application_protocols(hop.protocols);
    // Nothing is left to negotiate for a hop that names only transport kinds, so the stream goes
    // on as it is.
    if (apps.empty()) continue;
    auto selected = select_hop_handler(table.handlers, apps);
    if (!selected) co_return unexpected(std::move(selected).error());
    // The handler gets the whole hop list and its own index besides `next`, as well as the
    // caller's bind address.
    auto operation = table.handlers[*selected]->handshake_in_chain(std::move(stream), next, hops, i, local_bind);
    auto handshaken = co_await std::move(operation);
    if (!handshaken) co_return unexpected(ChainError::hop_handshake(i, protocol_label(hop.protocols), std::move(handshaken).error()));
    stream = std::move(*handshaken);
  }
  co_return std::move(stream);
}

}  // namespace oxbrow::core
