#pragma once
// The immutable model a running service serves from. Built once at preparation and again on
// every accepted reload; published whole through an atomically swapped shared pointer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/compiled.hpp"
#include "core/result.hpp"
#include "routing/table.hpp"
#include "routing/upstream.hpp"
#include "tls/config.hpp"
#include "tls/error.hpp"

namespace oxbrow::runtime {

// A listener's TLS server configuration, or why its settings make none; shared by every
// connection of the snapshot.
using ListenerTlsConfig = core::Result<tls::SharedTlsServerConfig, tls::TlsTransportError>;
using ListenerTlsPtr = std::shared_ptr<const ListenerTlsConfig>;

struct RuntimeSnapshot {
  std::vector<config::ListenerSpec> listeners;
  // By listener position; none for a listener without TLS. A listener whose TLS settings did not
  // change keeps the previous snapshot's configuration.
  std::vector<ListenerTlsPtr> listener_tls;
  std::vector<config::ReverseServerSpec> reverse_servers;
  std::vector<config::ReverseClientSpec> reverse_clients;
  std::optional<config::AdminSettings> admin;
  config::Duration handshake_timeout;
  config::Duration connect_timeout;
  std::unordered_map<std::string, routing::UpstreamPtr> upstreams;
  std::shared_ptr<const routing::RoutingTable> routing;
  // 0 for a service's first snapshot, one more for each accepted reload.
  uint64_t generation = 0;

  // With `previous`, an upstream whose chain and health settings did not change keeps its
  // object, and so its counters and health state. The error is the build message.
  static core::Result<std::shared_ptr<const RuntimeSnapshot>, std::string> build(const config::CompiledConfig& config,
                                                                                const RuntimeSnapshot* previous);

  // The upstreams in no particular order.
  std::vector<routing::UpstreamPtr> upstream_list() const;
};

using SnapshotPtr = std::shared_ptr<const RuntimeSnapshot>;

// A new upstream with zeroed counters in its initial health state. The probe address is the
// first hop's endpoint when that is an IP address; a host name gets none, with a warning.
routing::UpstreamPtr upstream_from_spec(const config::UpstreamSpec& spec);

}  // namespace oxbrow::runtime
