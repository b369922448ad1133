#pragma once
// The hop table of a service, made once from the service's parts and shared read-only by
// every chain connection of that service: the TLS configurations towards hops, the TLS
// wrapper, and one hop handler per protocol from the registry.

#include <memory>
#include <optional>
#include <span>

#include "protocol/shadowsocks/stats.hpp"
#include "core/hop_table.hpp"
#include "tls/config.hpp"

namespace oxbrow::outbound {

// What a service hands to its hop table.
struct HopTableParts {
  // Whom TLS hops and Trojan's own TLS trust, and the client identity they present; the ALPN
  // list is the table's to choose. Absent: the built-in roots, no client identity.
  std::optional<tls::TlsClientOptions> tls_client;
  // The service's block; none outside a service.
  std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_counters;
};

// What the registry's factories make their handlers from.
struct HopHandlerInputs {
  const HopTableParts& parts;
  // The table's configuration without ALPN; absent when it could not be built.
  tls::SharedTlsClientConfig shared_tls;
  // The same configuration when the service gave its own trust, else absent.
  tls::SharedTlsClientConfig service_tls;
};

using HopHandlerFactory = std::shared_ptr<const core::HopHandler> (*)(const HopHandlerInputs&);

// One factory per hop protocol served. The order decides which handler serves a hop that names
// several protocols.
std::span<const HopHandlerFactory> hop_handler_registry();

// Never fails: a TLS configuration that cannot be built is logged and left out, and the TLS
// hops then build their own per handshake (and report its error).
std::shared_ptr<const core::HopTable> build_hop_table(HopTableParts parts = {});

}  // namespace oxbrow::outbound
