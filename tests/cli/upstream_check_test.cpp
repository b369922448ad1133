#include "cli/upstream_check.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/pipeline/load.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"

namespace oxbrow::cli {
namespace {

using namespace std::chrono_literals;

config::CompiledConfig with_upstreams(const std::vector<std::pair<std::string, std::string>>& upstreams) {
  std::string text = "version = 1\n";
  for (const auto& [id, uri] : upstreams) text += "[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + uri + "\"\n";
  auto compiled = config::load_config_toml(text);
  EXPECT_TRUE(compiled) << compiled.error();
  return std::move(*compiled);
}

struct Report {
  int code;
  std::string out;
  std::string err;
};

Report run(const config::CompiledConfig& config, std::optional<std::string_view> target, std::string_view mode,
           bool json = false) {
  std::ostringstream out, err;
  const int code = run_upstream_test(config, target, mode, 5s, json, {out, err});
  return {code, out.str(), err.str()};
}

TEST(ParseTestUrl, AcceptsPlainTargetsAndHttpUrls) {
  const struct {
    std::string_view text;
    std::string target;
  } cases[] = {
      {"example.com:8443", "example.com:8443"},         {"[::1]:9", "[::1]:9"},
      {"https://example.com", "example.com:443"},       {"http://example.com/path?q=1", "example.com:80"},
      {"HTTP://user:pw@127.0.0.1:81/", "127.0.0.1:81"}, {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"http://[10.0.0.1]/", "10.0.0.1:80"},            {"http://h:+82/", "h:82"},
      {"https://[::1]:8443", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    auto target = parse_test_url(c.text);
    ASSERT_TRUE(target) << c.text << ": " << target.error();
    EXPECT_EQ(target->to_string(), c.target) << c.text;
  }
}

TEST(ParseTestUrl, RefusalsNameTheUrlAndTheReason) {
  const struct {
    std::string_view text;
    std::string reason;
    // The URL as the message shows it, credentials masked; empty when it is the text itself.
    std::string_view shown = {};
  } cases[] = {
      {"", "empty string"},
      {"example.com", "missing scheme"},
      {"/only/a/path", "missing scheme"},
      {"ftp://example.com/", "unsupported scheme 'ftp'"},
      {"http:///path", "missing host"},
      {"https://user@", "missing host", "https://****@"},
      {"https://[not-v6]/", "invalid IPv6 host: invalid IP address syntax"},
      {"http://example.com:99999/", "invalid port"},
      {"http://example.com:/", "invalid port"},
      {"http://[::1]:/", "invalid port"},
      {"http://[::1]:80:1/", "invalid port"},
      {"http://a:b:80/", "invalid authority"},
      {"http://[::1/", "invalid authority"},
      {"http://[::1]x/", "invalid authority"},
      {"http://:80/", "missing host"},
      {"http://[]:80/", "missing host"},
      {"http://exa mple.com/", "invalid uri character"},
      {"1http://example.com/", "invalid scheme"},
      {"ftp://u:hunter2@127.0.0.1/", "unsupported scheme 'ftp'", "ftp://****@127.0.0.1/"},
      {"http://127.0.0.1:99999/#u:hunter2", "invalid port", "http://127.0.0.1:99999/#****"},
      {"ftp://u:hunter2@10.0.0.1:1__http://v:pw@h:2", "unsupported scheme 'ftp'", "ftp://****@10.0.0.1:1__http://****@h:2"},
  };
  for (const auto& c : cases) {
    auto target = parse_test_url(c.text);
    ASSERT_FALSE(target) << c.text;
    const std::string shown(c.shown.empty() ? c.text : c.shown);
    EXPECT_EQ(target.error(), "invalid test URL '" + shown + "': " + c.reason);
  }
}

TEST(RunUpstreamTest, RefusesBadModesTargetsAndEmptyConfigurationsBeforeTesting) {
  const auto config = with_upstreams({{"u", "socks5://127.0.0.1:1"}});
  const Report mode = run(config, "127.0.0.1:80", "Proxy");
  EXPECT_EQ(mode.code, 2);
  EXPECT_EQ(mode.err, "invalid upstream test mode 'Proxy': expected 'proxy' or 'tcp'\n");
  EXPECT_EQ(mode.out, "");
  const Report target = run(config, "example.com", "proxy");
  EXPECT_EQ(target.code, 2);
  EXPECT_TRUE(target.err.starts_with("invalid target: ")) << target.err;
  const Report empty = run(with_upstreams({}), "127.0.0.1:80", "proxy");
  EXPECT_EQ(empty.code, 3);
  EXPECT_EQ(empty.err, "no upstreams found matching criteria\n");
}

TEST(RunUpstreamTest, OnlyTheLastOfThreeReachableStillPasses) {
  test_support::ClosedPort closed;
  test_support::LoopbackServer origin(test_support::echo);
  test_support::Peer socks = test_support::microsocks();
  ASSERT_TRUE(socks) << socks.error;
  const std::string refused = "socks5://127.0.0.1:" + std::to_string(closed.port());
  const auto config =
      with_upstreams({{"a", refused}, {"b", refused}, {"c", "socks5://127.0.0.1:" + std::to_string(socks.port)}});
  const Report r = run(config, origin.address(), "proxy");
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 3u) << r.out;
  const std::string down = "127.0.0.1:" + std::to_string(closed.port()) + " [unreachable] latency=n/a (";
  EXPECT_TRUE(all[0].starts_with("a " + down)) << all[0];
  EXPECT_TRUE(all[0].ends_with("Connection refused (os error 111))")) << all[0];
  EXPECT_TRUE(all[1].starts_with("b " + down)) << all[1];
  EXPECT_TRUE(all[2].starts_with("c 127.0.0.1:" + std::to_string(socks.port) + " [reachable] latency=")) << all[2];
  EXPECT_TRUE(all[2].ends_with("ms")) << all[2];

  const auto none = with_upstreams({{"a", refused}});
  EXPECT_EQ(run(none, origin.address(), "proxy").code, 1);
  EXPECT_EQ(run(none, origin.address(), "tcp").code, 1);
  // The plain mode reaches the first hop whatever the target.
  EXPECT_EQ(run(config, "192.0.2.1:9", "tcp").code, 0);
}

TEST(RunUpstreamTest, TheJsonReportHoldsEveryMemberInOrder) {
  test_support::ClosedPort closed;
  const auto config = with_upstreams({{"a", "http://127.0.0.1:" + std::to_string(closed.port())}});
  const Report r = run(config, "127.0.0.1:80", "tcp", true);
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(r.out.starts_with("[\n  {\n    \"id\": \"a\",\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  }\n]\n")) << r.out;
  const auto parsed = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(parsed.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "port", "target", "mode", "reachable", "latency_ms", "error",
                                            "failure", "failed_hop"}));
  EXPECT_EQ(parsed[0]["mode"], "tcp");
  EXPECT_EQ(parsed[0]["target"], "127.0.0.1:80");
  EXPECT_TRUE(parsed[0]["latency_ms"].is_null());
  EXPECT_TRUE(parsed[0]["failure"].is_null() && parsed[0]["failed_hop"].is_null());
  EXPECT_EQ(parsed[0]["error"], "IO error: Connection refused (os error 111)");
}

TEST(TestUpstreams, AnUpstreamThatNeverAnswersTimesOutAtTheBound) {
  // Listening but silent: the SOCKS5 greeting waits for ever.
  test_support::LoopbackServer silent([](int fd) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  const auto config = with_upstreams({{"s", "socks5://127.0.0.1:" + std::to_string(silent.port())}});
  core::ManualClock clock;
  std::thread advancer([&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(10s);
  });
  const auto results =
      test_upstreams(config, core::TargetAddr::from_endpoint("127.0.0.1", 80), UpstreamTestMode::Proxy, 10s, clock);
  advancer.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].reachable);
  EXPECT_EQ(results[0].error, "connection timed out");
  EXPECT_FALSE(results[0].latency_ms);
}

}  // namespace
}  // namespace oxbrow::cli
