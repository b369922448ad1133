// The route entries become upstream groups and rules: one group per upstream with its own
// pattern, one shared group for the rest and a catch-all; block rules go in front of all.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vexo/regex_compat.hpp"
#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo::translate {
namespace {

struct RouteNames {
  std::string_view route_prefix;
  std::string_view shared_group;
  std::string_view transport;
};

constexpr RouteNames kTcp{"vexo-route-", "vexo-chain", "tcp"};
constexpr RouteNames kUdp{"vexo-udp-route-", "vexo-udp-chain", "udp"};

NativeMatchExpr transport_only(std::string_view transport) {
  NativeMatchExpr m;
  m.transport = std::string(transport);
  return m;
}

// A catch-all rule. While UDP is served it matches TCP only: written as `any` it would take
// the UDP traffic too, away from the UDP rules after it (and into groups that cannot carry it).
NativeRule catch_all(std::string id, bool udp_served) {
  NativeRule rule;
  rule.id = std::move(id);
  if (udp_served) {
    rule.match = transport_only("tcp");
  } else {
    rule.any = true;
  }
  return rule;
}

// The per-pattern groups and rules of the entries, in order; the identifiers of the entries
// without a pattern, for the shared group.
std::vector<std::string> add_pattern_routes(BuildState& s, const std::vector<RouteEntry>& entries,
                                            const RouteNames& names, std::vector<NativeRule>& rules) {
  std::vector<std::string> shared;
  for (const auto& e : entries) {
    if (!e.pattern) {
      shared.push_back(e.upstream_id);
      continue;
    }
    const std::string group = fmt::format("{}{}", names.route_prefix, e.index);
    s.out.document.upstream_groups.push_back({group, "first-available", {e.upstream_id}, "reject"});
    NativeRule rule;
    rule.id = fmt::format("{}-{}-pattern={}", group, e.source, *e.pattern);
    rule.upstream_group = group;
    rule.match = pattern_match_alternatives(*e.pattern, names.transport);
    rules.push_back(std::move(rule));
  }
  return shared;
}

void add_shared_group(BuildState& s, const RouteNames& names, std::vector<std::string> members) {
  s.out.document.upstream_groups.push_back(
      {std::string(names.shared_group), s.scheduler.value_or("first-available"), std::move(members), "reject"});
}

std::vector<NativeRule> tcp_rules(BuildState& s, bool udp_served) {
  std::vector<NativeRule> rules;
  if (s.tcp_routes.empty()) {
    if (!s.out.document.listeners.empty()) {
      NativeRule direct = catch_all("vexo-default", udp_served);
      direct.direct = true;
      rules.push_back(std::move(direct));
    }
    return rules;
  }
  auto shared = add_pattern_routes(s, s.tcp_routes, kTcp, rules);
  if (shared.empty()) {
    NativeRule fallback = catch_all("vexo-direct-fallback", udp_served);
    fallback.direct = true;
    rules.push_back(std::move(fallback));
    return rules;
  }
  add_shared_group(s, kTcp, std::move(shared));
  NativeRule to_chain = catch_all("vexo-default", udp_served);
  to_chain.upstream_group = std::string(kTcp.shared_group);
  rules.push_back(std::move(to_chain));
  return rules;
}

std::vector<NativeRule> udp_rules(BuildState& s) {
  std::vector<NativeRule> rules;
  if (s.udp_routes.empty()) return rules;
  auto shared = add_pattern_routes(s, s.udp_routes, kUdp, rules);
  if (shared.empty()) return rules;
  add_shared_group(s, kUdp, std::move(shared));
  NativeRule to_chain;
  to_chain.id = "vexo-udp-default";
  to_chain.upstream_group = std::string(kUdp.shared_group);
  to_chain.match = transport_only("udp");
  rules.push_back(std::move(to_chain));
  return rules;
}

bool serves_udp(const BuildState& s) {
  if (!s.udp_routes.empty()) return true;
  return std::ranges::any_of(s.out.document.listeners, [](const NativeListener& l) { return l.udp.has_value(); });
}

}  // namespace

void build_routes(BuildState& s) {
  auto& rules = s.out.document.rules;
  for (std::size_t n = 0; n < s.block_patterns.size(); ++n) {
    NativeRule block;
    block.id = fmt::format("vexo-block-{}-pattern={}", n, s.block_patterns[n]);
    block.host_regex = s.block_patterns[n];
    block.reject = "blocked";
    rules.push_back(std::move(block));
  }
  const bool udp_served = serves_udp(s);
  for (auto& rule : tcp_rules(s, udp_served)) rules.push_back(std::move(rule));
  for (auto& rule : udp_rules(s)) rules.push_back(std::move(rule));
}

}  // namespace oxbrow::vexo::translate
