#pragma once
// The routing table and the route decision: ordered rules, a default action and the upstream
// groups. A table never changes once built; the Router swaps whole tables on reload.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "routing/explain.hpp"
#include "routing/matcher.hpp"
#include "routing/scheduler.hpp"
#include "routing/upstream.hpp"

namespace oxbrow::routing {

class UpstreamGroupId {
 public:
  explicit UpstreamGroupId(std::string_view id) : id_(share_text(id)) {}
  explicit UpstreamGroupId(SharedText id) : id_(std::move(id)) {}

  const std::string& text() const noexcept { return *id_; }
  // The id unchanged.
  const std::string& to_string() const noexcept { return *id_; }
  // UpstreamGroupId("id") with the id quoted and escaped.
  std::string debug() const;
  bool operator==(const UpstreamGroupId& other) const noexcept { return *id_ == *other.id_; }

 private:
  SharedText id_;
};

struct UpstreamGroupIdHash {
  std::size_t operator()(const UpstreamGroupId& id) const noexcept { return std::hash<std::string>{}(id.text()); }
};

class RouteAction {
 public:
  enum class Kind : uint8_t { Direct, UpstreamGroup, Reject };

  static RouteAction direct() { return RouteAction(Kind::Direct, std::nullopt, {}); }
  static RouteAction upstream_group(UpstreamGroupId group) {
    return RouteAction(Kind::UpstreamGroup, std::move(group), {});
  }
  static RouteAction reject(core::RejectReason reason) { return RouteAction(Kind::Reject, std::nullopt, reason); }

  Kind kind() const noexcept { return kind_; }
  const UpstreamGroupId& group() const { return *group_; }
  core::RejectReason reason() const noexcept { return reason_; }
  // "Direct", "UpstreamGroup(UpstreamGroupId(\"a\"))", "Reject(Blocked)"; the pretty form
  // puts each payload on its own indented line followed by a comma.
  std::string debug(bool pretty = false) const;
  bool operator==(const RouteAction&) const = default;

 private:
  RouteAction(Kind kind, std::optional<UpstreamGroupId> group, core::RejectReason reason)
      : kind_(kind), group_(std::move(group)), reason_(reason) {}
  Kind kind_;
  std::optional<UpstreamGroupId> group_;
  core::RejectReason reason_{};
};

struct RouteRule {
  RouteAction action;
  Matcher matcher;
  SharedText id;
};

enum class GroupFallback : uint8_t { Reject = 0, Direct = 1, UseUnhealthy = 2 };
// "reject", "direct", "use-unhealthy".
std::string_view to_string(GroupFallback fallback) noexcept;
std::optional<GroupFallback> group_fallback_from_text(std::string_view text) noexcept;

using UpstreamList = std::vector<UpstreamPtr>;

struct UpstreamGroupEntry {
  UpstreamGroupId id;
  std::shared_ptr<Scheduler> scheduler;
  // In configuration order.
  std::shared_ptr<const UpstreamList> members;
  SchedulerKind kind = SchedulerKind::RoundRobin;
  GroupFallback fallback = GroupFallback::Reject;
};

// The result of the rule scan; rule is the matched rule's id or "default".
struct RouteDecision {
  RouteAction action;
  SharedText rule;
};

enum class SelectionMode : uint8_t { Normal, DirectFallback, UnhealthyFallback };
std::string_view debug_name(SelectionMode mode) noexcept;
// "None", "Some(Normal)", ...
std::string debug(std::optional<SelectionMode> mode);

struct RouteOutcome {
  struct Direct {
    SharedText rule;
    SelectionMode mode = SelectionMode::Normal;
    // Set only with DirectFallback.
    std::optional<UpstreamGroupId> fallback_group;
  };
  struct Upstream {
    SharedText rule;
    UpstreamGroupId group;
    std::string upstream_id;
    std::shared_ptr<const core::ProxyChain> chain;
    UpstreamLease lease;
    SelectionMode mode = SelectionMode::Normal;
  };
  struct RuleReject {
    core::RejectReason reason;
    SharedText rule;
  };
  // No member could be chosen and the group does not fall back to a direct connection.
  struct NoEligibleUpstream {
    UpstreamGroupId group;
  };
  // The decided group is not in the table.
  struct UnknownGroup {
    UpstreamGroupId group;
  };
  struct Rejected {
    std::variant<RuleReject, NoEligibleUpstream, UnknownGroup> reason;
  };

  std::variant<Direct, Upstream, Rejected> value;

  bool is_direct() const noexcept { return value.index() == 0; }
  bool is_upstream() const noexcept { return value.index() == 1; }
  bool is_rejected() const noexcept { return value.index() == 2; }
};

// The rule label of decisions made by the default action; one text for the whole process.
const SharedText& default_rule_label();

class RoutingTable {
 public:
  using GroupMap = std::unordered_map<UpstreamGroupId, std::shared_ptr<const UpstreamGroupEntry>, UpstreamGroupIdHash>;

  // A later group with an id seen before replaces the earlier one.
  RoutingTable(std::vector<RouteRule> rules, RouteAction default_action,
               std::vector<std::pair<UpstreamGroupId, UpstreamGroupEntry>> groups);

  // The first matching rule's action, or the default.
  RouteDecision decide(const RouteRequest& request) const;
  // Turns a decision into an outcome, choosing and counting an upstream for a group.
  RouteOutcome select(const RouteDecision& decision, const RouteRequest& request) const;
  // Decides as a connection would and describes it; changes no upstream counter.
  RouteExplanation explain(const RouteRequest& request, uint64_t generation) const;

  const std::vector<RouteRule>& rules() const noexcept { return rules_; }
  const RouteAction& default_action() const noexcept { return default_action_; }
  const GroupMap& groups() const noexcept { return groups_; }
  const UpstreamGroupEntry* find_group(const UpstreamGroupId& id) const;

 private:
  std::vector<RouteRule> rules_;
  RouteAction default_action_;
  GroupMap groups_;
};

class RouteResolver {
 public:
  virtual ~RouteResolver() = default;
  virtual RouteOutcome route(const RouteRequest& request) = 0;
};

class Router final : public RouteResolver {
 public:
  explicit Router(RoutingTable table);

  // Publishes a new table in one atomic swap; decisions under way finish on the old one.
  void replace_table(RoutingTable table);
  std::shared_ptr<const RoutingTable> load() const;
  RouteOutcome route(const RouteRequest& request) override;
  // RoutingTable::explain on the given table, typically load()'s.
  static RouteExplanation explain(const RoutingTable& table, const RouteRequest& request, uint64_t generation) {
    return table.explain(request, generation);
  }

 private:
  std::atomic<std::shared_ptr<const RoutingTable>> current_;
};

}  // namespace oxbrow::routing
