/*
 * Holds the rules on hop lists that need no network: whether a list is well formed, which
 * protocols need a handshake, which handler serves a hop, and whether a chain can carry TCP and
 * UDP. classify_udp_chain() sends a single hop to the single or multi-protocol rules and a longer
 * chain to the multi-hop rule. Each pair of verdicts has TCP first and UDP second. These functions
 * keep no state and report problems through their return values.
 */
#include "core/chain_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace oxbrow::core {
namespace {

bool contains(std::span<const ProtocolKind> list, ProtocolKind kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

bool is_transport_kind(ProtocolKind kind) { return kind == ProtocolKind::Http3 || kind == ProtocolKind::Quic; }

UdpChainSupport both(ChainSupport verdict) { return UdpChainSupport{verdict, verdict}; }

UdpChainSupport single_protocol_verdicts(ProtocolKind kind) {
  auto tcp_only = [](std::string name) {
    return UdpChainSupport{ChainSupport::supported(), ChainSupport::unsupported_protocol(std::move(name))};
  };
  switch (kind) {
    case ProtocolKind::Socks5:
    case ProtocolKind::Shadowsocks:
      return both(ChainSupport::supported());
    case ProtocolKind::Http:
    case ProtocolKind::HttpOnly:
      return tcp_only("Http");
    case ProtocolKind::Quic:
      // Quic alone fails for TCP as well, as it only carries another protocol; paired with Http,
      // for example, it is judged by multi_protocol_hop_verdicts() and TCP is supported.
      return UdpChainSupport{ChainSupport::unsupported_composition("QUIC requires an application protocol"),
                             ChainSupport::unsupported_protocol("Quic")};
    // Every tunnel-like transport is reported under one name.
    case ProtocolKind::Raw:
    case ProtocolKind::Ssh:
    case ProtocolKind::Unix:
      return tcp_only("Raw");
    case ProtocolKind::Socks4:
    case ProtocolKind::ShadowsocksR:
    case ProtocolKind::Trojan:
    case ProtocolKind::Http2:
    case ProtocolKind::Http3:
    case ProtocolKind::WebSocket:
      // These kinds share the result below: TCP is supported, and UDP is refused under the kind's
      // own debug name.
      break;
  }
  return tcp_only(std::string(debug_name(kind)));
}

// Judges a hop whose list does not have exactly one entry. Only Quic together with one of the TCP
// applications named here passes, and for TCP alone; other mixes are refused for both.
UdpChainSupport multi_protocol_hop_verdicts(std::span<const ProtocolKind> protocols) {
  const bool has_tcp_application = std::any_of(protocols.begin(), protocols.end(), [](ProtocolKind p) {
    return p == ProtocolKind::Http || p == ProtocolKind::HttpOnly || p == ProtocolKind::Socks4 ||
           p == ProtocolKind::Socks5 || p == ProtocolKind::Raw;
  });
  if (contains(protocols, ProtocolKind::Quic) && has_tcp_application) {
    return UdpChainSupport{ChainSupport::supported(), ChainSupport::unsupported_protocol("QUIC UDP stream mapping")};
  }
  return both(ChainSupport::unsupported_composition("multi-protocol"));
}

ChainSupport multi_hop_udp_verdict(std::span<const Hop> hops) {
  // Tested before the general rule so that a chain starting with Quic gets this more specific
  // reason.
  if (contains(hops.front().protocols, ProtocolKind::Quic)) {
    return ChainSupport::unsupported_composition("QUIC UDP stream mapping is only supported at the first hop");
  }
  const bool all_udp_relays = std::all_of(hops.begin(), hops.end(), [](const Hop& hop) {
    // Each hop must list exactly one protocol. Socks5 followed by Shadowsocks passes, while a hop
    // listing both Socks5 and Http fails on the size.
    return hop.protocols.size() == 1 &&
           (hop.protocols[0] == ProtocolKind::Socks5 || hop.protocols[0] == ProtocolKind::Shadowsocks);
  });
  if (all_udp_relays) return ChainSupport::supported();
  return ChainSupport::unsupported_composition("multi-hop contains a non-UDP protocol");
}

}  // namespace

ChainError detail::no_hop_handler(std::span<const ProtocolKind> protocols) {
  return ChainError::invalid_chain("no handler for protocols: " + debug_list(protocols));
}

// Reports the first problem of the first bad hop, in the order of the tests below: a hop with
// neither protocols nor host is reported for its protocols. An empty list passes, so callers that
// need a hop must check for that themselves.
Result<std::monostate, ChainError> validate_hops(std::span<const Hop> hops) {
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Hop& hop = hops[i];
    const char* problem = nullptr;
    if (hop.protocols.empty()) {
      problem = "no protocols specified";
    } else if (hop.endpoint.host.empty()) {
      // A Unix hop needs a host too, because that text is what gets dialed; only the port rule
      // exempts it.
      problem = "empty endpoint host";
    } else if (hop.endpoint.port == 0 && !contains(hop.protocols, ProtocolKind::Unix)) {
      problem = "port cannot be 0";
    } else if (hop.insecure && !hop.tls) {
      problem = "insecure=true requires tls=true";
    }
    if (problem != nullptr) return unexpected(ChainError::invalid_chain(fmt::format("hop {}: {}", i, problem)));
  }
  return std::monostate{};
}

// Keeps the protocols that need a handshake inside the stream, in their given order. Quic and Http
// gives Http alone; Http3 alone gives an empty list, which connect_chain() takes as no handshake.
std::vector<ProtocolKind> application_protocols(std::span<const ProtocolKind> protocols) {
  std::vector<ProtocolKind> out;
  out.reserve(protocols.size());
  std::copy_if(protocols.begin(), protocols.end(), std::back_inserter(out),
               [](ProtocolKind p) { return !is_transport_kind(p); });
  return out;
}

// Joins the names with '+', so two protocols give "a+b", one gives its bare name and none gives an
// empty string.
std::string protocol_label(std::span<const ProtocolKind> protocols) {
  std::string out;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += '+';
    out += debug_name(protocols[i]);
  }
  return out;
}

Result<std::size_t, ChainError> select_hop_handler(std::span<const ProtocolKind> handler_protocols,
                                                   std::span<const ProtocolKind> protocols) {
  // The order of the handlers decides, not the order in the hop: with handlers Socks5 and Http, a
  // hop listing Http and then Socks5 gets index 0.
  for (std::size_t k = 0; k < handler_protocols.size(); ++k) {
    if (contains(protocols, handler_protocols[k])) return k;
  }
  return unexpected(detail::no_hop_handler(protocols));
}

// The detail goes between the quotes as it is, without escaping.
std::string ChainSupport::debug() const {
  switch (kind_) {
    case Kind::Supported:
      return "Supported";
    case Kind::UnsupportedProtocol:
      return fmt::format("UnsupportedProtocol(\"{}\")", detail_);
    case Kind::UnsupportedComposition:
      break;
  }
  return fmt::format("UnsupportedComposition(\"{}\")", detail_);
}

UdpChainSupport classify_udp_chain(std::span<const Hop> hops) {
  // No hops means a direct connection, which is no chain to judge, so both verdicts are refusals.
  // This also guards the front() calls below.
  if (hops.empty()) return both(ChainSupport::unsupported_composition("direct"));
  if (hops.size() == 1) {
    const auto& protocols = hops.front().protocols;
    if (protocols.size() == 1) return single_protocol_verdicts(protocols.front());
    return multi_protocol_hop_verdicts(protocols);
  }
  // From two hops on, TCP counts as supported whatever the protocols are; only the UDP verdict
  // looks at them.
  return UdpChainSupport{ChainSupport::supported(), multi_hop_udp_verdict(hops)};
}

}  // namespace oxbrow::core
