#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/fake_service.hpp"

namespace oxbrow::admin {
namespace {

using namespace oxbrow::admin::testing;

std::string content_type(const Response& r) { return std::string(r[http::field::content_type]); }

TEST(AdminRoutes, PathsChooseThePage) {
  Service service;
  struct Case {
    std::string target;
    http::verb method;
    unsigned status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/-/health", http::verb::post, 200, "text/plain", "ok"},
      {"/-/ready", http::verb::get, 503, "text/plain", "not ready"},
      {"/-/route-explain", http::verb::get, 405, "text/plain", "method not allowed"},
      {"/-/status/", http::verb::get, 404, "text/plain", "not found"},
      {"/-/Status", http::verb::get, 404, "text/plain", "not found"},
      {"/pac", http::verb::get, 404, "text/plain", "not found"},
      {"/hello?x=1", http::verb::get, 200, "application/octet-stream", "<b>hi</b>"},
      {"http://admin:9090", http::verb::get, 404, "text/plain", "not found"},
      {"/-/udp", http::verb::get, 200, "application/json", ""},
  };
  for (const auto& c : cases) {
    const Response r = service.get(c.target, c.method);
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_EQ(content_type(r), c.type) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(*r.body(), c.body) << c.target;
    }
  }
  EXPECT_EQ(service.get("/proxy.pac").body()->rfind("function FindProxyForURL(url, host) {\n", 0), 0u);
  EXPECT_EQ(content_type(service.get("/proxy.pac")), "application/x-ns-proxy-autoconfig");
  service.view->view.pac.reset();
  EXPECT_EQ(*service.get("/pac").body(), "pac not configured");
  service.view->is_ready = true;
  EXPECT_EQ(*service.get("/-/ready").body(), "ready");
  service.state.metrics_enabled = false;
  EXPECT_EQ(*service.get("/metrics").body(), "not found");
}

// A static route's answer sends the configured body itself, not a copy of it, and keeps it for
// as long as the answer lasts, also when a reload has replaced the configuration meanwhile.
TEST(AdminRoutes, AStaticRoutesAnswerSharesTheConfiguredBody) {
  Service service;
  const Response answer = service.get("/hello");
  EXPECT_EQ(answer.body().get(), &service.view->view.static_routes->at(1).body);
  service.view->view.static_routes = static_routes({});
  EXPECT_EQ(service.get("/hello").result_int(), 404u);
  EXPECT_EQ(*answer.body(), "<b>hi</b>");
}

TEST(AdminRoutes, JsonPagesAreCompactAndSorted) {
  Service service;
  service.clock->advance(std::chrono::milliseconds(61500));
  EXPECT_EQ(*service.get("/-/status").body(),
            R"j({"active_connections":7,"generation":3,"listeners":[)j"
            R"j({"bind":"127.0.0.1:0","mode":"standard","name":"main","protocols":["http","socks5"],"udp_enabled":false},)j"
            R"j({"bind":"","mode":"unix","name":"local","protocols":["socks5"],"udp_enabled":true,)j"
            R"j("unix_socket_path":"/tmp/s","unix_socket_unlink_existing":true}],"uptime_seconds":61,"version":"1.0.6"})j");
  EXPECT_EQ(*service.get("/-/config").body(),
            R"j({"active_connections":7,"default_action":"Reject(Blocked)","generation":3,"has_pac":true,)j"
            R"j("has_router":true,"listeners":["main","local"],"rule_count":1,"static_routes_count":3,)j"
            R"j("upstream_group_count":1,"uptime_seconds":61})j");
  EXPECT_EQ(*service.get("/-/routes").body(),
            R"j({"default_action":"Reject(Blocked)","rule_count":1,"rules":[)j"
            R"j({"action":"UpstreamGroup(UpstreamGroupId(\"g\"))","id":"corp-rule"}]})j");
  EXPECT_EQ(*service.get("/-/upstreams").body(),
            R"j([{"group_id":"g","member_count":2,"members":[)j"
            R"j({"active":0,"eligible":true,"enabled":true,"health":"Unknown","id":"u1","in_flight":0,)j"
            R"j("protocols":["socks5"],"tcp_connect":"supported","udp_associate":"supported"},)j"
            R"j({"active":0,"eligible":false,"enabled":false,"health":"Unknown","id":"u2","in_flight":0,)j"
            R"j("protocols":["socks5"],"tcp_connect":"supported","udp_associate":"supported"}],)j"
            R"j("scheduler":"first-available"}])j");
  EXPECT_EQ(*service.get("/-/udp").body(),
            R"j({"associations_active":0,"listeners":[{"active_associations":2,"name":"main","udp_enabled":false},)j"
            R"j({"active_associations":0,"name":"local","udp_enabled":true}],"target_flows_active":0,)j"
            R"j("upstream_flows_active":0})j");
  EXPECT_EQ(*service.get("/-/reverse").body(), R"j({"servers":[],"totals":{"server_count":0}})j");
}

TEST(AdminRoutes, RouteExplanationAnswersInItsFixedOrder) {
  Service service;
  EXPECT_EQ(*service.explain(R"j({"target":"a.corp:443","listener":"main","protocol":"socks5"})j").body(),
            R"j({"target":"a.corp:443","listener":"main","protocol":"socks5","transport":"tcp",)j"
            R"j("matched_rule":"corp-rule","action":"upstream group g","upstream_group":"g",)j"
            R"j("scheduler":"first-available","eligible_upstreams":[)j"
            R"j({"id":"u1","health":"Unknown","eligible":true,"active":0,"in_flight":0},)j"
            R"j({"id":"u2","health":"Unknown","eligible":false,"active":0,"in_flight":0}],)j"
            R"j("selected_upstream":"u1","chain":"socks5://****:****@10.0.0.1:1080","generation":3})j");
  EXPECT_EQ(*service.explain(R"j({"target":"[::1]:80","listener":"x","protocol":"http","source":"[::1]:5",)j"
                            R"j("identity":")j" + std::string(256, 'i') + R"j("})j")
                .body(),
            R"j({"target":"[::1]:80","listener":"x","protocol":"http","transport":"tcp","matched_rule":"default",)j"
            R"j("action":"reject(target address blocked)","upstream_group":null,"scheduler":null,)j"
            R"j("eligible_upstreams":[],"selected_upstream":null,"chain":null,"generation":3})j");
}

TEST(AdminRoutes, RouteExplanationErrors) {
  Service service;
  struct Case {
    std::string body;
    BodyRead read;
    unsigned status;
    std::string error;
  };
  const std::string ok = R"j("listener":"m","protocol":"http")j";
  const Case cases[] = {
      {"{}", BodyRead::Complete, 400, "missing 'target' field"},
      {"[1]", BodyRead::Complete, 400, "missing 'target' field"},
      {"\"s\"", BodyRead::Complete, 400, "missing 'target' field"},
      {R"j({"target":1})j", BodyRead::Complete, 400, "missing 'target' field"},
      {R"j({"target":"a:1"})j", BodyRead::Complete, 400, "missing 'listener' field"},
      {R"j({"target":"a:1","listener":"m"})j", BodyRead::Complete, 400, "missing 'protocol' field"},
      {R"j({"target":"a",)j" + ok + "}", BodyRead::Complete, 400, "invalid target: invalid target format: a"},
      {R"j({"target":"a:1","listener":"m","protocol":"HTTP"})j", BodyRead::Complete, 400, "unknown protocol: HTTP"},
      {R"j({"target":"a:1","identity":"",)j" + ok + "}", BodyRead::Complete, 400, "identity must be non-empty"},
      {R"j({"target":"a:1","identity":")j" + std::string(257, 'i') + "\"," + ok + "}", BodyRead::Complete, 400,
       "identity too long"},
      {R"j({"target":"a:1","source":"1.2.3.4",)j" + ok + "}", BodyRead::Complete, 400,
       "invalid source: invalid socket address syntax"},
      {"", BodyRead::Complete, 400, "invalid JSON body"},
      {"{} x", BodyRead::Complete, 400, "invalid JSON body"},
      {"", BodyRead::TooLarge, 413, "request body too large"},
      {"", BodyRead::Failed, 413, "failed to read request body"},
  };
  for (const auto& c : cases) {
    const Response r = service.explain(c.body, c.read);
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    EXPECT_EQ(content_type(r), "application/json");
    const std::string expected = nlohmann::json{{"error", c.error}}.dump();
    EXPECT_EQ(*r.body(), expected) << c.body;
  }
  EXPECT_EQ(service.explain(R"j({"target":"a:1",)j" + ok + "}  \n").result_int(), 200u);
}

}  // namespace
}  // namespace oxbrow::admin
