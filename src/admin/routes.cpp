/*
 * Answers an admin request by comparing its path exactly, first with the fixed pages and then with
 * the configured PAC path and static routes. A page that shows configuration takes one AdminView
 * and reads listeners, rules and generation from it, so these belong together; connection counts,
 * uptime and upstream counters are live values read separately. The JSON pages end in json_page,
 * which turns a failed serialization into a 500 answer. Only route explanation looks at the method
 * and the body.
 */
#include "admin/routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/pac.hpp"
#include "core/chain_rules.hpp"
#include "core/socket_address.hpp"
#include "core/target_addr.hpp"
#include "core/version.hpp"

namespace oxbrow::admin {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Counted in bytes, not characters, and inclusive: 256 bytes pass, 257 are refused.
constexpr std::size_t kMaxIdentityBytes = 256;

// The path of the request target without its query: "/" for an absolute URI without a path,
// empty for an authority-form target. Never decoded or folded.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    // An authority such as "h:443" has no "://" and gives an empty path, which equals no fixed
    // page; "*" is kept as it is.
    if (scheme_end == std::string_view::npos) return target == "*" ? target : std::string_view();
    const auto path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') return "/";
    target.remove_prefix(path_start);
  }
  // Without a query or fragment the search gives npos, and substr then takes the whole rest.
  return target.substr(0, target.find_first_of("?#"));
}

// A template because both JSON types come through here: json sorts its keys, ordered_json keeps
// them as inserted. dump() throws on a string that is not valid UTF-8; the catch turns that into a
// 500 answer so that the exception does not leave the handler.
template <class Json>
Response json_page(http::status status, const Json& value) {
  try {
    return admin_response(status, "application/json", value.dump());
  } catch (const std::exception& e) {
    return admin_response(http::status::internal_server_error, "application/json",
                          std::string("serialization error: ") + e.what());
  }
}

Response json_page(const json& value) { return json_page(http::status::ok, value); }

uint64_t uptime_seconds(const AdminState& state) {
  const auto elapsed = state.clock->now() - state.started;
  // A clock reading before `started` would turn into a huge number in the unsigned cast, so it
  // counts as 0. Otherwise fractions are cut off: 1.9 seconds gives 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

json listener_json(const ListenerView& listener) {
  json out{{"bind", listener.bind},
           {"mode", listener.mode},
           {"name", listener.name},
           {"protocols", listener.protocols},
           {"udp_enabled", listener.udp_enabled}};
  // An absent optional leaves its key out altogether; no null is written.
  if (listener.capability_status) out["capability_status"] = *listener.capability_status;
  if (listener.original_dst_support) out["original_dst_support"] = *listener.original_dst_support;
  if (listener.unix_socket_path) out["unix_socket_path"] = *listener.unix_socket_path;
  if (listener.unix_socket_unlink_existing) out["unix_socket_unlink_existing"] = *listener.unix_socket_unlink_existing;
  return out;
}

Response status_page(const AdminState& state) {
  const AdminView view = state.view->admin_view();
  json listeners = json::array();
  for (const auto& listener : view.listeners) listeners.push_back(listener_json(listener));
  return json_page(json{{"active_connections", state.view->active_connections()},
                        {"generation", view.generation},
                        {"listeners", std::move(listeners)},
                        {"uptime_seconds", uptime_seconds(state)},
                        {"version", core::kVersion}});
}

// Listeners appear by name only, and an absent static route table counts as 0 routes.
Response config_page(const AdminState& state) {
  const AdminView view = state.view->admin_view();
  json names = json::array();
  for (const auto& listener : view.listeners) names.push_back(listener.name);
  return json_page(json{{"active_connections", state.view->active_connections()},
                        {"default_action", view.routing->default_action().debug()},
                        {"generation", view.generation},
                        {"has_pac", view.pac.has_value()},
                        {"has_router", true},
                        {"listeners", std::move(names)},
                        {"rule_count", view.routing->rules().size()},
                        {"static_routes_count", view.static_routes ? view.static_routes->size() : 0},
                        {"upstream_group_count", view.routing->groups().size()},
                        {"uptime_seconds", uptime_seconds(state)}});
}

Response routes_page(const AdminState& state) {
  const AdminView view = state.view->admin_view();
  json rules = json::array();
  // The rules keep the order in which the router holds them. A rule's id is dereferenced, so it
  // must not be null.
  for (const auto& rule : view.routing->rules()) rules.push_back(json{{"action", rule.action.debug()}, {"id", *rule.id}});
  return json_page(json{{"default_action", view.routing->default_action().debug()},
                        {"rule_count", view.routing->rules().size()},
                        {"rules", std::move(rules)}});
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `protocols` is flattened over the hops with duplicates kept: hops offering A, B and then A give
// "a", "b", "a". The counters and flags are read one after another while traffic goes on, so they
// need not show the same instant.
json member_json(const routing::Upstream& upstream) {
  json protocols = json::array();
  // An upstream without a chain keeps this span empty: it lists no protocols, and the UDP
  // classification is asked about zero hops. Otherwise the span borrows the chain's hops and must
  // not outlive the upstream.
  std::span<const core::Hop> hops;
  if (upstream.chain) hops = upstream.chain->hops;
  for (const auto& hop : hops) {
    for (const auto protocol : hop.protocols) protocols.push_back(lower_case(core::debug_name(protocol)));
  }
  const auto support = core::classify_udp_chain(hops);
  const auto verdict = [](const core::ChainSupport& s) { return s.is_supported() ? "supported" : "unsupported"; };
  return json{{"active", upstream.active.load()},
              {"eligible", upstream.is_eligible()},
              {"enabled", upstream.is_enabled()},
              {"health", routing::to_string(upstream.health_state())},
              {"id", upstream.id},
              {"in_flight", upstream.in_flight.load()},
              {"protocols", std::move(protocols)},
              {"tcp_connect", verdict(support.tcp_connect)},
              {"udp_associate", verdict(support.udp_associate)}};
}

Response upstreams_page(const AdminState& state) {
  const AdminView view = state.view->admin_view();
  // Borrowed pointers, valid while `view` holds the routing data. Sorting them by id text gives a
  // stable page without copying a group, whatever order groups() has.
  std::vector<const routing::UpstreamGroupEntry*> groups;
  for (const auto& [id, group] : view.routing->groups()) groups.push_back(group.get());
  std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) { return a->id.text() < b->id.text(); });
  json out = json::array();
  for (const auto* group : groups) {
    json members = json::array();
    // Members are not sorted; they stay in the group's own order.
    for (const auto& member : *group->members) members.push_back(member_json(*member));
    out.push_back(json{{"group_id", group->id.text()},
                       {"member_count", group->members->size()},
                       {"members", std::move(members)},
                       {"scheduler", routing::to_string(group->kind)}});
  }
  return json_page(out);
}

// Associations of the listener named exactly `listener`.
uint64_t active_associations(const AdminState& state, std::string_view listener) {
  // No registry is reported as 0 associations, not as an error.
  return state.udp_registry ? state.udp_registry->count_for_listener(listener) : 0;
}

Response udp_page(const AdminState& state) {
  const AdminView view = state.view->admin_view();
  // The gauges follow the relay's counter block, which they are set from.
  state.metrics->refresh();
  // The totals come from these gauges, while the counts per listener come from the registry, so
  // their sum can differ from the total when associations open or close in between.
  const auto& families = state.metrics->families();
  json listeners = json::array();
  for (const auto& listener : view.listeners) {
    listeners.push_back(json{{"active_associations", active_associations(state, listener.name)},
                             {"name", listener.name},
                             {"udp_enabled", listener.udp_enabled}});
  }
  return json_page(json{{"associations_active", families.udp_associations_active.value()},
                        {"listeners", std::move(listeners)},
                        {"target_flows_active", families.udp_target_flows_active.value()},
                        {"upstream_flows_active", families.udp_upstream_associations_active.value()}});
}

Response reverse_page(const AdminState& state) {
  // A missing registry looks the same as an empty one: no servers and a server_count of 0.
  const auto servers = state.reverse_registry ? state.reverse_registry->snapshot() : std::vector<ReverseServerSnapshot>{};
  json items = json::array();
  for (const auto& server : servers) {
    items.push_back(json{{"active_control", server.active_control},
                         {"active_streams", server.active_streams},
                         {"control_bind", server.control_bind},
                         {"denied_bind", server.denied_bind},
                         {"dropped_pending_limit", server.dropped_pending_limit},
                         {"dropped_stream_limit", server.dropped_stream_limit},
                         {"id", server.id},
                         {"pending_external", server.pending_external}});
  }
  return json_page(json{{"servers", std::move(items)}, {"totals", json{{"server_count", servers.size()}}}});
}

Response metrics_page(const AdminState& state) {
  // With metrics off, the answer is the same as for an unknown path. The path is claimed before
  // static routes are searched, so a static route at "/metrics" is not reached either way.
  if (!state.metrics_enabled) return not_found_response();
  return admin_response(http::status::ok, "text/plain; version=0.0.4", state.view->metrics_text());
}

// An absent text becomes JSON null, so the key stays in the object, unlike the optional listener
// fields.
ordered_json optional_text(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

// Uses ordered_json so that the keys come out in the order written here; plain json would sort
// them by name. Without a matched rule, `matched_rule` reads "default".
ordered_json write_route_explanation_json(const routing::RouteExplanation& e) {
  ordered_json upstreams = ordered_json::array();
  for (const auto& u : e.eligible_upstreams) {
    upstreams.push_back(ordered_json{{"id", u.id},
                                     {"health", routing::to_string(u.health)},
                                     {"eligible", u.eligible},
                                     {"active", u.active},
                                     {"in_flight", u.in_flight}});
  }
  return ordered_json{{"target", e.target},
                      {"listener", e.listener},
                      {"protocol", e.protocol},
                      {"transport", e.transport},
                      {"matched_rule", e.matched_rule.value_or("default")},
                      {"action", e.action},
                      {"upstream_group", optional_text(e.upstream_group)},
                      {"scheduler", optional_text(e.scheduler)},
                      {"eligible_upstreams", std::move(upstreams)},
                      {"selected_upstream", optional_text(e.selected_upstream)},
                      {"chain", optional_text(e.chain)},
                      {"generation", e.generation}};
}

// The member's text when the member is a JSON string.
const std::string* string_member(const json& body, const char* key) {
  // The pointer returned leads into `body`, which must outlive it. A member of another type counts
  // as absent: {"target": 5} is answered with "missing 'target' field".
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The match is case-sensitive: "HTTP" gives none, which the caller reports as an unknown protocol.
std::optional<core::InboundProtocol> explained_protocol(std::string_view text) {
  if (text == "http") return core::InboundProtocol::Http;
  if (text == "socks4") return core::InboundProtocol::Socks4;
  if (text == "socks5") return core::InboundProtocol::Socks5;
  return std::nullopt;
}

Response bad_request(std::string_view message) { return json_error_response(http::status::bad_request, message); }

// The checks run in a fixed order and the first failure is the answer. The method comes before the
// body, so a GET with an oversized body gets 405, not 413. Required members are all looked up
// before any is parsed, so a missing listener is reported ahead of a malformed target.
Response route_explain(const AdminState& state, const Request& request, BodyRead body_read) {
  if (request.method() != http::verb::post) return text_response(http::status::method_not_allowed, "method not allowed");
  const AdminView view = state.view->admin_view();
  if (body_read == BodyRead::TooLarge) return json_error_response(http::status::payload_too_large, "request body too large");
  if (body_read == BodyRead::Failed) {
    return json_error_response(http::status::payload_too_large, "failed to read request body");
  }
  // The last argument turns parse exceptions off; malformed or empty input gives a discarded value
  // instead. `body` must live to the end of the function, since the texts taken below point into
  // it.
  const json body = json::parse(request.body(), nullptr, false);
  if (body.is_discarded()) return bad_request("invalid JSON body");
  const std::string* target_text = string_member(body, "target");
  if (target_text == nullptr) return bad_request("missing 'target' field");
  const std::string* listener = string_member(body, "listener");
  if (listener == nullptr) return bad_request("missing 'listener' field");
  const std::string* protocol_text = string_member(body, "protocol");
  if (protocol_text == nullptr) return bad_request("missing 'protocol' field");
  auto target = core::TargetAddr::parse(*target_text);
  if (!target) return bad_request("invalid target: " + target.error());
  const auto protocol = explained_protocol(*protocol_text);
  if (!protocol) return bad_request("unknown protocol: " + *protocol_text);
  // Optional: when absent, the request goes on without a source, but a text that does not parse is
  // refused.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  if (const std::string* source_text = string_member(body, "source")) {
    source = core::parse_socket_address(*source_text);
    if (!source) return bad_request("invalid source: invalid socket address syntax");
  }
  // Leaving the member out means no identity, whereas an empty string is refused. The view borrows
  // its text from `body`.
  std::optional<std::string_view> identity;
  if (const std::string* identity_text = string_member(body, "identity")) {
    if (identity_text->empty()) return bad_request("identity must be non-empty");
    if (identity_text->size() > kMaxIdentityBytes) return bad_request("identity too long");
    identity = *identity_text;
  }
  // The transport is fixed to TCP, so the explanation covers TCP routing whichever protocol was
  // named. `target` is moved from here and must not be read afterwards.
  const routing::RouteRequest route_request{source, std::move(*target), *listener, identity,
                                            routing::RouteTransport::Tcp, *protocol};
  // Rules and generation come from the same view, so the number reported belongs to the rules that
  // were explained.
  return json_page(http::status::ok, write_route_explanation_json(view.routing->explain(route_request, view.generation)));
}

// The PAC file, a static route or "not found", for a path no fixed page has.
Response configured_page(const AdminState& state, std::string_view path) {
  const AdminView view = state.view->admin_view();
  // Tested before the static routes, so the PAC file wins over a static route with the same path.
  if (view.pac && path == view.pac->path) {
    return admin_response(http::status::ok, "application/x-ns-proxy-autoconfig", render_pac_file(*view.pac));
  }
  // Without a PAC, "/pac" gets its own message, and this is decided before the static routes are
  // looked at.
  if (!view.pac && path == "/pac") return text_response(http::status::not_found, "pac not configured");
  if (!view.static_routes) return not_found_response();
  // A linear search where the first match wins, so a later route with the same path is not served.
  for (const auto& route : *view.static_routes) {
    if (route.path == path) {
      // This pointer refers to one route but shares ownership of the whole table. The answer can
      // therefore still be sent after `view` is gone, even if the service has since dropped that
      // table.
      return static_content_response(std::shared_ptr<const config::StaticContentSpec>(view.static_routes, &route));
    }
  }
  return not_found_response();
}

}  // namespace

// Fixed paths are tried first, so configuration cannot replace them. The query is already cut off:
// "/-/status?x=1" gives the status page, while "/-/status/" does not match and goes on to the
// configured pages.
Response admin_routes(const AdminState& state, const Request& request, BodyRead body) {
  const std::string_view path = request_path(request.target());
  if (path == "/-/health") return text_response(http::status::ok, "ok");
  if (path == "/-/ready") {
    // Readiness is asked anew on each request and shows in the status code too, so a probe need
    // not read the body.
    return state.view->ready() ? text_response(http::status::ok, "ready")
                               : text_response(http::status::service_unavailable, "not ready");
  }
  if (path == "/-/status") return status_page(state);
  if (path == "/-/config") return config_page(state);
  if (path == "/-/routes") return routes_page(state);
  if (path == "/-/upstreams") return upstreams_page(state);
  if (path == "/-/udp") return udp_page(state);
  if (path == "/-/reverse") return reverse_page(state);
  if (path == "/-/route-explain") return route_explain(state, request, body);
  if (path == "/metrics") return metrics_page(state);
  return configured_page(state, path);
}

}  // namespace oxbrow::admin
