/*
 * Reports how the table would route a request by running decide and copying its outcome into a
 * plain result. The group, scheduler and upstream fields are filled only when the action names an
 * upstream group that the table can find. The scheduler is asked through peek.
 */
#include <fmt/format.h>

#include "routing/table.hpp"

namespace oxbrow::routing {
namespace {

std::string action_text(const RouteAction& action) {
  switch (action.kind()) {
    case RouteAction::Kind::Direct:
      return "direct";
    case RouteAction::Kind::UpstreamGroup:
      return fmt::format("upstream group {}", action.group().text());
    case RouteAction::Kind::Reject:
      return fmt::format("reject({})", core::to_string(action.reason()));
  }
  // Reached only for a value outside the three kinds above.
  return {};
}

// The member the group would pick now, without counting it.
UpstreamPtr would_pick(const UpstreamGroupEntry& group, const RouteRequest& request) {
  std::vector<UpstreamPtr> eligible, enabled;
  for (const auto& m : *group.members) {
    if (m->is_eligible()) eligible.push_back(m);
    if (m->is_enabled()) enabled.push_back(m);
  }
  if (!eligible.empty()) return group.scheduler->peek(group, eligible, request);
  // With no eligible member, an enabled one is considered only under UseUnhealthy; otherwise
  // nothing is selected.
  if (group.fallback != GroupFallback::UseUnhealthy || enabled.empty()) return nullptr;
  auto picked = group.scheduler->peek(group, enabled, request);
  // If the scheduler declines, the first enabled member in group order stands in.
  return picked ? picked : enabled.front();
}

}  // namespace

RouteExplanation RoutingTable::explain(const RouteRequest& request, uint64_t generation) const {
  const RouteDecision decision = decide(request);
  RouteExplanation out;
  out.target = request.target.to_string();
  out.listener = std::string(request.listener);
  out.protocol = std::string(core::to_string(request.protocol));
  out.transport = std::string(to_string(request.transport));
  out.matched_rule = *decision.rule;
  out.action = action_text(decision.action);
  out.generation = generation;
  // Direct and reject decisions end here, leaving the group fields unset.
  if (decision.action.kind() != RouteAction::Kind::UpstreamGroup) return out;

  out.upstream_group = decision.action.group().text();
  const UpstreamGroupEntry* group = find_group(decision.action.group());
  if (!group) return out;
  out.scheduler = std::string(to_string(group->kind));
  // Each value is read separately, so under load one row may mix slightly different moments.
  for (const auto& m : *group->members) {
    out.eligible_upstreams.push_back(
        UpstreamExplanation{m->id, m->health_state(), m->is_eligible(), m->active.load(), m->in_flight.load()});
  }
  // Eligibility is read again here, so the selection can differ from the rows above if health
  // changes in between.
  if (const auto picked = would_pick(*group, request)) {
    out.selected_upstream = picked->id;
    if (picked->chain) out.chain = picked->chain->to_string();
  }
  return out;
}

}  // namespace oxbrow::routing
