/*
 * Supplies the data behind the admin routes and a way to call them without a socket. FakeView
 * answers from public fields, and state_for puts it into an AdminState by shared pointer, so what
 * a test changes in the view later shows in the next answer. Service fills such a view and hands
 * requests straight to admin_routes. The small builders above it make credentials, static routes
 * and upstreams for it and for other tests.
 */
#pragma once
// A view provider whose every answer the test sets, and a small service behind it: two
// listeners, a routing table with a rule and an upstream group, PAC and static routes. Free of
// the test framework, so the fuzz targets build on it too.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/routes.hpp"
#include "admin/state.hpp"
#include "core/clock.hpp"

namespace oxbrow::admin::testing {

class FakeView final : public AdminViewProvider {
 public:
  // Starts with an empty table that sends everything direct, so admin_view has a routing table to
  // hand out even when a test sets none.
  FakeView() {
    view.routing = std::make_shared<const routing::RoutingTable>(
        std::vector<routing::RouteRule>{}, routing::RouteAction::direct(),
        std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroupEntry>>{});
  }

  metrics::ServiceStatus status() const override { return {}; }
  metrics::BoundAddresses bound_addresses() const override { return {}; }
  uint64_t generation() const override { return view.generation; }
  bool ready() const override { return is_ready.load(); }
  // A test may reset metrics to null, which gives an empty text.
  std::string metrics_text() const override { return metrics ? metrics->render() : std::string(); }
  AdminView admin_view() const override {
    std::lock_guard lock(mutex);
    // The copy is made while the lock is held, so the caller keeps one consistent state however
    // the test changes view afterwards.
    return view;
  }
  std::shared_ptr<const config::AdminAuthSettings> admin_auth() const override {
    std::lock_guard lock(mutex);
    // The caller shares ownership, so the settings it is reading outlive a set_auth that replaces
    // them.
    return auth;
  }
  uint64_t active_connections() const override { return connections.load(); }

  void set_auth(std::optional<config::AdminAuthSettings> settings) {
    std::lock_guard lock(mutex);
    // Puts a new object in place instead of changing the old one, which a reader may still hold.
    // No settings give a null pointer, the form in which admission_gate is told that
    // authentication is off.
    auth = settings ? std::make_shared<const config::AdminAuthSettings>(*settings) : nullptr;
  }

  // mutable because the const getters admin_view and admin_auth lock it. is_ready and connections
  // are atomics and can be set without it.
  mutable std::mutex mutex;
  AdminView view;
  std::shared_ptr<const config::AdminAuthSettings> auth;
  std::atomic<bool> is_ready{false};
  std::atomic<uint64_t> connections{0};
  std::shared_ptr<metrics::Metrics> metrics = metrics::Metrics::create();
};

// Sets the token alone, and basic below sets the user and password alone, so a test has one scheme
// configured at a time.
inline config::AdminAuthSettings bearer(std::string_view token) {
  config::AdminAuthSettings auth;
  auth.bearer_token = core::SecretString(token);
  return auth;
}

inline config::AdminAuthSettings basic(std::string user, std::string_view password) {
  config::AdminAuthSettings auth;
  auth.basic_auth = config::AdminBasicAuth{std::move(user), core::SecretString(password)};
  return auth;
}

inline AdminState state_for(const std::shared_ptr<FakeView>& view, std::shared_ptr<const core::Clock> clock) {
  AdminState state;
  // Has to come before clock is moved into the state further down. Starting at the clock's present
  // time makes the server's age zero until the test advances it.
  state.started = clock->now();
  state.metrics = view->metrics;
  state.view = view;
  state.reverse_registry = std::make_shared<ReverseRegistry>();
  state.clock = std::move(clock);
  state.request_head_timeout = std::chrono::seconds(10);
  return state;
}

inline std::shared_ptr<const std::vector<config::StaticContentSpec>> static_routes(
    std::vector<config::StaticContentSpec> routes) {
  return std::make_shared<const std::vector<config::StaticContentSpec>>(std::move(routes));
}

inline routing::UpstreamPtr upstream(std::string id) {
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Socks5};
  hop.endpoint = {"10.0.0.1", 1080};
  // The hop carries a password, so a test can look for it in the text of an answer.
  hop.credentials = core::HopCredentials{core::SecretString("user"), core::SecretString("hunter2")};
  auto chain = std::make_shared<const core::ProxyChain>(core::ProxyChain{{hop}});
  return std::make_shared<routing::Upstream>(std::move(id), std::move(chain), routing::HealthConfig{}, std::nullopt);
}

// Both associations belong to "main", so the total of 2 agrees with the counts per listener and
// the "local" listener of Service has none.
class FakeAssociations final : public udp::UdpAssociationCounts {
 public:
  std::size_t len() const override { return 2; }
  std::size_t count_for_listener(std::string_view listener) const override { return listener == "main" ? 2 : 0; }
};

// Two listeners, a rule sending *.corp through group "g", PAC at /proxy.pac and two static
// routes, one of them hidden behind a fixed page.
struct Service {
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Built from view and clock, so it has to be declared after both.
  AdminState state = state_for(view, clock);

  Service() {
    auto members = std::make_shared<const routing::UpstreamList>(routing::UpstreamList{upstream("u1"), upstream("u2")});
    // The list is const but holds pointers, so a member can still be switched off. Only u1 is left
    // enabled in the group.
    members->at(1)->enabled.store(false);
    routing::UpstreamGroupEntry group{routing::UpstreamGroupId("g"), routing::new_scheduler(routing::SchedulerKind::FirstAvailable),
                                      members, routing::SchedulerKind::FirstAvailable, routing::GroupFallback::Reject};
    std::vector<routing::RouteRule> rules;
    rules.push_back({routing::RouteAction::upstream_group(routing::UpstreamGroupId("g")),
                     routing::Matcher(routing::match::HostSuffix{routing::share_text("corp")}), routing::share_text("corp-rule")});
    std::vector<std::pair<routing::UpstreamGroupId, routing::UpstreamGroupEntry>> groups{{group.id, group}};
    // Replaces the direct default of FakeView: a host that the corp rule does not match is
    // rejected as Blocked.
    view->view.routing = std::make_shared<const routing::RoutingTable>(
        std::move(rules), routing::RouteAction::reject(core::RejectReason::Blocked), std::move(groups));
    view->view.generation = 3;
    ListenerView plain{"main", "127.0.0.1:0", "127.0.0.1:1080", {"http", "socks5"}, "standard", {}, {}, {}, {}, false};
    ListenerView unix_socket{"local", "", "/tmp/s", {"socks5"}, "unix", {}, {}, "/tmp/s", true, true};
    view->view.listeners = {plain, unix_socket};
    view->view.pac = config::PacSettings{"/proxy.pac", "127.0.0.1:3128", {}, {}, true};
    // The first route takes the path of a fixed page. The next has a line feed in its content
    // type, which an HTTP header value cannot carry. The last repeats the path before it with
    // another body, so an answer tells which of the two was used.
    view->view.static_routes = static_routes({{"/-/udp", "text/plain", "hidden"}, {"/hello", "text/html\n", "<b>hi</b>"},
                                              {"/hello", "text/plain", "second"}});
    view->connections = 7;
    state.udp_registry = std::make_shared<FakeAssociations>();
  }

  Response get(std::string target, http::verb method = http::verb::get) {
    // Calls the router directly, so neither the admission gate nor the reading of a request from a
    // connection takes part.
    return admin_routes(state, Request(method, target, 11), BodyRead::Complete);
  }
  // read tells the router how the reading of the body ended, so a test can try a failed read
  // without a connection.
  Response explain(std::string body, BodyRead read = BodyRead::Complete) {
    Request request(http::verb::post, "/-/route-explain", 11);
    request.body() = std::move(body);
    return admin_routes(state, request, read);
  }
};

}  // namespace oxbrow::admin::testing
