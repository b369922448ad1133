// Compilation of the root tables, upstreams, groups, rules and admin settings.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/compile/compile.hpp"
#include "read_helpers.hpp"

#include "compile_helpers.hpp"

namespace oxbrow::config::compile_testing {

// Shared with the other compile test files, which declare what they use.
CompileEnv env_of(std::map<std::string, std::string> vars) {
  return CompileEnv{[vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

CompileResult<CompiledConfig> compile_text(std::string_view doc, const CompileEnv& env) {
  return compile_config(testing::read_ok(doc), env);
}

std::string compile_error(std::string_view doc, const CompileEnv& env) {
  auto r = compile_text(doc, env);
  if (r) return "<compiled>";
  EXPECT_EQ(r.error().kind(), ConfigLoadError::Kind::Invalid) << doc;
  return r.error().to_string();
}

void expect_errors(const std::vector<ErrorCase>& cases, const CompileEnv& env) {
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.document, env), c.display) << c.document;
}

}  // namespace oxbrow::config::compile_testing

namespace oxbrow::config {
namespace {

using namespace std::chrono_literals;
using namespace compile_testing;
using testing::read_ok;
using routing::MatcherKind;
namespace match = routing::match;

TEST(CompileConfig, VersionAloneTakesEveryDefault) {
  auto c = compile_text("version = 1\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->process.log_format, "text");
  EXPECT_EQ(c->process.log_level, "info");
  EXPECT_EQ(c->process.shutdown_grace, (Duration{30, 0}));
  EXPECT_EQ(c->timeouts.handshake, (Duration{10, 0}));
  EXPECT_EQ(c->timeouts.connect, (Duration{30, 0}));
  EXPECT_EQ(c->default_action, routing::RouteAction::direct());
  EXPECT_FALSE(c->admin);
  EXPECT_TRUE(c->listeners.empty() && c->upstreams.empty() && c->groups.empty() && c->rules.empty() &&
              c->reverse_servers.empty() && c->reverse_clients.empty());
}

TEST(CompileConfig, ProcessAndTimeouts) {
  auto c = compile_text(R"(
[process]
log_format = "json"
log_level = "debug"
shutdown_grace = "5m"
[timeouts]
handshake = "5s"
)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->process.log_format, "json");
  EXPECT_EQ(c->process.log_level, "debug");
  EXPECT_EQ(c->process.shutdown_grace, (Duration{300, 0}));
  EXPECT_EQ(c->timeouts.handshake, (Duration{5, 0}));
  EXPECT_EQ(c->timeouts.connect, (Duration{30, 0}));

  // An unparsable grace is validation's business; compiled alone it keeps the default.
  auto grace = compile_text("[process]\nshutdown_grace = \"soon\"\n");
  ASSERT_TRUE(grace);
  EXPECT_EQ(grace->process.shutdown_grace, (Duration{30, 0}));

  expect_errors({
      {"[timeouts]\nconnect = \"30\"\n", "configuration error at duration: missing unit in duration: 30"},
      {"[timeouts]\nhandshake = \"1x\"\nconnect = \"2y\"\n", "configuration error at duration: unknown duration unit: x"},
  });
}

TEST(CompileConfig, FirstFailingStepDecides) {
  // Upstreams compile before rules; groups before rules.
  expect_errors({
      {R"(
[[upstreams]]
id = "a"
uri = "nonsense"
[[rules]]
id = "r"
host_exact = "x"
host_suffix = "y"
direct = true
)",
       "configuration error at upstream a: invalid upstream URI: invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {R"(
[[upstream_groups]]
id = "g"
members = ["a"]
scheduler = "fastest"
[[rules]]
id = "r"
host_exact = "x"
host_suffix = "y"
direct = true
)",
       "configuration error at group g: unknown scheduler: fastest"},
      {R"(
[[upstreams]]
id = "a"
uri = "socks5://127.0.0.1:1080"
[[upstreams]]
id = "b"
uri = "nonsense"
)",
       "configuration error at upstream b: invalid upstream URI: invalid URI format: hop 0: missing scheme (expected protocol://)"},
  });
}

// ---- upstreams ------------------------------------------------------------------------------

TEST(CompileUpstream, DefaultsWithoutSubTables) {
  auto c = compile_text("[[upstreams]]\nid = \"a\"\nuri = \"socks5://127.0.0.1:1080\"\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->upstreams.size(), 1u);
  const auto& u = c->upstreams[0];
  EXPECT_EQ(u.id, "a");
  ASSERT_EQ(u.chain.hops.size(), 1u);
  EXPECT_EQ(u.chain.hops[0].endpoint, (core::HopAddress{"127.0.0.1", 1080}));
  EXPECT_EQ(u.health.interval, 30s);
  EXPECT_EQ(u.health.timeout, 5s);
  EXPECT_EQ(u.health.failures_to_unhealthy, 3u);
  EXPECT_EQ(u.health.successes_to_healthy, 2u);
  EXPECT_EQ(u.health.initial_state, HealthState::Unknown);
  EXPECT_FALSE(u.h2);
}

TEST(CompileUpstream, EmptyH2TableTakesEveryDefault) {
  auto c = compile_text("[[upstreams]]\nid = \"a\"\nuri = \"h2://127.0.0.1:443\"\n[upstreams.h2]\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->upstreams[0].h2);
  const H2Settings& h = *c->upstreams[0].h2;
  EXPECT_EQ(h.max_concurrent_streams, 100u);
  EXPECT_EQ(h.pool_size, 4u);
  EXPECT_EQ(h.idle_timeout, (Duration{60, 0}));
  EXPECT_EQ(h.keepalive_interval, (Duration{30, 0}));
  EXPECT_EQ(h.keepalive_timeout, (Duration{10, 0}));
  EXPECT_EQ(h.stream_receive_window, 65535u);
  EXPECT_EQ(h.connection_receive_window, 65535u);
  EXPECT_EQ(h.max_frame_size, 16384u);
  EXPECT_EQ(h.max_header_list_size, 65535u);
}

TEST(CompileUpstream, ValuesAtTheirEdgesCompile) {
  auto c = compile_text(R"(
[[upstreams]]
id = "edge.1_b-2"
uri = "quic://gate:443"
[upstreams.health]
interval = "0s"
initial_state = "disabled"
[upstreams.h2]
max_frame_size = 1
pool_size = 4294967295
keepalive_interval = "1s"
keepalive_timeout = "1h"
[[upstreams]]
id = ")" + std::string(64, 'x') + R"("
uri = "socks5://gate:1080?insecure"
)");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->upstreams[0].health.interval, 0s);
  EXPECT_EQ(c->upstreams[0].health.initial_state, HealthState::Disabled);
  EXPECT_EQ(c->upstreams[0].h2->max_frame_size, 1u);
  EXPECT_EQ(c->upstreams[0].h2->pool_size, 4294967295u);
  EXPECT_EQ(c->upstreams[0].h2->keepalive_timeout, (Duration{3600, 0}));
  EXPECT_TRUE(c->upstreams[1].chain.hops[0].insecure);
}

TEST(CompileUpstream, Errors) {
  const auto upstream = [](std::string id, std::string uri, std::string tail = "") {
    return "[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + uri + "\"\n" + tail;
  };
  const std::string ok = "socks5://127.0.0.1:1080";
  const std::string pattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";
  expect_errors({
      {upstream("edge 1", ok), "configuration error at upstream edge 1: upstream ID 'edge 1' must match " + pattern},
      {upstream("-edge", ok), "configuration error at upstream -edge: upstream ID '-edge' must match " + pattern},
      {upstream(std::string(65, 'a'), ok), "configuration error at upstream " + std::string(65, 'a') +
                                               ": upstream ID '" + std::string(65, 'a') + "' must match " + pattern},
      {upstream("", ok), "configuration error at upstream : upstream ID '' must match " + pattern},
      {upstream("a", "nonsense"), "configuration error at upstream a: invalid upstream URI: invalid URI format: hop 0: missing scheme (expected protocol://)"},
      {upstream("a", "socks5://127.0.0.1"),
       "configuration error at upstream a: invalid upstream URI: invalid URI format: hop 0: missing port"},
      {upstream("a", "quic://gate:443?insecure"),
       "configuration error at upstream a hop 0: insecure QUIC/H3 requires the insecure-quic feature; rebuild with "
       "--features insecure-quic"},
      {upstream("a", "socks5://a:1080__h3://b:443?insecure"),
       "configuration error at upstream a hop 1: insecure QUIC/H3 requires the insecure-quic feature; rebuild with "
       "--features insecure-quic"},
      {upstream("a", ok, "[upstreams.health]\ninterval = \"30\"\n"),
       "configuration error at upstream a.duration: missing unit in duration: 30"},
      {upstream("a", ok, "[upstreams.health]\ntimeout = \"5x\"\n"),
       "configuration error at upstream a.duration: unknown duration unit: x"},
      {upstream("a", ok, "[upstreams.health]\nfailures_to_unhealthy = 0\n"),
       "configuration error at upstream a.health.failures_to_unhealthy: must be greater than 0"},
      {upstream("a", ok, "[upstreams.health]\nsuccesses_to_healthy = 0\n"),
       "configuration error at upstream a.health.successes_to_healthy: must be greater than 0"},
      {upstream("a", ok, "[upstreams.health]\ninitial_state = \"Healthy\"\n"),
       "configuration error at upstream a.health.initial_state: unknown state 'Healthy', must be one of: unknown, "
       "healthy, unhealthy, disabled"},
      {upstream("a", ok, "[upstreams.h2]\nidle_timeout = \"5x\"\n"),
       "configuration error at upstream a.idle_timeout: configuration error at duration: unknown duration unit: x"},
      {upstream("a", ok, "[upstreams.h2]\nkeepalive_timeout = \"10\"\n"),
       "configuration error at upstream a.keepalive_timeout: configuration error at duration: missing unit in "
       "duration: 10"},
      {upstream("a", ok, "[upstreams.h2]\npool_size = 0\n"), "configuration error at upstream a.pool_size: must be greater than 0"},
      {upstream("a", ok, "[upstreams.h2]\nmax_frame_size = 0\n"),
       "configuration error at upstream a.max_frame_size: must be greater than 0"},
      {upstream("a", ok, "[upstreams.h2]\nconnection_receive_window = 0\n"),
       "configuration error at upstream a.connection_receive_window: must be greater than 0"},
      // The zero stream count is checked before the bad duration that follows it in order.
      {upstream("a", ok, "[upstreams.h2]\nidle_timeout = \"x\"\nmax_concurrent_streams = 0\n"),
       "configuration error at upstream a.max_concurrent_streams: must be greater than 0"},
  });
}

// ---- groups ---------------------------------------------------------------------------------

TEST(CompileGroups, SchedulerAndFallback) {
  auto c = compile_text(R"(
[[upstream_groups]]
id = "g"
members = ["a", "b", "a"]
[[upstream_groups]]
id = "g"
members = []
scheduler = "least-connections"
fallback = "use-unhealthy"
)");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->groups.size(), 2u);
  EXPECT_EQ(*c->groups[0].id, "g");
  EXPECT_EQ(c->groups[0].members, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(c->groups[0].scheduler, SchedulerKind::RoundRobin);
  EXPECT_EQ(c->groups[0].fallback, GroupFallback::Reject);
  EXPECT_EQ(c->groups[1].scheduler, SchedulerKind::LeastConnections);
  EXPECT_EQ(c->groups[1].fallback, GroupFallback::UseUnhealthy);
  EXPECT_EQ(group_id_set(read_ok("[[upstream_groups]]\nid = \"g\"\nmembers = []\n[[upstream_groups]]\nid = \"g\"\n"
                                 "members = []\n").upstream_groups),
            (GroupIdSet{"g"}));

  expect_errors({
      {"[[upstream_groups]]\nid = \"g\"\nmembers = []\nscheduler = \"Round-Robin\"\n",
       "configuration error at group g: unknown scheduler: Round-Robin"},
      {"[[upstream_groups]]\nid = \"g\"\nmembers = []\nfallback = \"unhealthy\"\n",
       "configuration error at group g: unknown fallback: unhealthy"},
      {"[[upstream_groups]]\nid = \"g\"\nmembers = []\nscheduler = \"x\"\nfallback = \"y\"\n",
       "configuration error at group g: unknown scheduler: x"},
  });
}

// ---- rules ----------------------------------------------------------------------------------

const match::HostExact& host_exact_of(const routing::Matcher& m) { return std::get<match::HostExact>(m.node()); }

TEST(CompileRules, SingleKeyForms) {
  auto c = compile_text(R"(
[[upstream_groups]]
id = "proxies"
members = []
[[rules]]
id = "exact"
host_exact = "Example.COM."
direct = true
upstream_group = "nope"
[[rules]]
id = "both-with-any"
host_exact = "a"
host_suffix = "b"
any = true
reject = "blocked"
[[rules]]
id = "match-wins"
match = { host_suffix = "Example.org" }
host_exact = "ignored"
upstream_group = "proxies"
[[rules]]
id = "port"
destination_port = 443
reject = "auth-required"
[[rules]]
id = "none"
direct = true
[routing]
default = "reject"
)");
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->rules.size(), 5u);
  EXPECT_EQ(*c->rules[0].id, "exact");
  EXPECT_EQ(*host_exact_of(c->rules[0].matcher).host, "example.com");
  EXPECT_EQ(c->rules[0].action, routing::RouteAction::direct());
  EXPECT_EQ(c->rules[1].matcher.kind(), MatcherKind::Always);
  EXPECT_EQ(c->rules[1].action, routing::RouteAction::reject(core::RejectReason::Blocked));
  EXPECT_EQ(*std::get<match::HostSuffix>(c->rules[2].matcher.node()).suffix, "example.org");
  EXPECT_EQ(c->rules[2].action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("proxies")));
  EXPECT_EQ(c->rules[3].matcher.kind(), MatcherKind::DestinationPort);
  EXPECT_EQ(c->rules[3].action, routing::RouteAction::reject(core::RejectReason::AuthRequired));
  EXPECT_EQ(c->rules[4].matcher.kind(), MatcherKind::Always);
  EXPECT_EQ(c->default_action, routing::RouteAction::reject(core::RejectReason::Blocked));
}

TEST(CompileRules, DefaultActionIsNotLookedUp) {
  auto c = compile_text("[routing]\ndefault = \"proxies\"\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->default_action, routing::RouteAction::upstream_group(routing::UpstreamGroupId("proxies")));
  auto d = compile_text("[routing]\ndefault = \"direct\"\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->default_action, routing::RouteAction::direct());
}

TEST(CompileRules, RuleErrors) {
  const auto rule = [](std::string body) { return "[[rules]]\nid = \"r\"\n" + body; };
  expect_errors({
      {rule("host_exact = \"a\"\nhost_suffix = \"b\"\ndirect = true\n"), "configuration error at r: ambiguous matcher"},
      {rule("destination_port_regex = \"(\"\nany = true\ndirect = true\n"),
       "configuration error at destination_port_regex: invalid regex '(': missing ): ("},
      {rule("host_regex = \"[\"\ndirect = true\n"), "configuration error at host_regex: invalid regex '[': missing ]: ["},
      {rule("direct = false\n"), "configuration error at r: direct action must be true"},
      {rule("upstream_group = \"g\"\n"), "configuration error at r: unknown upstream group: g"},
      {rule("reject = \"Blocked\"\n"), "configuration error at reject: unknown reject reason: Blocked"},
      {rule("host_exact = \"a\"\n"), "configuration error at r: missing action"},
      // The matcher is compiled before the action.
      {rule("host_exact = \"a\"\nhost_regex = \"b\"\nreject = \"nope\"\n"), "configuration error at r: ambiguous matcher"},
  });
}

// `depth` nested `not` tables around an empty leaf.
std::string nested_not(int depth) {
  std::string expr = "{ listener = \"l\" }";
  for (int i = 0; i < depth; ++i) expr = "{ not = " + expr + " }";
  return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + expr + "\n";
}

std::string all_of_leaves(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? ", " : "") + std::string("{ destination_port = 1 }");
  return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = { all = [" + list + "] }\n";
}

TEST(CompileRules, MatchExpressionLimits) {
  EXPECT_TRUE(compile_text(nested_not(9)));
  EXPECT_EQ(compile_error(nested_not(10)), "configuration error at match: expression exceeds maximum depth (10)");
  EXPECT_TRUE(compile_text(all_of_leaves(99)));
  EXPECT_EQ(compile_error(all_of_leaves(100)), "configuration error at match: expression exceeds maximum node count (100)");
}

TEST(CompileRules, MatchExpressions) {
  auto c = compile_text(R"(
[[rules]]
id = "leaf"
direct = true
match = { listener = "main", transport = "udp" }
[[rules]]
id = "ports"
direct = true
match = { any_of = [{ destination_port_set = [443, 80, 443] }, { destination_port_range = [80, 80] }] }
[[rules]]
id = "first-composite-key"
direct = true
match = { all = [{ protocol = "wss" }], not = { listener = "x" } }
[[rules]]
id = "everything"
direct = true
match = { destination_cidr = "10.0.0.0/8", source_cidr = "::1/128", source_port = 9, identity = "alice", reverse_listener = "rl", host_regex = "^a" }
)");
  ASSERT_TRUE(c) << c.error();
  const auto& leaf = std::get<match::All>(c->rules[0].matcher.node()).children;
  ASSERT_EQ(leaf.size(), 2u);
  EXPECT_EQ(*std::get<match::Listener>(leaf[0].node()).name, "main");
  EXPECT_EQ(std::get<match::Transport>(leaf[1].node()).transport, routing::RouteTransport::Udp);

  const auto& any = std::get<match::Any>(c->rules[1].matcher.node()).children;
  const auto& set = std::get<routing::PortMatcher::Set>(std::get<match::DestinationPort>(any[0].node()).ports.form());
  EXPECT_EQ(*set.ports, (std::vector<uint16_t>{80, 443}));
  const auto& range = std::get<routing::PortMatcher::Range>(std::get<match::DestinationPort>(any[1].node()).ports.form());
  EXPECT_EQ(range.start, 80);
  EXPECT_EQ(range.end, 80);

  // `all` is looked at before `not`; the other key is ignored.
  const auto& all = std::get<match::All>(c->rules[2].matcher.node()).children;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<match::Protocol>(all[0].node()).protocol, core::InboundProtocol::WebSocket);

  // Several leaf keys give All in the fixed key order, not the written one.
  const auto& every = std::get<match::All>(c->rules[3].matcher.node()).children;
  std::vector<MatcherKind> kinds;
  for (const auto& m : every) kinds.push_back(m.kind());
  EXPECT_EQ(kinds, (std::vector<MatcherKind>{MatcherKind::HostRegex, MatcherKind::DestinationCidr, MatcherKind::SourceCidr,
                                             MatcherKind::SourcePort, MatcherKind::Identity, MatcherKind::ReverseListener}));

  // An empty table reads as a composite with nothing set.
  EXPECT_EQ(compile_error("[[rules]]\nid = \"r\"\ndirect = true\nmatch = {}\n"),
            "configuration error at match: composite must have exactly one of: all, any_of, not");
}

TEST(CompileRules, LeafErrors) {
  const auto leaf = [](std::string m) { return "[[rules]]\nid = \"r\"\ndirect = true\nmatch = " + m + "\n"; };
  expect_errors({
      {leaf("{ destination_port_range = [443, 80] }"),
       "configuration error at destination_port_range: PortMatcher::Range start (443) must be <= end (80)"},
      {leaf("{ destination_port_range = [80] }"),
       "configuration error at destination_port_range: must have exactly 2 elements [start, end]"},
      {leaf("{ destination_port_set = [] }"), "configuration error at destination_port_set: must not be empty"},
      {leaf("{ destination_cidr = \"10.0.0.0\" }"),
       "configuration error at destination_cidr: invalid CIDR '10.0.0.0': invalid IP address syntax"},
      {leaf("{ source_cidr = \"10.0.0.0/33\" }"),
       "configuration error at source_cidr: invalid CIDR '10.0.0.0/33': invalid IP address syntax"},
      {leaf("{ protocol = \"HTTP\" }"), "configuration error at protocols: unknown protocol: HTTP"},
      {leaf("{ protocol = \"h3\" }"), "configuration error at protocols: HTTP/3 requires the optional 'quic' feature"},
      {leaf("{ transport = \"TCP\" }"), "configuration error at transport: unknown transport: TCP"},
      {leaf("{ all = [] }"), "configuration error at match.all: must not be empty"},
      {leaf("{ any_of = [] }"), "configuration error at match.any_of: must not be empty"},
      {leaf("{ not = { all = [{ host_regex = \"(\" }] } }"), "configuration error at host_regex: invalid regex '(': missing ): ("},
  });
}

// ---- rules file -----------------------------------------------------------------------------

class RulesFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const std::string path = ::testing::TempDir() + "compile_rules_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string groups(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "[[upstream_groups]]\nid = \"g" + std::to_string(i) + "\"\nmembers = []\n";
    return out;
  }
  static std::string doc(const std::string& path, int group_count) {
    return "rules_file = \"" + path + "\"\n[[rules]]\nid = \"first\"\nany = true\nreject = \"blocked\"\n" +
           groups(group_count);
  }
};

TEST_F(RulesFile, PatternsFollowTheRulesArray) {
  const std::string path = write("# comment\n\n  a  \r\nb");
  for (int group_count : {0, 1}) {
    auto c = compile_text(doc(path, group_count));
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->rules.size(), 3u);
    EXPECT_EQ(*c->rules[0].id, "first");
    EXPECT_EQ(*c->rules[1].id, "rules-file-1");
    EXPECT_EQ(*c->rules[2].id, "rules-file-2");
    EXPECT_EQ(std::get<match::HostRegex>(c->rules[1].matcher.node()).regex.pattern(), "a");
    EXPECT_EQ(std::get<match::HostRegex>(c->rules[2].matcher.node()).regex.pattern(), "b");
    const auto expected = group_count == 0 ? routing::RouteAction::direct()
                                           : routing::RouteAction::upstream_group(routing::UpstreamGroupId("g0"));
    EXPECT_EQ(c->rules[1].action, expected);
    EXPECT_EQ(c->rules[2].action, expected);
  }
}

TEST_F(RulesFile, Errors) {
  // Two groups fail before the file is opened: the path does not exist.
  EXPECT_EQ(compile_error(doc("/nonexistent/rules.txt", 2)),
            "configuration error at rules_file: rules_file routes all rules to a single group; multiple groups are not "
            "supported with rules_file \xE2\x80\x94 use explicit [[rules]] instead");
  EXPECT_EQ(compile_error(doc("/nonexistent/rules.txt", 1)),
            "configuration error at rules_file: failed to read '/nonexistent/rules.txt': failed to read config file: "
            "No such file or directory (os error 2)");
  const std::string bad = write("# one\n\n(\n");
  EXPECT_EQ(compile_error(doc(bad, 0)),
            "configuration error at rules_file: failed to parse '" + bad + "': invalid regex at line 3: missing ): (");
  const std::string big = write(std::string(MAX_CONFIG_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(compile_error(doc(big, 0)), "configuration error at rules_file: failed to read '" + big +
                                            "': failed to read config file: rules file exceeds maximum size of 1048576 bytes");
}

// ---- admin ----------------------------------------------------------------------------------

TEST(CompileAdmin, Defaults) {
  auto c = compile_text("[admin]\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->admin);
  EXPECT_EQ(*c->admin, AdminSettings{});
  EXPECT_EQ(c->admin->bind, "127.0.0.1:9090");
  EXPECT_TRUE(c->admin->enabled);
  EXPECT_TRUE(c->admin->metrics);
  EXPECT_FALSE(c->admin->auth || c->admin->pac);
  EXPECT_TRUE(c->admin->static_content.empty());

  auto full = compile_text(R"(
[admin]
bind = "0.0.0.0:1"
enabled = false
metrics = false
pac = { proxy = "PROXY p:1" }
static_content = [{ path = "/a" }, { path = "/b", content_type = "text/html", body = "<p>" }]
auth = { bearer_token = "tok" }
)");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->admin->bind, "0.0.0.0:1");
  EXPECT_FALSE(full->admin->enabled);
  EXPECT_FALSE(full->admin->metrics);
  EXPECT_EQ(full->admin->pac, (PacSettings{"/pac", "PROXY p:1", {}, {}, true}));
  EXPECT_EQ(full->admin->static_content,
            (std::vector<StaticContentSpec>{{"/a", "text/plain", ""}, {"/b", "text/html", "<p>"}}));
  EXPECT_EQ(full->admin->auth->bearer_token, core::SecretString("tok"));
  EXPECT_FALSE(full->admin->auth->basic_auth);
}

TEST(CompileAdmin, Authentication) {
  const auto env = env_of({{"TOKEN", "from-env"}, {"PASS", "pw"}, {"EMPTY", ""}});
  auto bearer = compile_text("[admin.auth]\nbearer_token = \"lit\"\nbearer_token_env = \"TOKEN\"\n", env);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->admin->auth->bearer_token, core::SecretString("from-env"));
  auto basic = compile_text("[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"PASS\"\n", env);
  ASSERT_TRUE(basic);
  EXPECT_FALSE(basic->admin->auth->bearer_token);
  EXPECT_EQ(basic->admin->auth->basic_auth, (AdminBasicAuth{"u", core::SecretString("pw")}));

  expect_errors(
      {
          {"[admin.auth]\n", "configuration error at admin.auth: authentication requires bearer_token or basic_auth"},
          {"[admin]\nenabled = false\n[admin.auth]\n",
           "configuration error at admin.auth: authentication requires bearer_token or basic_auth"},
          {"[admin.auth]\nbearer_token_env = \"UNSET\"\n",
           "configuration error at admin.auth.bearer_token: environment variable 'UNSET' not set (referenced by "
           "auth_password_env)"},
          {"[admin.auth]\nbearer_token = \"\"\nbasic_auth = { user = \"u\", password = \"p\" }\n",
           "configuration error at admin.auth.bearer_token: bearer token must not be empty"},
          {"[admin.auth]\nbearer_token_env = \"EMPTY\"\n",
           "configuration error at admin.auth.bearer_token: bearer token must not be empty"},
          {"[admin.auth]\nbearer_token = \"t\"\nbasic_auth = { user = \"u\", password = \"p\" }\n",
           "configuration error at admin.auth: configure either bearer_token or basic_auth, not both"},
          {"[admin.auth.basic_auth]\nuser = \"u\"\n",
           "configuration error at admin.auth.basic_auth: basic_auth requires password or password_env"},
          {"[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"EMPTY\"\n",
           "configuration error at admin.auth.basic_auth: basic_auth user and password must not be empty"},
          {"[admin.auth.basic_auth]\nuser = \"\"\npassword = \"p\"\n",
           "configuration error at admin.auth.basic_auth: basic_auth user and password must not be empty"},
          {"[admin.auth.basic_auth]\nuser = \"u\"\npassword_env = \"UNSET\"\n",
           "configuration error at admin.auth.basic_auth: environment variable 'UNSET' not set (referenced by "
           "auth_password_env)"},
      },
      env);
}

}  // namespace
}  // namespace oxbrow::config
