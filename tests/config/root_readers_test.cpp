// The document root and the `process`, `timeouts` and `routing` tables.

#include <gtest/gtest.h>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

// The root keys as the unknown-key message lists them. Names are case-sensitive, so `Version` and
// `[Listeners]` are refused with this same list.
constexpr const char* kRootKeys =
    "one of `version`, `process`, `timeouts`, `listeners`, `upstreams`, `upstream_groups`, "
    "`rules`, `rules_file`, `routing`, `admin`, `reverse_servers`, `reverse_clients`";
// Also the order of the array form of `process`, which has to fill all three positions.
constexpr const char* kProcessKeys = "one of `log_format`, `log_level`, `shutdown_grace`";

// Root errors have an empty path because no key encloses them; errors inside a value name the key
// that holds it. Types are not converted: `1.0` is refused for `version` although it is a whole
// number.
TEST(RootReader, RefusesWhatTheRootCannotHold) {
  // An unknown key is located at the key itself, so the column depends on how it is written:
  // `[Listeners]` gives `1:2`, after the bracket, `timeouts = { read = ... }` gives `1:14`, and a
  // line of its own under `[timeouts]` gives `2:1`. A date counts as a map, so `version` reports a
  // wrong type while `admin`, which does take a table, reports the date's private key as unknown.
  expect_failures({
      {"version = 1\n\nbogus = 1\n", std::string("unknown field `bogus`, expected ") + kRootKeys, "",
       "3:1"},
      {"Version = 1\n", std::string("unknown field `Version`, expected ") + kRootKeys, "", "1:1"},
      {"[Listeners]\n", std::string("unknown field `Listeners`, expected ") + kRootKeys, "", "1:2"},
      {"version = 1.0\n", "invalid type: floating point `1.0`, expected u32", "version", "1:11"},
      {"version = 1979-05-27\n", "invalid type: map, expected u32", "version", "1:11"},
      {"[listeners]\nname = \"a\"\n", "invalid type: map, expected a sequence", "listeners",
       "1:1"},
      {"listeners = \"x\"\n", "invalid type: string \"x\", expected a sequence", "listeners",
       "1:13"},
      {"listeners = [1]\n", "invalid type: integer `1`, expected struct ListenerConfig",
       "listeners", "1:14"},
      {"process = []\n", "invalid length 0, expected struct ProcessConfig with 3 elements",
       "process", "1:11"},
      {"rules_file = 5\n", "invalid type: integer `5`, expected a string", "rules_file", "1:14"},
      {"admin = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `bind`, `enabled`, `metrics`, "
       "`auth`, `pac`, `static_content`",
       "admin", "1:9"},
      {"timeouts = { read = \"5s\" }\n",
       "unknown field `read`, expected `handshake` or `connect`", "timeouts", "1:14"},
      {"[timeouts]\nread = \"5s\"\n", "unknown field `read`, expected `handshake` or `connect`",
       "timeouts", "2:1"},
      // The first error in document order wins: the `process` error, not the later bad key.
      {"[process]\nlog_level = 1\n[nope]\n", "invalid type: integer `1`, expected a string",
       "process.log_level", "2:13"},
      // Of an unknown key and a bad value further on, the key is reported.
      {"bogus = 1\nversion = \"x\"\n", std::string("unknown field `bogus`, expected ") + kRootKeys,
       "", "1:1"},
  });
}

// Both ways of repeating a name are covered: a key assigned twice and a table header opened twice.
TEST(RootReader, RepeatedKeysAreRefusedByTheParserNamingTheRoot) {
  // The comparison with `npos` must come out false, which means the text was found. Only this part
  // of the message is fixed; whatever surrounds it may vary.
  EXPECT_EQ(fail("version = 1\nversion = 1\n").message.find("duplicate key `version` in document root") ==
                std::string::npos,
            false);
  EXPECT_EQ(fail("[process]\n[process]\n").message.find("duplicate key `process` in document root") ==
                std::string::npos,
            false);
}

// A key that is present but empty must stay distinguishable from one that was never written, so
// the lists and tables are optionals.
TEST(RootReader, AbsentKeysStayAbsentAndEmptyOnesArePresent) {
  const ConfigFile empty = read_ok("# only a comment\n\n");
  EXPECT_EQ(empty, ConfigFile{});
  EXPECT_EQ(read_ok(""), ConfigFile{});

  // A quoted key is the same key as the bare one. The bare headers `[process]`, `[timeouts]` and
  // `[routing]` each yield a present table whose fields are unset, which equals a
  // default-constructed one.
  const ConfigFile c = read_ok(
      "\"version\" = 1\nlisteners = []\nrules_file = ''\n[process]\n[timeouts]\n[routing]\n");
  EXPECT_EQ(c.version, 1u);
  ASSERT_TRUE(c.listeners.has_value());
  EXPECT_TRUE(c.listeners->empty());
  EXPECT_EQ(c.rules_file, "");
  EXPECT_EQ(c.process, ProcessConfig{});
  EXPECT_EQ(c.timeouts, TimeoutConfig{});
  EXPECT_EQ(c.routing, RoutingConfig{});
  EXPECT_FALSE(c.upstreams.has_value());
  EXPECT_FALSE(c.admin.has_value());
}

// Checks that the sections work together in one document, with list entries, nested headers and
// inline tables mixed.
TEST(RootReader, AWholeDocumentReads) {
  // A header such as `[listeners.udp]` attaches to the most recent `[[listeners]]` entry, so the
  // order of the sections matters here. Moved above its entry, the header would no longer describe
  // that listener.
  const ConfigFile c = read_ok(R"(
version = 1
rules_file = "rules.toml"

[process]
log_level = "info"

[timeouts]
handshake = "10s"
connect = "5s"

[routing]
default = "g1"

[[listeners]]
name = "socks"
bind = "127.0.0.1:1080"
protocols = ["socks5", "http"]
auth = { type = "password", username = "u", password = "p" }
[listeners.udp]
mode = "relay"
[listeners.tls]
cert = "cert.pem"
key = "key.pem"

[[upstreams]]
id = "up1"
uri = "socks5://127.0.0.1:9050"
health = { mode = "tcp_connect", interval = "30s" }

[[upstream_groups]]
id = "g1"
members = ["up1"]

[[rules]]
id = "local"
match = { any_of = [{ host_suffix = "local" }, { destination_cidr = "10.0.0.0/8" }] }
direct = true

[admin]
bind = "127.0.0.1:9090"
[admin.auth]
bearer_token_env = "ADMIN_TOKEN"
[[admin.static_content]]
path = "/hello"
body = "hi"

[[reverse_servers]]
id = "rs"
control_bind = "127.0.0.1:7000"
external_bind = "127.0.0.1:7001"

[[reverse_clients]]
id = "rc"
server_addr = "127.0.0.1:7000"
)");
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.rules_file, "rules.toml");
  EXPECT_EQ(c.process->log_level, "info");
  EXPECT_EQ(c.timeouts->connect, "5s");
  // The key is `default`; the member carries an underscore because `default` is a C++ keyword.
  EXPECT_EQ(c.routing->default_, "g1");
  ASSERT_EQ(c.listeners->size(), 1u);
  // A reference into the list held by `c`, valid only while `c` is alive.
  const ListenerConfig& l = (*c.listeners)[0];
  EXPECT_EQ(l.protocols, (std::vector<std::string>{"socks5", "http"}));
  EXPECT_EQ(l.auth->password->expose(), "p");
  EXPECT_EQ(l.udp->mode, "relay");
  EXPECT_EQ(l.tls->key, "key.pem");
  EXPECT_EQ((*c.upstreams)[0].health->interval, "30s");
  EXPECT_EQ((*c.upstream_groups)[0].members, std::vector<std::string>{"up1"});
  const RuleConfig& rule = (*c.rules)[0];
  EXPECT_EQ(rule.direct, true);
  EXPECT_EQ(rule.match->composite().any_of->size(), 2u);
  EXPECT_EQ(c.admin->auth->bearer_token_env, "ADMIN_TOKEN");
  EXPECT_EQ((*c.admin->static_content)[0].body, "hi");
  EXPECT_EQ((*c.reverse_servers)[0].external_bind, "127.0.0.1:7001");
  EXPECT_EQ((*c.reverse_clients)[0].server_addr, "127.0.0.1:7000");
}

// Strings are kept as written: an empty `log_level` stays an empty string and does not become an
// absent value.
TEST(ProcessTimeoutsRouting, TableAndArrayForms) {
  // The three tables can also be given as arrays, and elements past the last field are not looked
  // at: `99`, `7` and `{}` have types that would be refused in a field.
  const ConfigFile c = read_ok(
      "process = { log_format = \"json\", log_level = \"\", shutdown_grace = '''30s''' }\n"
      "timeouts = [\"5s\", \"10s\", 99]\n"
      "routing = [\"direct\", 7, {}]\n");
  EXPECT_EQ(c.process, (ProcessConfig{"json", "", "30s"}));
  EXPECT_EQ(c.timeouts, (TimeoutConfig{"5s", "10s"}));
  EXPECT_EQ(c.routing->default_, "direct");

  // The case of the value is preserved, and keys that are not written stay `nullopt`.
  const ConfigFile upper = read_ok("[process]\nlog_level = \"TRACE\"\n");
  EXPECT_EQ(upper.process, (ProcessConfig{std::nullopt, "TRACE", std::nullopt}));
}

// An array that is too short is refused even though the same fields may be left out of the table
// form: `["a", "b"]` fails for `process`, while an empty `[process]` header reads.
TEST(ProcessTimeoutsRouting, Failures) {
  // An error in an array element has the element's position but only the table's path: `timeouts =
  // ["5s", 7]` reports `timeouts` at `1:19`, whereas `routing = { default = 5 }` can name
  // `routing.default`. `[[process]]` makes a list whose first table stands where the `log_format`
  // string belongs, hence `expected a string`.
  expect_failures({
      {"[process]\nshutdown_grace = 30\n", "invalid type: integer `30`, expected a string",
       "process.shutdown_grace", "2:18"},
      {"[process]\nLog_Level = \"x\"\n",
       std::string("unknown field `Log_Level`, expected ") + kProcessKeys, "process", "2:1"},
      {"[routing]\nfallback = \"x\"\n", "unknown field `fallback`, expected `default`", "routing",
       "2:1"},
      {"routing = []\n", "invalid length 0, expected struct RoutingConfig with 1 element",
       "routing", "1:11"},
      {"timeouts = [\"5s\"]\n", "invalid length 1, expected struct TimeoutConfig with 2 elements",
       "timeouts", "1:12"},
      {"timeouts = [\"5s\", 7]\n", "invalid type: integer `7`, expected a string", "timeouts",
       "1:19"},
      {"process = [\"a\", \"b\"]\n",
       "invalid length 2, expected struct ProcessConfig with 3 elements", "process", "1:11"},
      {"[[process]]\nlog_level = \"x\"\n", "invalid type: map, expected a string", "process",
       "1:1"},
      {"process = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kProcessKeys,
       "process", "1:11"},
      {"timeouts = 07:32:00\n",
       "unknown field `$__toml_private_datetime`, expected `handshake` or `connect`", "timeouts",
       "1:12"},
      {"routing = 1979-05-27T00:00:00\n",
       "unknown field `$__toml_private_datetime`, expected `default`", "routing", "1:11"},
      {"[process]\nlog_level = 1979-05-27\n", "invalid type: map, expected a string",
       "process.log_level", "2:13"},
      {"routing = \"direct\"\n", "invalid type: string \"direct\", expected struct RoutingConfig",
       "routing", "1:11"},
      {"process = true\n", "invalid type: boolean `true`, expected struct ProcessConfig", "process",
       "1:11"},
      {"timeouts = 1.5\n", "invalid type: floating point `1.5`, expected struct TimeoutConfig",
       "timeouts", "1:12"},
      {"[process]\nbogus = 1\nlog_level = 2\n",
       std::string("unknown field `bogus`, expected ") + kProcessKeys, "process", "2:1"},
      {"routing = { default = 5 }\n", "invalid type: integer `5`, expected a string",
       "routing.default", "1:23"},
      {"[process]\nlog_level = [\"a\"]\n", "invalid type: sequence, expected a string",
       "process.log_level", "2:13"},
  });
}

}  // namespace
}  // namespace oxbrow::config
