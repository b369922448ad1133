/*
 * Produces two forms of one translation: a NativeDocument that is serialized to TOML, and a
 * config::ConfigFile for direct use. Both start from the same Intermediates and share has_admin
 * and pac_proxy, so they agree on when an admin part exists and which proxy address it names. The
 * TOML path copies the document whole, while the record path goes field by field through the
 * converters below. A field added to a native type therefore reaches the records only once its
 * converter copies it.
 */
#include "vexo/document.hpp"

#include <utility>

#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo {
namespace {

// Filled in only for the assembled document; native_config_file passes an absent path on as
// absent.
constexpr std::string_view kDefaultPacPath = "/proxy.pac";
// The proxy address a PAC file names when the document has no listeners to take one from.
constexpr std::string_view kNoListenerPacProxy = "127.0.0.1:8080";

// Static content alone is enough, and both builders then fill in the PAC part as well, even though
// no PAC was requested.
bool has_admin(const Intermediates& parts) { return parts.pac_requested || !parts.static_content.empty(); }

// Browsers reach the proxy by this address, so a wildcard bind is named by its loopback.
std::string pac_proxy(const Intermediates& parts) {
  // Tested first because front() on an empty vector is undefined. With several listeners, the
  // first one's bind is used.
  if (parts.document.listeners.empty()) return std::string(kNoListenerPacProxy);
  return translate::loopback_for_wildcard(parts.document.listeners.front().bind);
}

// Converts in order. The front() call inside decltype is never evaluated, so an empty list is
// fine.
template <class T, class F>
auto convert_all(const std::vector<T>& items, F convert) {
  std::vector<decltype(convert(items.front()))> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

// An empty list becomes an absent value, not a present empty one. The return type is spelled out
// because nullopt and the vector would deduce different types.
template <class T, class F>
auto convert_present(const std::vector<T>& items, F convert) -> std::optional<decltype(convert_all(items, convert))> {
  if (items.empty()) return std::nullopt;
  return convert_all(items, convert);
}

// Each optional part is copied only when the native listener has it, so an absent part stays
// absent instead of turning into a section of defaults.
config::ListenerConfig listener_config(const NativeListener& l) {
  config::ListenerConfig c;
  c.name = l.name;
  c.bind = l.bind;
  c.protocols = l.protocols;
  c.reuse_port = l.reuse_port;
  if (l.auth) c.auth = config::AuthConfig{l.auth->type, l.auth->username, l.auth->password, std::nullopt};
  if (l.udp) {
    c.udp.emplace();
    c.udp->mode = l.udp->mode;
    c.udp->bind = l.udp->bind;
    c.udp->fixed_target = l.udp->fixed_target;
  }
  if (l.shadowsocks) c.shadowsocks = config::ShadowsocksListenerConfig{l.shadowsocks->method, l.shadowsocks->password, {}, {}};
  if (l.ssr) c.ssr = config::SsrListenerConfig{l.ssr->auth_prefix, l.ssr->plugins};
  if (l.trojan) c.trojan = config::ListenerTrojanConfig{l.trojan->password, std::nullopt};
  if (l.transparent) c.transparent = config::TransparentConfig{l.transparent->enabled, l.transparent->protocol};
  if (l.unix) c.unix = config::UnixListenerConfig{l.unix->path, l.unix->unlink_existing, std::nullopt};
  // A missing key becomes the empty string here, since the value is unwrapped with value_or.
  if (l.tls) c.tls = config::ListenerTlsConfig{l.tls->cert, l.tls->key.value_or(""), l.tls->alpn};
  c.fixed_target = l.fixed_target;
  c.local_bind = l.local_bind;
  return c;
}

config::UpstreamConfig upstream_config(const NativeUpstream& u) {
  config::UpstreamConfig c;
  c.id = u.id;
  c.uri = u.uri;
  // Only the interval is carried over; the other health settings keep the defaults of the record.
  if (u.health) {
    c.health.emplace();
    c.health->interval = u.health->interval;
  }
  return c;
}

config::UpstreamGroupConfig group_config(const NativeUpstreamGroup& g) {
  return config::UpstreamGroupConfig{g.id, g.scheduler, g.members, g.fallback};
}

config::RuleConfig rule_config(const NativeRule& r) {
  config::RuleConfig c;
  c.id = r.id;
  c.any = r.any;
  // An empty native name means no group, so the field is left unset instead of naming a group "".
  if (!r.upstream_group.empty()) c.upstream_group = r.upstream_group;
  c.direct = r.direct;
  if (r.match) c.match = match_expr_from_native(*r.match);
  c.host_regex = r.host_regex;
  c.reject = r.reject;
  return c;
}

config::ReverseServerConfig reverse_server_config(const NativeReverseServer& s) {
  config::ReverseServerConfig c;
  c.id = s.id;
  c.control_bind = s.control_bind;
  c.external_bind = s.external_bind;
  c.auth_username = s.auth_username;
  c.auth_password = s.auth_password;
  c.vexo_compat = s.vexo_compat;
  return c;
}

config::ReverseClientConfig reverse_client_config(const NativeReverseClient& n) {
  config::ReverseClientConfig c;
  c.id = n.id;
  c.server_addr = n.server_addr;
  c.server_uri = n.server_uri;
  c.auth_username = n.auth_username;
  c.auth_password = n.auth_password;
  c.parallel_connections = n.parallel_connections;
  c.default_target_host = n.default_target_host;
  c.default_target_port = n.default_target_port;
  c.default_target_listener = n.default_target_listener;
  c.vexo_compat = n.vexo_compat;
  return c;
}

}  // namespace

NativeDocument assemble_native_document(const Intermediates& parts) {
  // Works on a copy, so the caller's parts are unchanged and can still be given to
  // native_config_file.
  NativeDocument d = parts.document;
  if (has_admin(parts)) {
    d.admin = NativeAdmin{{parts.pac_path.value_or(std::string(kDefaultPacPath)), pac_proxy(parts), true},
                          parts.static_content};
  }
  return d;
}

std::string render_native_document(const Intermediates& parts) {
  return serialize_native_document(assemble_native_document(parts));
}

config::ConfigFile native_config_file(const Intermediates& parts) {
  config::ConfigFile c;
  c.version = 1;
  // Listeners use convert_all, so with none the list is present and empty; the lists below become
  // absent instead.
  c.listeners = convert_all(parts.document.listeners, listener_config);
  c.upstreams = convert_present(parts.document.upstreams, upstream_config);
  c.upstream_groups = convert_present(parts.document.upstream_groups, group_config);
  c.rules = convert_present(parts.document.rules, rule_config);
  c.reverse_servers = convert_present(parts.document.reverse_servers, reverse_server_config);
  c.reverse_clients = convert_present(parts.document.reverse_clients, reverse_client_config);
  if (has_admin(parts)) {
    config::AdminConfig admin;
    admin.pac = config::PacConfigToml{parts.pac_path, pac_proxy(parts), true, std::nullopt, std::nullopt};
    // The body is passed inline and the member between path and body stays absent. With PAC alone,
    // the whole list is absent.
    admin.static_content = convert_present(parts.static_content, [](const NativeStaticContent& s) {
      return config::StaticContentToml{s.path, std::nullopt, s.body};
    });
    c.admin = std::move(admin);
  }
  return c;
}

// A node is either a composite or a leaf. A non-empty any_of decides it, and leaf fields set on
// that same node are not carried over. Children convert through this same function, so nesting is
// kept: an any_of of two leaves gives one composite holding two leaf records.
config::MatchExprConfig match_expr_from_native(const NativeMatchExpr& expr) {
  if (!expr.any_of.empty()) {
    config::CompositeMatcher composite;
    composite.any_of = convert_all(expr.any_of, match_expr_from_native);
    return config::MatchExprConfig{std::move(composite)};
  }
  config::LeafMatcher leaf;
  leaf.transport = expr.transport;
  leaf.host_regex = expr.host_regex;
  leaf.destination_port_regex = expr.destination_port_regex;
  return config::MatchExprConfig{config::Boxed<config::LeafMatcher>(std::move(leaf))};
}

}  // namespace oxbrow::vexo
