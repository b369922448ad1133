/*
 * Checks a parsed configuration document and collects its problems rather than stopping at the
 * first. validate_config runs the sections in a fixed order, listeners first and UDP routes last,
 * and each appends to the same vector, so the loaders show the problems in that order. Ids needed
 * across sections, such as those of upstreams and groups, are gathered again by the section that
 * looks them up. Chains, regular expressions and networks are parsed here just for checking; the
 * results are dropped, and compilation starts from the document again. Match expressions are
 * walked recursively under one depth bound.
 */
#include "config/pipeline/validate.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/pipeline/value_syntax.hpp"
#include "core/chain_rules.hpp"
#include "core/protocol.hpp"
#include "core/socket_address.hpp"
#include "core/target_addr.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "routing/matcher.hpp"
#include "routing/regex.hpp"
#include "uri/uri.hpp"

namespace oxbrow::config {
namespace {

using Problems = std::vector<ConfigLoadError>;

// "ssr" too, which compilation turns into a ShadowsocksR listener with its [listeners.ssr] table.
constexpr std::array<std::string_view, 14> kListenerProtocols = {
    "http", "socks4", "socks5", "shadowsocks", "ssr", "trojan", "h2", "h3", "quic", "ws", "wss", "websocket", "raw",
    "echo"};
// What a match leaf's `protocol` may name.
constexpr std::array<std::string_view, 14> kLeafProtocols = {
    "http", "httponly", "socks4", "socks5", "shadowsocks", "trojan", "h2", "h3", "quic", "ws", "wss", "websocket",
    "raw", "echo"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  for (auto n : names) {
    if (n == value) return true;
  }
  return false;
}

// Builds a problem of kind Invalid, whose display puts the field first: "listeners[0]" reads
// "configuration error at listeners[0]: " and then the message.
void add(Problems& p, std::string_view field, std::string_view message) {
  p.push_back(ConfigLoadError::invalid(field, message));
}

// "invalid duration: {text}" for text that does not parse; with `positive`, also refuses zero.
void check_duration(Problems& p, const std::optional<std::string>& text, const std::string& field, bool positive) {
  // An omitted duration is no problem: its default is applied later, by compilation.
  if (!text) return;
  auto d = parse_duration(*text);
  // A text that parses to zero passes when `positive` is false, as for the idle timeouts, and
  // fails for the handshake and connect timeouts and for the health interval and timeout.
  if (!d) {
    add(p, field, fmt::format("invalid duration: {}", *text));
  } else if (positive && d->is_zero()) {
    add(p, field, fmt::format("must be greater than 0, got: {}", *text));
  }
}

template <class T>
void check_positive(Problems& p, const std::optional<T>& value, const std::string& field) {
  if (value && *value == 0) add(p, field, "must be greater than 0");
}

// Compiles with the routing code's own engine and drops the result, so what passes here is what
// that engine accepts, not what some other regex dialect would.
bool is_regex(const std::string& pattern) { return routing::Regex::compile(pattern).has_value(); }
bool is_network(const std::string& text) { return routing::IpNetwork::parse(text).has_value(); }

// Raw and echo listeners take the stream as it comes: an auth table on one would be read as
// protection that no connection ever meets.
bool carries_no_credentials(const std::vector<std::string>& protocols) {
  // The empty test is needed because all_of is true for an empty list, which would add this
  // complaint to "protocols must not be empty". One other name makes the answer false: raw with
  // http may have an auth table, raw with echo may not.
  return !protocols.empty() && std::all_of(protocols.begin(), protocols.end(), [](const std::string& name) {
    return name == "raw" || name == "echo";
  });
}

// The start reads a listener's bind as a socket address and refuses any other text with its own
// message; its reading takes a sign before the port digits, so a signed port is refused here,
// whatever the host.
bool has_signed_port(std::string_view bind) {
  // The last colon is the one before the port, also in an IPv6 text: "[::1]:+80" has it at index
  // 5, followed by '+', so the port is signed. The size test keeps the next index in range when
  // the text ends in the colon; such a text is not called signed.
  const auto colon = bind.rfind(':');
  return colon != std::string_view::npos && colon + 1 < bind.size() && (bind[colon + 1] == '+' || bind[colon + 1] == '-');
}

// A method the protocol refuses would refuse every connection; it is refused here instead, with
// the protocol's own message.
void check_shadowsocks_method(std::string_view method, const std::string& field, Problems& p) {
  if (auto parsed = protocol::shadowsocks::parse_method(method); !parsed) add(p, field, parsed.error().to_string());
}

void check_shadowsocks_hop(const core::Hop& hop, const std::string& field, Problems& p) {
  const bool shadowsocks = std::find(hop.protocols.begin(), hop.protocols.end(), core::ProtocolKind::Shadowsocks) !=
                           hop.protocols.end();
  // A Shadowsocks hop carries its method name as the username of its credentials, so that is the
  // text handed to the method check. A hop of other protocols, or one without credentials, adds
  // nothing.
  if (shadowsocks && hop.credentials) check_shadowsocks_method(hop.credentials->username.expose(), field, p);
}

// Adds the problems of listener `i`. `names` belongs to the caller and lives across the whole
// list, which is how a repeated name is found: of three listeners named "a", the second and the
// third are reported.
void validate_listener(const ListenerConfig& l, std::size_t i, std::unordered_set<std::string>& names, Problems& p) {
  const std::string P = fmt::format("listeners[{}]", i);
  const std::string U = P + ".udp";
  if (!names.insert(l.name).second) add(p, P, fmt::format("duplicate listener name: {}", l.name));
  if (l.protocols.empty()) {
    add(p, P, "protocols must not be empty");
  } else {
    for (const auto& proto : l.protocols) {
      if (!is_listener_protocol_name(proto)) add(p, P, fmt::format("unknown protocol: {}", proto));
    }
  }
  // A listener with a `unix` table is left out of the port check, whatever its bind says.
  if (!l.unix && has_signed_port(l.bind)) add(p, P + ".bind", fmt::format("invalid bind address: {}", l.bind));
  if (l.auth) {
    const auto& a = *l.auth;
    if (a.type != "password") add(p, P, fmt::format("unknown auth type: {}", a.type));
    if (!a.username || a.username->empty()) add(p, P, "auth requires a non-empty username");
    // Only the presence of password_env counts; the environment is not read here. Giving both
    // sources is accepted.
    if (!a.password && !a.password_env) add(p, P, "auth requires at least one of password or password_env");
    if (a.password && a.password->empty()) add(p, P, "auth password must not be empty");
    if (carries_no_credentials(l.protocols)) {
      add(p, P, "auth is not supported on raw or echo listeners: they have no handshake to carry credentials");
    }
  }
  if (l.connection_limit && *l.connection_limit == 0) add(p, P, "connection_limit must be greater than 0");
  if (l.udp) {
    const auto& u = *l.udp;
    if (u.bind && !is_socket_address(*u.bind)) add(p, U + ".bind", fmt::format("invalid socket address: {}", *u.bind));
    if (u.advertise && !core::parse_ip(*u.advertise)) {
      add(p, U + ".advertise", fmt::format("invalid IP address: {}", *u.advertise));
    }
    check_duration(p, u.idle_timeout, U + ".idle_timeout", false);
    check_duration(p, u.target_idle_timeout, U + ".target_idle_timeout", false);
    check_positive(p, u.max_associations, U + ".max_associations");
    check_positive(p, u.max_targets_per_association, U + ".max_targets_per_association");
    // Both ends are allowed: 257 and 65535 pass, 256 and 65536 do not.
    if (u.max_datagram_size && (*u.max_datagram_size < 257 || *u.max_datagram_size > 65535)) {
      add(p, U + ".max_datagram_size", fmt::format("must be between 257 and 65535, got {}", *u.max_datagram_size));
    }
  }
  bool serves_trojan = false;
  for (const auto& proto : l.protocols) serves_trojan = serves_trojan || proto == "trojan";
  // The two tests are separate, so a trojan listener with neither table gets both problems.
  if (serves_trojan && !l.tls) add(p, P, "trojan protocol requires TLS configuration ([listeners.tls])");
  if (serves_trojan && !l.trojan) add(p, P, "trojan protocol requires [listeners.trojan] section with password");
  if (l.trojan) {
    if (l.trojan->password.empty()) add(p, P + ".trojan.password", "trojan password must not be empty");
    if (l.trojan->fallback && !core::TargetAddr::parse(*l.trojan->fallback)) {
      add(p, P + ".trojan.fallback",
          fmt::format("invalid fallback address format: '{}' (expected host:port)", *l.trojan->fallback));
    }
  }
  if (l.shadowsocks) {
    check_shadowsocks_method(l.shadowsocks->method, P + ".shadowsocks.method", p);
    // A Shadowsocks password is the only secret that gates such a listener.
    if (l.shadowsocks->password.empty()) add(p, P + ".shadowsocks.password", "shadowsocks password must not be empty");
  }
}

void validate_upstream(const UpstreamConfig& u, std::size_t i, std::unordered_set<std::string>& ids, Problems& p) {
  const std::string P = fmt::format("upstreams[{}]", i);
  if (!ids.insert(u.id).second) add(p, P, fmt::format("duplicate upstream ID: {}", u.id));
  // There are hops to check only when the URI parsed. One chain may then give several problems,
  // one for each Shadowsocks hop whose method is refused.
  if (auto chain = uri::parse_chain(u.uri); !chain) {
    add(p, P, invalid_upstream_uri(chain.error()));
  } else {
    for (const auto& hop : chain->hops) check_shadowsocks_hop(hop, P, p);
  }
  if (u.health) {
    const auto& h = *u.health;
    const std::string H = P + ".health";
    if (h.mode && *h.mode != "tcp_connect") {
      add(p, H + ".mode", fmt::format("unknown health mode '{}', must be one of: tcp_connect", *h.mode));
    }
    check_duration(p, h.interval, H + ".interval", true);
    check_duration(p, h.timeout, H + ".timeout", true);
    check_positive(p, h.failures_to_unhealthy, H + ".failures_to_unhealthy");
    check_positive(p, h.successes_to_healthy, H + ".successes_to_healthy");
    static constexpr std::array<std::string_view, 4> kStates = {"unknown", "healthy", "unhealthy", "disabled"};
    if (h.initial_state && !one_of(kStates, *h.initial_state)) {
      add(p, H + ".initial_state",
          fmt::format("unknown state '{}', must be one of: unknown, healthy, unhealthy, disabled", *h.initial_state));
    }
  }
  if (u.h2) {
    const auto& h = *u.h2;
    const std::string H = P + ".h2";
    check_positive(p, h.max_concurrent_streams, H + ".max_concurrent_streams");
    check_positive(p, h.pool_size, H + ".pool_size");
    check_duration(p, h.idle_timeout, H + ".idle_timeout", false);
    check_duration(p, h.keepalive_interval, H + ".keepalive_interval", false);
    check_duration(p, h.keepalive_timeout, H + ".keepalive_timeout", false);
    check_positive(p, h.stream_receive_window, H + ".stream_receive_window");
    check_positive(p, h.connection_receive_window, H + ".connection_receive_window");
    check_positive(p, h.max_frame_size, H + ".max_frame_size");
    check_positive(p, h.max_header_list_size, H + ".max_header_list_size");
  }
}

void validate_groups(const ConfigFile& c, Problems& p) {
  if (!c.upstream_groups) return;
  // Filled from the ids alone, so an upstream whose URI failed to parse still counts as known and
  // its group gets no second complaint.
  std::unordered_set<std::string> upstream_ids;
  if (c.upstreams) {
    for (const auto& u : *c.upstreams) upstream_ids.insert(u.id);
  }
  static constexpr std::array<std::string_view, 4> kSchedulers = {"round-robin", "first-available", "random",
                                                                   "least-connections"};
  static constexpr std::array<std::string_view, 3> kFallbacks = {"reject", "direct", "use-unhealthy"};
  std::unordered_set<std::string> group_ids;
  for (std::size_t i = 0; i < c.upstream_groups->size(); ++i) {
    const auto& g = (*c.upstream_groups)[i];
    const std::string G = fmt::format("upstream_groups[{}]", i);
    if (!group_ids.insert(g.id).second) add(p, G, fmt::format("duplicate group ID: {}", g.id));
    if (g.scheduler && !one_of(kSchedulers, *g.scheduler)) add(p, G, fmt::format("unknown scheduler: {}", *g.scheduler));
    if (g.fallback && !one_of(kFallbacks, *g.fallback)) add(p, G, fmt::format("unknown fallback: {}", *g.fallback));
    if (g.members.empty()) add(p, G, "upstream group must have at least one member");
    // New for each group, so one upstream may belong to several groups but only once to each.
    std::unordered_set<std::string> seen;
    for (std::size_t j = 0; j < g.members.size(); ++j) {
      const auto& m = g.members[j];
      if (!seen.insert(m).second) add(p, G, fmt::format("duplicate member '{}' at index {}", m, j));
      // Independent of the duplicate test: with only upstream "a" defined, members "a", "x", "x"
      // give three problems, unknown at index 1, then duplicate and unknown at index 2.
      if (!upstream_ids.contains(m)) add(p, G, fmt::format("member {} references unknown upstream: {}", j, m));
    }
  }
}

// `Q` is the path of the leaf, to which each problem adds its key. The tests do not depend on one
// another, so one leaf can add several problems.
void validate_leaf(const LeafMatcher& leaf, const std::string& Q, Problems& p) {
  if (leaf.host_regex && !is_regex(*leaf.host_regex)) {
    add(p, Q + ".host_regex", fmt::format("invalid regex: {}", *leaf.host_regex));
  }
  if (leaf.destination_port_regex && !is_regex(*leaf.destination_port_regex)) {
    add(p, Q + ".destination_port_regex", fmt::format("invalid regex: {}", *leaf.destination_port_regex));
  }
  if (leaf.destination_cidr && !is_network(*leaf.destination_cidr)) {
    add(p, Q + ".destination_cidr", fmt::format("invalid CIDR: {}", *leaf.destination_cidr));
  }
  if (leaf.source_cidr && !is_network(*leaf.source_cidr)) {
    add(p, Q + ".source_cidr", fmt::format("invalid CIDR: {}", *leaf.source_cidr));
  }
  if (leaf.destination_port_range) {
    const auto& r = *leaf.destination_port_range;
    // The size is tested first because the next branch indexes both elements. A range may have
    // equal ends: [443, 443] passes, while [443, 80] gives "start (443) must be <= end (80)".
    if (r.size() != 2) {
      add(p, Q + ".destination_port_range", "must have exactly 2 elements [start, end]");
    } else if (r[1] < r[0]) {
      add(p, Q + ".destination_port_range", fmt::format("start ({}) must be <= end ({})", r[0], r[1]));
    }
  }
  if (leaf.destination_port_set && leaf.destination_port_set->empty()) {
    add(p, Q + ".destination_port_set", "must not be empty");
  }
  if (leaf.protocol && !one_of(kLeafProtocols, *leaf.protocol)) {
    add(p, Q + ".protocol", fmt::format("unknown protocol: {}", *leaf.protocol));
  }
}

void validate_rules(const ConfigFile& c, Problems& p) {
  if (!c.rules) return;
  std::unordered_set<std::string> group_ids;
  if (c.upstream_groups) {
    for (const auto& g : *c.upstream_groups) group_ids.insert(g.id);
  }
  for (std::size_t i = 0; i < c.rules->size(); ++i) {
    const auto& r = (*c.rules)[i];
    const std::string P = fmt::format("rules[{}]", i);
    // Counts the matcher fields written directly on the rule. `any` counts only when true, so `any
    // = false` beside host_exact gives 1, while host_exact beside host_suffix gives 2 and is
    // refused.
    const int legacy = (r.host_exact ? 1 : 0) + (r.host_suffix ? 1 : 0) + (r.host_regex ? 1 : 0) +
                       (r.destination_port_regex ? 1 : 0) + (r.destination_port ? 1 : 0) +
                       (r.any && *r.any ? 1 : 0);
    if (!r.match) {
      if (legacy > 1) add(p, P, "rule must have exactly one matcher field");
      if (r.host_regex && !is_regex(*r.host_regex)) add(p, P, fmt::format("invalid host regex: {}", *r.host_regex));
      if (r.destination_port_regex && !is_regex(*r.destination_port_regex)) {
        add(p, P, fmt::format("invalid destination port regex: {}", *r.destination_port_regex));
      }
    } else {
      // With a `match` even one direct field is too many, and the direct regexes are not compiled
      // at all in this branch.
      if (legacy > 0) add(p, P, "rule must not combine match with legacy matcher fields");
      validate_match_expr(*r.match, P, p, 0);
    }
    // A rule with no action counts 0 and one with both upstream_group and reject counts 2; both
    // fail the same test.
    const int actions = (r.upstream_group ? 1 : 0) + (r.reject ? 1 : 0) + (r.direct ? 1 : 0);
    if (actions != 1) add(p, P, "rule must have exactly one action field");
    if (r.upstream_group && !group_ids.contains(*r.upstream_group)) {
      add(p, P, fmt::format("action references unknown upstream group: {}", *r.upstream_group));
    }
    if (r.reject && !core::reject_reason_from_config(*r.reject)) {
      add(p, P, fmt::format("unknown reject reason: {}", *r.reject));
    }
  }
}

void validate_timeouts_and_process(const ConfigFile& c, Problems& p) {
  if (c.timeouts) {
    check_duration(p, c.timeouts->handshake, "timeouts.handshake", true);
    check_duration(p, c.timeouts->connect, "timeouts.connect", true);
  }
  if (c.process) {
    static constexpr std::array<std::string_view, 5> kLevels = {"trace", "debug", "info", "warn", "error"};
    if (c.process->log_level && !one_of(kLevels, *c.process->log_level)) {
      add(p, "process.log_level", fmt::format("unknown log level: {}", *c.process->log_level));
    }
    check_duration(p, c.process->shutdown_grace, "process.shutdown_grace", false);
  }
}

void validate_admin(const ConfigFile& c, Problems& p) {
  if (!c.admin) return;
  const auto& a = *c.admin;
  if (a.bind && !is_socket_address(*a.bind)) add(p, "admin.bind", fmt::format("invalid bind address: {}", *a.bind));
  // An omitted `enabled` counts as on, and an omitted bind needs no test since AdminSettings
  // defaults to 127.0.0.1. A disabled admin server may name a public address without auth;
  // security_review still warns about it.
  if (a.bind && (!a.enabled || *a.enabled) && !a.auth && !is_loopback_bind(*a.bind)) {
    add(p, "admin.auth", "non-loopback admin binds require authentication");
  }
  if (a.auth) {
    const auto& auth = *a.auth;
    if (auth.bearer_token && auth.bearer_token->empty()) add(p, "admin.auth.bearer_token", "bearer token must not be empty");
    if (auth.bearer_token && auth.bearer_token_env) {
      add(p, "admin.auth", "configure either bearer_token or bearer_token_env, not both");
    }
    if (auth.basic_auth) {
      const auto& b = *auth.basic_auth;
      if (b.user.empty()) add(p, "admin.auth.basic_auth.user", "basic auth username must not be empty");
      if (b.password && b.password->empty()) add(p, "admin.auth.basic_auth.password", "basic auth password must not be empty");
      if (b.password && b.password_env) add(p, "admin.auth.basic_auth", "configure either password or password_env, not both");
    }
    if (auth.bearer_token && auth.basic_auth) add(p, "admin.auth", "configure either bearer_token or basic_auth, not both");
  }
  if (a.pac && a.pac->path && (a.pac->path->empty() || a.pac->path->front() != '/')) {
    add(p, "admin.pac.path", fmt::format("PAC path must start with '/': {}", *a.pac->path));
  }
  if (a.static_content) {
    // These paths are refused outright; "/-/udp" and "/-/reverse" are not in the list and only
    // draw a warning from review_static_routes.
    static constexpr std::array<std::string_view, 9> kReserved = {
        "/-/health", "/-/status", "/-/ready", "/-/routes", "/-/config", "/-/upstreams", "/-/route-explain", "/metrics", "/pac"};
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < a.static_content->size(); ++i) {
      const auto& s = (*a.static_content)[i];
      const std::string S = fmt::format("admin.static_content[{}]", i);
      if (s.path.empty() || s.path.front() != '/') add(p, S, fmt::format("static path must start with '/': {}", s.path));
      if (!paths.insert(s.path).second) add(p, S, fmt::format("duplicate static path: {}", s.path));
      if (one_of(kReserved, s.path)) add(p, S, fmt::format("static path collides with reserved admin endpoint: {}", s.path));
      if (s.body && s.body->empty()) add(p, S, "static body must be non-empty if provided");
    }
  }
}

void validate_routing_default(const ConfigFile& c, Problems& p) {
  // Without a written default nothing is checked, and CompiledConfig starts out with the direct
  // action.
  if (!c.routing || !c.routing->default_) return;
  const auto& d = *c.routing->default_;
  // The two actions are recognised before group ids are looked at, so these words never refer to a
  // group here.
  if (d == "direct" || d == "reject") return;
  if (c.upstream_groups) {
    for (const auto& g : *c.upstream_groups) {
      if (g.id == d) return;
    }
  }
  add(p, "routing.default", fmt::format("unknown upstream group or action: {}", d));
}

}  // namespace

bool is_listener_protocol_name(std::string_view name) noexcept { return one_of(kListenerProtocols, name); }

bool is_socket_address(std::string_view text) { return core::parse_socket_address(text).has_value(); }

// Recurses through an expression and hands each leaf to validate_leaf. `path` grows on the way, so
// a leaf that is the second part of an `all` in the first rule reports under
// "rules[0].match.all[1]" plus its own key.
void validate_match_expr(const MatchExprConfig& expr, const std::string& path, Problems& problems, std::size_t depth) {
  // The outermost expression has depth 0, so depths up to kMaxMatchDepth - 1 are checked. Stopping
  // here bounds the recursion and reports a branch once instead of for every level below it.
  if (depth >= kMaxMatchDepth) {
    add(problems, path, fmt::format("expression exceeds maximum depth ({})", kMaxMatchDepth));
    return;
  }
  if (!expr.is_composite()) {
    validate_leaf(expr.leaf(), path, problems);
    return;
  }
  const auto& c = expr.composite();
  if (!c.all && !c.any_of && !c.not_) {
    add(problems, path + ".match", "composite must have exactly one of: all, any_of, not");
    return;
  }
  if (c.all) {
    if (c.all->empty()) add(problems, path + ".match.all", "must not be empty");
    for (std::size_t j = 0; j < c.all->size(); ++j) {
      validate_match_expr((*c.all)[j], fmt::format("{}.match.all[{}]", path, j), problems, depth + 1);
    }
  }
  if (c.any_of) {
    if (c.any_of->empty()) add(problems, path + ".match.any_of", "must not be empty");
    for (std::size_t j = 0; j < c.any_of->size(); ++j) {
      validate_match_expr((*c.any_of)[j], fmt::format("{}.match.any_of[{}]", path, j), problems, depth + 1);
    }
  }
  if (c.not_) validate_match_expr(**c.not_, path + ".match.not", problems, depth + 1);
}

// Answers from the `transport` of the leaves alone; hosts, ports and networks play no part.
bool expr_could_match_udp(const MatchExprConfig& expr, std::size_t depth) {
  // The same bound as in validate_match_expr, which reports the expression as too deep; here the
  // walk just answers yes.
  if (depth >= kMaxMatchDepth) return true;
  if (!expr.is_composite()) {
    const auto& t = expr.leaf().transport;
    return !t || *t == "udp";
  }
  const auto& c = expr.composite();
  if (c.all) {
    // One part that rules UDP out decides: a leaf with just a host_regex answers true, a "tcp"
    // leaf beside it answers false, so the whole is false.
    for (const auto& e : *c.all) {
      if (!expr_could_match_udp(e, depth + 1)) return false;
    }
    return true;
  }
  if (c.any_of) {
    // Here one part that admits UDP is enough, so the same two leaves under any_of answer true. An
    // empty list answers false.
    for (const auto& e : *c.any_of) {
      if (expr_could_match_udp(e, depth + 1)) return true;
    }
    return false;
  }
  if (c.not_) return expr_could_match_udp(**c.not_, depth + 1);
  return true;
}

// Finds routes that could send UDP traffic to a group in which no upstream chain supports UDP
// association. It collects the chains by upstream id, then a flag for each group, and then, if a
// listener has UDP on, tests the rules and the default route against those flags.
void validate_udp_routes(const ConfigFile& c, Problems& p) {
  if (!c.upstreams || !c.upstream_groups) return;
  std::unordered_map<std::string, core::ProxyChain> chains;
  for (const auto& u : *c.upstreams) {
    // A URI that does not parse is skipped, as validate_upstream has reported it; its upstream
    // then counts as unable to carry UDP.
    if (auto chain = uri::parse_chain(u.uri)) chains.insert_or_assign(u.id, std::move(*chain));
  }
  std::unordered_map<std::string, bool> capable;
  for (const auto& g : *c.upstream_groups) {
    bool flag = false;
    for (const auto& m : g.members) {
      auto it = chains.find(m);
      if (it == chains.end()) continue;
      if (core::classify_udp_chain(it->second.hops).udp_associate.is_supported()) {
        flag = true;
        break;
      }
    }
    capable.insert_or_assign(g.id, flag);
  }
  bool udp_listeners = false;
  if (c.listeners) {
    for (const auto& l : *c.listeners) {
      // A `udp` table counts as on unless it says `enabled = false`, and udp_enabled counts only
      // when true. Either is enough.
      if ((l.udp_enabled && *l.udp_enabled) || (l.udp && (!l.udp->enabled || *l.udp->enabled))) udp_listeners = true;
    }
  }
  if (!udp_listeners) return;
  // An id missing from the map counts as not capable.
  const auto is_capable = [&](const std::string& group) {
    auto it = capable.find(group);
    return it != capable.end() && it->second;
  };
  if (c.rules) {
    for (const auto& r : *c.rules) {
      if (!r.upstream_group) continue;
      // A rule without `match` uses the direct matcher fields, none of which names a transport, so
      // it could match UDP.
      const bool could_match = !r.match || expr_could_match_udp(*r.match, 0);
      if (could_match && !is_capable(*r.upstream_group)) {
        add(p, fmt::format("rules[{}].upstream_group", r.id),
            fmt::format("upstream group '{}' contains no UDP-capable upstreams but is referenced by a rule that could "
                        "match UDP traffic",
                        *r.upstream_group));
      }
    }
  }
  if (c.routing && c.routing->default_) {
    const auto& d = *c.routing->default_;
    if (d != "direct" && d != "reject" && !is_capable(d)) {
      add(p, "routing.default",
          fmt::format("upstream group '{}' contains no UDP-capable upstreams but is the default route while UDP "
                      "listeners exist",
                      d));
    }
  }
}

std::vector<ConfigLoadError> validate_config(const ConfigFile& c) {
  Problems p;
  // The loaders return on such a version before validation, so this entry matters to code that
  // calls validate_config by itself.
  if (c.version && *c.version != 1) p.push_back(ConfigLoadError::unsupported_version(*c.version));
  if (c.listeners) {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < c.listeners->size(); ++i) validate_listener((*c.listeners)[i], i, names, p);
  }
  if (c.upstreams) {
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < c.upstreams->size(); ++i) validate_upstream((*c.upstreams)[i], i, ids, p);
  }
  validate_groups(c, p);
  validate_rules(c, p);
  validate_timeouts_and_process(c, p);
  validate_admin(c, p);
  validate_routing_default(c, p);
  validate_udp_routes(c, p);
  return p;
}

}  // namespace oxbrow::config
