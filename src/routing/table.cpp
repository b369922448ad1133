/*
 * Turns a request into a route in two steps: an ordered rule scan yields a decision, then the
 * decision becomes a direct connection, a leased upstream or a rejection. For a group, the
 * eligible members go to its scheduler first, and the group's fallback matters only when there are
 * none. The Router keeps the current table behind an atomic shared pointer, and a request loads it
 * once so that both steps see the same table.
 */
#include "routing/table.hpp"

#include <array>

#include <fmt/format.h>

#include "routing/enum_text.hpp"

namespace oxbrow::routing {
namespace {

// Indexed by the enum's numeric value, so the order must follow GroupFallback. The one array
// serves both directions, value to text and text to value.
constexpr std::array<std::string_view, 3> kFallbackTexts = {"reject", "direct", "use-unhealthy"};
// Must stay in SelectionMode's order, since debug_name indexes it by value.
constexpr std::array<std::string_view, 3> kModeNames = {"Normal", "DirectFallback", "UnhealthyFallback"};

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Name(payload), or the multi-line form with the payload indented and followed by a comma.
std::string debug_tuple(std::string_view name, const std::string& payload, bool pretty) {
  if (!pretty) return fmt::format("{}({})", name, payload);
  std::string indented = "    ";
  for (const char c : payload) {
    indented += c;
    // Indenting after each newline lets forms nest: the inner tuple moves right as a block, so the
    // quoted id ends up eight spaces in, inside UpstreamGroupId at four.
    if (c == '\n') indented += "    ";
  }
  return fmt::format("{}(\n{},\n)", name, indented);
}

// Reads each member once and keeps configuration order. The result is a snapshot: a member's
// health may change before the scheduler looks at it.
std::vector<UpstreamPtr> members_where(const UpstreamList& members, bool (Upstream::*test)() const) {
  std::vector<UpstreamPtr> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    if (((*m).*test)()) out.push_back(m);
  }
  return out;
}

RouteOutcome upstream_outcome(const RouteDecision& decision, const UpstreamGroupEntry& group, UpstreamPtr chosen,
                              SelectionMode mode) {
  // The id and chain are copied while chosen still points to the upstream, because the lease takes
  // the pointer over. chosen must not be null: it is dereferenced here, and the lease raises
  // in_flight through it.
  std::string id = chosen->id;
  auto chain = chosen->chain;
  return RouteOutcome{RouteOutcome::Upstream{decision.rule, group.id, std::move(id), std::move(chain),
                                             UpstreamLease(std::move(chosen)), mode}};
}

RouteOutcome no_eligible(const UpstreamGroupEntry& group) {
  return RouteOutcome{RouteOutcome::Rejected{RouteOutcome::NoEligibleUpstream{group.id}}};
}

}  // namespace

std::string UpstreamGroupId::debug() const { return debug_tuple("UpstreamGroupId", debug_quote(*id_), false); }

std::string RouteAction::debug(bool pretty) const {
  switch (kind_) {
    case Kind::Direct:
      return "Direct";
    case Kind::UpstreamGroup:
      return debug_tuple("UpstreamGroup", debug_tuple("UpstreamGroupId", debug_quote(group_->text()), pretty), pretty);
    case Kind::Reject:
      return debug_tuple("Reject", std::string(core::debug_name(reason_)), pretty);
  }
  return {};
}

std::string_view to_string(GroupFallback fallback) noexcept {
  return kFallbackTexts[static_cast<std::size_t>(fallback)];
}

std::optional<GroupFallback> group_fallback_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<GroupFallback>(kFallbackTexts, text);
}

std::string_view debug_name(SelectionMode mode) noexcept { return kModeNames[static_cast<std::size_t>(mode)]; }

std::string debug(std::optional<SelectionMode> mode) {
  return mode ? fmt::format("Some({})", debug_name(*mode)) : std::string("None");
}

const SharedText& default_rule_label() {
  static const SharedText label = share_text("default");
  return label;
}

RoutingTable::RoutingTable(std::vector<RouteRule> rules, RouteAction default_action,
                           std::vector<std::pair<UpstreamGroupId, UpstreamGroupEntry>> groups)
    : rules_(std::move(rules)), default_action_(std::move(default_action)) {
  // groups was passed by value, so ids and entries can be moved out. Each entry is stored as a
  // shared pointer to const.
  for (auto& [id, entry] : groups) {
    groups_.insert_or_assign(std::move(id), std::make_shared<const UpstreamGroupEntry>(std::move(entry)));
  }
}

const UpstreamGroupEntry* RoutingTable::find_group(const UpstreamGroupId& id) const {
  const auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : it->second.get();
}

RouteDecision RoutingTable::decide(const RouteRequest& request) const {
  // Order decides: if rules 2 and 5 both match, rule 2 wins and rule 5 is not tested. The decision
  // holds its own action and label, but no upstream is counted yet.
  for (const auto& rule : rules_) {
    if (rule.matcher.matches(request)) return RouteDecision{rule.action, rule.id};
  }
  return RouteDecision{default_action_, default_rule_label()};
}

RouteOutcome RoutingTable::select(const RouteDecision& decision, const RouteRequest& request) const {
  switch (decision.action.kind()) {
    case RouteAction::Kind::Direct:
      return RouteOutcome{RouteOutcome::Direct{decision.rule, SelectionMode::Normal, std::nullopt}};
    case RouteAction::Kind::Reject:
      return RouteOutcome{RouteOutcome::Rejected{RouteOutcome::RuleReject{decision.action.reason(), decision.rule}}};
    case RouteAction::Kind::UpstreamGroup:
      break;
  }
  // A raw pointer into this table, valid only while the table lives; route keeps it alive with its
  // shared pointer. The id may be absent, since the constructor does not check rules against
  // groups.
  const UpstreamGroupEntry* group = find_group(decision.action.group());
  if (!group) return RouteOutcome{RouteOutcome::Rejected{RouteOutcome::UnknownGroup{decision.action.group()}}};

  const auto eligible = members_where(*group->members, &Upstream::is_eligible);
  if (!eligible.empty()) {
    // Health may change between the two reads; then the group rejects without falling back.
    auto chosen = group->scheduler->select(*group, eligible, request);
    if (!chosen) return no_eligible(*group);
    return upstream_outcome(decision, *group, std::move(chosen), SelectionMode::Normal);
  }
  switch (group->fallback) {
    case GroupFallback::Reject:
      return no_eligible(*group);
    case GroupFallback::Direct:
      return RouteOutcome{RouteOutcome::Direct{decision.rule, SelectionMode::DirectFallback, group->id}};
    case GroupFallback::UseUnhealthy:
      break;
  }
  // Health is ignored from here on, but a disabled member still stays out. With A enabled but
  // Unhealthy and B disabled, only A is offered, and the outcome is marked UnhealthyFallback.
  const auto enabled = members_where(*group->members, &Upstream::is_enabled);
  if (enabled.empty()) return no_eligible(*group);
  auto chosen = group->scheduler->select_any(*group, enabled, request);
  // If the scheduler names none, the first enabled member in configuration order is taken. The
  // list is known to be non-empty here, so front is valid.
  if (!chosen) chosen = enabled.front();
  return upstream_outcome(decision, *group, std::move(chosen), SelectionMode::UnhealthyFallback);
}

Router::Router(RoutingTable table) : current_(std::make_shared<const RoutingTable>(std::move(table))) {}

void Router::replace_table(RoutingTable table) {
  current_.store(std::make_shared<const RoutingTable>(std::move(table)));
}

std::shared_ptr<const RoutingTable> Router::load() const { return current_.load(); }

RouteOutcome Router::route(const RouteRequest& request) {
  // The local shared pointer keeps this table alive if replace_table runs meanwhile. Loading again
  // between the two steps could look up a group from the old rules in the new table.
  const auto table = load();
  return table->select(table->decide(request), request);
}

}  // namespace oxbrow::routing
