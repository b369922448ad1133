#include "runtime/snapshot.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::runtime {
namespace {

constexpr const char* kTarget = "oxbrow_runtime::snapshot";

bool reusable(const routing::Upstream& old, const config::UpstreamSpec& spec) {
  return old.chain && *old.chain == spec.chain && old.health_config == spec.health;
}

}  // namespace

routing::UpstreamPtr upstream_from_spec(const config::UpstreamSpec& spec) {
  std::optional<routing::ProbeTarget> probe;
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
      members->push_back(it->second);
    }
    routing::UpstreamGroupId id(group.id);
    groups.emplace_back(id, routing::UpstreamGroupEntry{id, routing::new_scheduler(group.scheduler), std::move(members),
                                                        group.scheduler, group.fallback});
  }

  std::vector<routing::RouteRule> rules;
  rules.reserve(config.rules.size());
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
  snapshot->generation = previous != nullptr ? previous->generation + 1 : 0;
  snapshot->listeners = config.listeners;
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
