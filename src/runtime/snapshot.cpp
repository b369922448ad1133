/*
 * Builds the model a service runs on from a compiled configuration, taking over parts of the
 * previous snapshot whose settings are unchanged. Upstreams come first because groups point at
 * them, then groups, then rules, whose group references are checked against the configured ids. An
 * empty group or a dangling reference ends the build with a message, while a listener's TLS
 * failure is stored in that listener's place and lets the build go on. The previous snapshot is
 * only read, so a failed build leaves it as it was.
 */
#include "runtime/snapshot.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

constexpr const char* kTarget = "oxbrow_runtime::snapshot";

// Compares the settings only; the caller has already matched the id. An old upstream without a
// chain is never reused.
bool reusable(const routing::Upstream& old, const config::UpstreamSpec& spec) {
  return old.chain && *old.chain == spec.chain && old.health_config == spec.health;
}

ListenerTlsPtr build_listener_tls(const config::ListenerTlsSpec& spec) {
  // The lambda lets each step return early with its error, and the outcome, good or bad, is then
  // wrapped in one shared pointer. A null pointer therefore means no TLS at all, not a failed
  // setup.
  const auto built = [&]() -> ListenerTlsConfig {
    auto with_chain = tls::TlsServerOptions{}.with_cert_chain_pem(spec.cert_pem);
    if (!with_chain) return core::unexpected(std::move(with_chain).error());
    auto with_key = std::move(*with_chain).with_private_key_pem(spec.key_pem.expose());
    if (!with_key) return core::unexpected(std::move(with_key).error());
    tls::TlsServerOptions options = std::move(*with_key);
    if (!spec.alpn.empty()) options = std::move(options).with_alpn(spec.alpn);
    return tls::build_tls_server_config(std::move(options));
  };
  return std::make_shared<const ListenerTlsConfig>(built());
}

// Building parses the certificate chain and key, so an unchanged listener keeps what it has.
std::vector<ListenerTlsPtr> listener_tls_configs(const std::vector<config::ListenerSpec>& listeners,
                                                 const RuntimeSnapshot* previous) {
  std::vector<ListenerTlsPtr> configs;
  configs.reserve(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& tls = listeners[i].tls;
    if (!tls) {
      configs.emplace_back();
    } else if (previous != nullptr && i < previous->listeners.size() && previous->listeners[i].tls == tls &&
               previous->listener_tls[i]) {
      // Listeners are matched by position, not by name: putting a new one in front of A and B
      // compares A with the new one and B with A, so moved listeners are usually rebuilt. A stored
      // failure is kept too while the settings stay equal. Indexing listener_tls by i relies on
      // build filling it with one entry per listener.
      configs.push_back(previous->listener_tls[i]);
    } else {
      configs.push_back(build_listener_tls(*tls));
    }
  }
  return configs;
}

}  // namespace

routing::UpstreamPtr upstream_from_spec(const config::UpstreamSpec& spec) {
  std::optional<routing::ProbeTarget> probe;
  // Only the first hop is probed; a chain without hops gets no probe and no warning.
  if (!spec.chain.hops.empty()) {
    const auto& endpoint = spec.chain.hops.front().endpoint;
    // IPv6 hosts are held without brackets; the socket-address form needs them.
    const std::string text = core::bracket_ipv6_host(endpoint.host) + ":" + std::to_string(endpoint.port);
    if (auto address = parse_socket_address(text)) {
      probe = routing::ProbeTarget{*address, spec.health.timeout};
    } else {
      const std::string shown = endpoint.host + ":" + std::to_string(endpoint.port);
      OXBROW_WARN(kTarget, "skipping health probe for hostname endpoint; upstream stays at its initial health state",
                  {"upstream", spec.id}, {"endpoint", shown});
    }
  }
  return std::make_shared<routing::Upstream>(spec.id, std::make_shared<const core::ProxyChain>(spec.chain), spec.health,
                                             probe);
}

core::Result<SnapshotPtr, std::string> RuntimeSnapshot::build(const config::CompiledConfig& config,
                                                              const RuntimeSnapshot* previous) {
  auto snapshot = std::make_shared<RuntimeSnapshot>();

  // Upstreams are keyed by id, so if an id appears twice the later spec replaces the earlier one.
  for (const auto& spec : config.upstreams) {
    routing::UpstreamPtr upstream;
    if (previous != nullptr) {
      auto it = previous->upstreams.find(spec.id);
      if (it != previous->upstreams.end() && reusable(*it->second, spec)) upstream = it->second;
    }
    if (!upstream) upstream = upstream_from_spec(spec);
    snapshot->upstreams.insert_or_assign(spec.id, std::move(upstream));
  }

  std::set<std::string> group_ids;
  for (const auto& group : config.groups) group_ids.insert(*group.id);

  std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroupEntry>> groups;
  for (const auto& group : config.groups) {
    if (group.members.empty()) return core::unexpected(fmt::format("group '{}' has no valid members", *group.id));
    auto members = std::make_shared<routing::UpstreamList>();
    for (const auto& member : group.members) {
      auto it = snapshot->upstreams.find(member);
      if (it == snapshot->upstreams.end()) {
        return core::unexpected(fmt::format("group '{}' references unknown upstream '{}'", *group.id, member));
      }
      // Groups hold the same upstream object as the map, so an upstream that belongs to two groups
      // has one set of counters and one health state.
      members->push_back(it->second);
    }
    routing::UpstreamGroupId id(group.id);
    groups.emplace_back(id, routing::UpstreamGroupEntry{id, routing::new_scheduler(group.scheduler), std::move(members),
                                                        group.scheduler, group.fallback});
  }

  std::vector<routing::RouteRule> rules;
  rules.reserve(config.rules.size());
  // Rules keep their configured order. Only actions of the group kind name a group, so the kind is
  // tested before the group is read.
  for (const auto& rule : config.rules) {
    if (rule.action.kind() == routing::RouteAction::Kind::UpstreamGroup &&
        !group_ids.contains(rule.action.group().text())) {
      return core::unexpected(
          fmt::format("rule '{}' references unknown group '{}'", *rule.id, rule.action.group().text()));
    }
    rules.push_back(routing::RouteRule{rule.action, rule.matcher, rule.id});
  }

  snapshot->routing =
      std::make_shared<const routing::RoutingTable>(std::move(rules), config.default_action, std::move(groups));
  // A previous generation of 4 gives 5. The number is set on the new snapshot only, so a build
  // that failed above uses none up.
  snapshot->generation = previous != nullptr ? previous->generation + 1 : 0;
  snapshot->listeners = config.listeners;
  // Reads the listeners copied just above, which keeps both vectors the same length and in the
  // same order.
  snapshot->listener_tls = listener_tls_configs(snapshot->listeners, previous);
  snapshot->reverse_servers = config.reverse_servers;
  snapshot->reverse_clients = config.reverse_clients;
  snapshot->admin = config.admin;
  snapshot->handshake_timeout = config.timeouts.handshake;
  snapshot->connect_timeout = config.timeouts.connect;
  return SnapshotPtr(std::move(snapshot));
}

std::vector<routing::UpstreamPtr> RuntimeSnapshot::upstream_list() const {
  std::vector<routing::UpstreamPtr> list;
  list.reserve(upstreams.size());
  for (const auto& [id, upstream] : upstreams) list.push_back(upstream);
  return list;
}

}  // namespace oxbrow::runtime
