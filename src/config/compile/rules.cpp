/*
 * Compiles routing rules into matchers paired with actions. A rule with a match expression is
 * compiled recursively, from composites down to leaves, while a rule without one goes through the
 * older single-key path. The action is then resolved against the set of known group ids, which has
 * to be built beforehand. A rules file takes a separate way: its patterns become host regex rules
 * appended to the caller's list, all sharing one action. The default action is compiled on its
 * own, from the routing table.
 */
#include <fmt/format.h>

#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"
#include "config/pipeline/validate.hpp"
#include "routing/regex.hpp"
#include "routing/rules_file.hpp"

namespace oxbrow::config {
namespace {

using detail::fail;
using routing::Matcher;
namespace match = routing::match;

// The error carries the bare field name the caller passes, such as host_regex, and quotes the
// pattern so that it can be found in the document.
CompileResult<routing::Regex> compile_regex(const std::string& pattern, std::string_view field) {
  auto re = routing::Regex::compile(pattern);
  if (!re) return fail(field, fmt::format("invalid regex '{}': {}", pattern, re.error()));
  return std::move(*re);
}

CompileResult<routing::IpNetwork> compile_network(const std::string& text, std::string_view field) {
  auto network = routing::IpNetwork::parse(text);
  if (!network) return fail(field, fmt::format("invalid CIDR '{}': {}", text, network.error()));
  return *network;
}

// The host is normalised once, here, so the matcher holds the normalised form and not the spelling
// used in the document.
Matcher host_exact(const std::string& host) {
  return Matcher(match::HostExact{routing::share_text(routing::normalize_host(host))});
}
Matcher host_suffix(const std::string& host) {
  return Matcher(match::HostSuffix{routing::share_text(routing::normalize_host(host))});
}

// The older single-key forms of a rule.
CompileResult<Matcher> compile_single_key_matcher(const RuleConfig& rule) {
  // The port regex is compiled first so that its error is reported whatever else is present.
  std::optional<routing::Regex> port_regex;
  if (rule.destination_port_regex) {
    auto re = compile_regex(*rule.destination_port_regex, "destination_port_regex");
    if (!re) return core::unexpected(std::move(re).error());
    port_regex = std::move(*re);
  }
  // A true "any" wins over the other keys, even over several that would be ambiguous together. A
  // false one is the same as leaving it out.
  if (rule.any.value_or(false)) return Matcher::always();
  // Each key present adds one. A rule with host_exact and destination_port counts 2 and is refused
  // as ambiguous; combining conditions takes a match expression. A count of 0 matches everything.
  const int given = int(rule.host_exact.has_value()) + int(rule.host_suffix.has_value()) +
                    int(rule.host_regex.has_value()) + int(rule.destination_port_regex.has_value()) +
                    int(rule.destination_port.has_value());
  if (given == 0) return Matcher::always();
  if (given > 1) return fail(rule.id, "ambiguous matcher");
  if (rule.host_exact) return host_exact(*rule.host_exact);
  if (rule.host_suffix) return host_suffix(*rule.host_suffix);
  if (rule.host_regex) {
    auto re = compile_regex(*rule.host_regex, "host_regex");
    if (!re) return core::unexpected(std::move(re).error());
    return Matcher(match::HostRegex{std::move(*re)});
  }
  if (port_regex) return Matcher(match::DestinationPortRegex{std::move(*port_regex)});
  // Exactly one key was given and the other four have been ruled out, so destination_port is set
  // and can be dereferenced.
  return Matcher(match::DestinationPort{routing::PortMatcher::single(*rule.destination_port)});
}

// The keys are tried in the order direct, upstream_group, reject, and the first one present
// decides. A written direct = false is an error and does not fall through to the next key.
CompileResult<routing::RouteAction> compile_action(const RuleConfig& rule, const GroupIdSet& groups) {
  if (rule.direct) {
    if (!*rule.direct) return fail(rule.id, "direct action must be true");
    return routing::RouteAction::direct();
  }
  if (rule.upstream_group) {
    // The id must be in the set passed in, so a misspelt group fails here with the rule's id
    // attached.
    if (!groups.contains(*rule.upstream_group)) return fail(rule.id, "unknown upstream group: " + *rule.upstream_group);
    return routing::RouteAction::upstream_group(routing::UpstreamGroupId(*rule.upstream_group));
  }
  if (rule.reject) {
    const auto reason = core::reject_reason_from_config(*rule.reject);
    if (!reason) return fail("reject", "unknown reject reason: " + *rule.reject);
    return routing::RouteAction::reject(*reason);
  }
  return fail(rule.id, "missing action");
}

// Depth is passed by value, so siblings share the same depth, while the counter is a reference and
// keeps growing across the whole tree. An empty list is refused, so a compiled all or any_of has
// at least one child.
CompileResult<std::vector<Matcher>> compile_children(const std::vector<MatchExprConfig>& list, std::string_view field,
                                                     std::size_t depth, std::size_t& counter) {
  if (list.empty()) return fail(field, "must not be empty");
  std::vector<Matcher> children;
  children.reserve(list.size());
  for (const auto& element : list) {
    auto child = compile_match_expr(element, depth + 1, counter);
    if (!child) return core::unexpected(std::move(child).error());
    children.push_back(std::move(*child));
  }
  return children;
}

}  // namespace

// An absent list gives an empty set. With it, every upstream_group action is refused, and a rules
// file sends its matches direct.
GroupIdSet group_id_set(const std::optional<std::vector<UpstreamGroupConfig>>& groups) {
  GroupIdSet ids;
  if (groups) {
    for (const auto& g : *groups) ids.insert(g.id);
  }
  return ids;
}

// Every call counts one node, composites included, so an all over two leaves uses three. The
// limits are tested before going deeper, which bounds both the recursion and the work a document
// can ask for. The caller starts with depth 0 and a counter of 0.
CompileResult<Matcher> compile_match_expr(const MatchExprConfig& expr, std::size_t depth, std::size_t& counter) {
  ++counter;
  if (counter > kMaxMatchNodes) return fail("match", fmt::format("expression exceeds maximum node count ({})", kMaxMatchNodes));
  // The root has depth 0, hence >= here but > for the count: a depth limit of 3 would allow depths
  // 0, 1 and 2, while a node limit of 3 allows the third node.
  if (depth >= kMaxMatchDepth) return fail("match", fmt::format("expression exceeds maximum depth ({})", kMaxMatchDepth));
  if (!expr.is_composite()) return compile_leaf_matcher(expr.leaf());
  const auto& c = expr.composite();
  if (c.all) {
    auto children = compile_children(*c.all, "match.all", depth, counter);
    if (!children) return core::unexpected(std::move(children).error());
    return Matcher::all(std::move(*children));
  }
  if (c.any_of) {
    auto children = compile_children(*c.any_of, "match.any_of", depth, counter);
    if (!children) return core::unexpected(std::move(children).error());
    return Matcher::any(std::move(*children));
  }
  if (c.not_) {
    // The first star opens the value tested above, the second reaches the nested expression behind
    // it. A not uses up one level and one node, just as a list element does.
    auto child = compile_match_expr(**c.not_, depth + 1, counter);
    if (!child) return core::unexpected(std::move(child).error());
    return Matcher::negate(std::move(*child));
  }
  return fail("match", "composite must have exactly one of: all, any_of, not");
}

// Each key given adds one part, and all parts must hold. Here host_suffix and destination_port
// together mean "both", whereas the single-key form refuses that pair.
CompileResult<Matcher> compile_leaf_matcher(const LeafMatcher& leaf) {
  std::vector<Matcher> parts;
  if (leaf.host_exact) parts.push_back(host_exact(*leaf.host_exact));
  if (leaf.host_suffix) parts.push_back(host_suffix(*leaf.host_suffix));
  if (leaf.host_regex) {
    auto re = compile_regex(*leaf.host_regex, "host_regex");
    if (!re) return core::unexpected(std::move(re).error());
    parts.emplace_back(match::HostRegex{std::move(*re)});
  }
  if (leaf.destination_port_regex) {
    auto re = compile_regex(*leaf.destination_port_regex, "destination_port_regex");
    if (!re) return core::unexpected(std::move(re).error());
    parts.emplace_back(match::DestinationPortRegex{std::move(*re)});
  }
  if (leaf.destination_port) parts.emplace_back(match::DestinationPort{routing::PortMatcher::single(*leaf.destination_port)});
  if (leaf.destination_port_range) {
    const auto& range = *leaf.destination_port_range;
    // The size must be checked before the two elements are indexed. Whatever PortMatcher::range
    // refuses about the bounds themselves is reported under the same field.
    if (range.size() != 2) return fail("destination_port_range", "must have exactly 2 elements [start, end]");
    auto ports = routing::PortMatcher::range(range[0], range[1]);
    if (!ports) return fail("destination_port_range", ports.error());
    parts.emplace_back(match::DestinationPort{std::move(*ports)});
  }
  if (leaf.destination_port_set) {
    // Refused up front, so a port set matcher is built from at least one port.
    if (leaf.destination_port_set->empty()) return fail("destination_port_set", "must not be empty");
    parts.emplace_back(match::DestinationPort{routing::PortMatcher::set(*leaf.destination_port_set)});
  }
  if (leaf.destination_cidr) {
    auto network = compile_network(*leaf.destination_cidr, "destination_cidr");
    if (!network) return core::unexpected(std::move(network).error());
    parts.emplace_back(match::DestinationCidr{*network});
  }
  if (leaf.source_cidr) {
    auto network = compile_network(*leaf.source_cidr, "source_cidr");
    if (!network) return core::unexpected(std::move(network).error());
    parts.emplace_back(match::SourceCidr{*network});
  }
  if (leaf.source_port) parts.emplace_back(match::SourcePort{routing::PortMatcher::single(*leaf.source_port)});
  if (leaf.listener) parts.emplace_back(match::Listener{routing::share_text(*leaf.listener)});
  if (leaf.protocol) {
    auto protocol = parse_inbound_protocol(*leaf.protocol);
    if (!protocol) return core::unexpected(std::move(protocol).error());
    parts.emplace_back(match::Protocol{*protocol});
  }
  if (leaf.identity) parts.emplace_back(match::Identity{routing::share_text(*leaf.identity)});
  if (leaf.transport) {
    const auto transport = routing::route_transport_from_text(*leaf.transport);
    if (!transport) return fail("transport", "unknown transport: " + *leaf.transport);
    parts.emplace_back(match::Transport{*transport});
  }
  if (leaf.reverse_listener) parts.emplace_back(match::ReverseListener{routing::share_text(*leaf.reverse_listener)});

  // No parts means no conditions, so the leaf matches everything. A single part is returned bare,
  // without an all around it, and two or more are joined.
  if (parts.empty()) return Matcher::always();
  if (parts.size() == 1) return std::move(parts.front());
  return Matcher::all(std::move(parts));
}

// A match expression takes precedence: when it is present, the single-key fields are not looked
// at. The matcher is compiled before the action, so if both are wrong the matcher's error is the
// one reported.
CompileResult<CompiledRule> compile_rule(const RuleConfig& rule, const GroupIdSet& groups) {
  std::optional<Matcher> matcher;
  if (rule.match) {
    // A fresh counter for each rule makes the node limit apply per rule, not to the whole
    // document.
    std::size_t counter = 0;
    auto m = compile_match_expr(*rule.match, 0, counter);
    if (!m) return core::unexpected(std::move(m).error());
    matcher = std::move(*m);
  } else {
    auto m = compile_single_key_matcher(rule);
    if (!m) return core::unexpected(std::move(m).error());
    matcher = std::move(*m);
  }
  auto action = compile_action(rule, groups);
  if (!action) return core::unexpected(std::move(action).error());
  return CompiledRule{routing::share_text(rule.id), std::move(*matcher), std::move(*action)};
}

// The file is read and all its patterns parsed before the first rule is appended, so a failure
// leaves the caller's list as it was.
CompileResult<void> compile_rules_file(const std::string& path, const GroupIdSet& groups, std::vector<CompiledRule>& rules,
                                       const CompileEnv& env) {
  // With at most one group left after this check, taking the first element of the set below is
  // unambiguous. It comes before the file is read.
  if (groups.size() > 1) {
    return fail("rules_file",
                "rules_file routes all rules to a single group; multiple groups are not supported with rules_file "
                "\xE2\x80\x94 use explicit [[rules]] instead");
  }
  auto text = read_limited_file(path, "rules");
  if (!text) return fail("rules_file", fmt::format("failed to read '{}': {}", path, text.error().to_string()));
  auto patterns = routing::parse_rules_file_patterns(*text);
  if (!patterns) {
    const std::string where = fmt::format("failed to parse '{}': invalid regex at line {}", path, patterns.error().line);
    return fail("rules_file", detail::file_detail(env, where, patterns.error().error));
  }
  // No groups means direct; a single group receives every rule of the file.
  const auto action = groups.empty() ? routing::RouteAction::direct()
                                     : routing::RouteAction::upstream_group(routing::UpstreamGroupId(*groups.begin()));
  for (std::size_t k = 0; k < patterns->size(); ++k) {
    // Ids count from 1, so the first pattern, at k = 0, becomes rules-file-1. The regex is moved
    // out of the parsed list, while the shared action is copied into each rule.
    rules.push_back(CompiledRule{routing::share_text(fmt::format("rules-file-{}", k + 1)),
                                 Matcher(match::HostRegex{std::move((*patterns)[k])}), action});
  }
  return {};
}

// A missing table or key means direct. "direct" and "reject" are reserved words here, so a group
// with either name cannot be chosen as the default; other text is taken as a group id as it
// stands.
CompileResult<routing::RouteAction> compile_default_action(const std::optional<RoutingConfig>& routing) {
  if (!routing || !routing->default_) return routing::RouteAction::direct();
  const std::string& text = *routing->default_;
  if (text == "direct") return routing::RouteAction::direct();
  if (text == "reject") return routing::RouteAction::reject(core::RejectReason::Blocked);
  return routing::RouteAction::upstream_group(routing::UpstreamGroupId(text));
}

}  // namespace oxbrow::config
