/*
 * Runs small TOML documents through the reader and compares what validation and the security
 * review return, including wording and order. Validation results are flattened to strings and
 * checked as whole lists, so an extra problem fails a test just as a missing one does. A table of
 * documents covers the separate checks, and generated documents cover UDP routing and expression
 * depth. The review tests compare warnings as field and message pairs and skip validation, so a
 * document there only has to be readable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/pipeline/security_review.hpp"
#include "config/pipeline/validate.hpp"
#include "config/reader/read_config.hpp"

namespace oxbrow::config {
namespace {

// Every document here must at least be readable, since validation and review work on the parsed
// ConfigFile. A reader error is recorded as a failure without ending the test, because the fatal
// ASSERT macros can't be used in a function that returns a value.
ConfigFile read(const std::string& toml) {
  auto r = read_config_file(toml);
  // The error is asked for only when there is no value, and its display goes into the failure
  // message.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  // After a failed read the caller gets a default ConfigFile, so the checks that follow run on
  // defaults. In that case look at the reader failure first, as later mismatches may only follow
  // from it.
  return r ? std::move(*r) : ConfigFile{};
}

// Keeps the order in which validation returns its problems, which the expected lists rely on.
// Comparing text also fixes the path and wording of each problem, so rewording a message means
// changing the tables here.
std::vector<std::string> problems(const std::string& toml) {
  std::vector<std::string> out;
  for (const auto& e : validate_config(read(toml))) out.push_back(e.to_string());
  return out;
}

using Lines = std::vector<std::string>;

// One row of the table: a document and everything validation has to say about it.
struct Case {
  const char* name;
  // Also streamed into the failure message, so a failing row shows its whole document.
  std::string toml;
  // The complete result in order. An empty list is a claim too: the document must pass without a
  // problem.
  Lines expected;
};

// Leaves out protocols, so each case has to add its own. Plain keys must be added before any
// [listeners.x] header, because TOML assigns keys after a header to that table. Adding this text
// twice makes a second listener with the same name, which is why auth_on_raw also expects a
// duplicate name at listeners[1].
const std::string kListener = "[[listeners]]\nname = 'a'\nbind = '127.0.0.1:1080'\n";

// Carries one Case per test instance, so a failing row does not stop the others from running.
class Validation : public ::testing::TestWithParam<Case> {};

// The lists are compared as a whole. A change that only swaps two checks in validation therefore
// fails here, although it finds the same problems.
TEST_P(Validation, ReportsEveryProblemInOrder) {
  EXPECT_EQ(problems(GetParam().toml), GetParam().expected) << GetParam().toml;
}

// Many rows also show what is let through. In udp_keys an idle_timeout of '5' fails for lack of a
// unit, but a target_idle_timeout of '0s' draws nothing. The datagram limits are tried at 256,
// just below the minimum of 257, and at 65535, the maximum. In rule_match_leaves index 6 is absent
// from the expected list because a match accepts 'httponly', although refused_names shows a
// listener refusing it. In groups the second 'a' is reported twice, as a duplicate and as unknown.
// URI parts that may hold credentials appear as '****'.
INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        Case{"empty", "", {}},
        Case{"version2", "version = 2\n", {"unsupported config version: 2"}},
        Case{"unknown_protocols", kListener + "protocols = ['http', 'foo', 'bar']\n",
             {"configuration error at listeners[0]: unknown protocol: foo",
              "configuration error at listeners[0]: unknown protocol: bar"}},
        Case{"refused_names", kListener + "protocols = ['tunnel', 'httponly', 'HTTP']\n",
             {"configuration error at listeners[0]: unknown protocol: tunnel",
              "configuration error at listeners[0]: unknown protocol: httponly",
              "configuration error at listeners[0]: unknown protocol: HTTP"}},
        Case{"empty_protocols", kListener + "protocols = []\nconnection_limit = 0\n",
             {"configuration error at listeners[0]: protocols must not be empty",
              "configuration error at listeners[0]: connection_limit must be greater than 0"}},
        Case{"duplicate_names",
             kListener + "protocols = ['http']\n" + kListener + "protocols = ['http']\n" + kListener + "protocols = ['http']\n",
             {"configuration error at listeners[1]: duplicate listener name: a",
              "configuration error at listeners[2]: duplicate listener name: a"}},
        Case{"auth_shape", kListener + "protocols = ['http']\nauth = { type = 'basic', username = '', password = '' }\n",
             {"configuration error at listeners[0]: unknown auth type: basic",
              "configuration error at listeners[0]: auth requires a non-empty username",
              "configuration error at listeners[0]: auth password must not be empty"}},
        Case{"auth_on_raw",
             kListener + "protocols = ['raw']\nfixed_target = '127.0.0.1:80'\n"
                         "auth = { type = 'password', username = 'u', password = 'p' }\n" +
                 kListener + "protocols = ['echo']\nauth = { type = 'password', username = 'u', password_env = 'P' }\n",
             {"configuration error at listeners[0]: auth is not supported on raw or echo listeners: they have no "
              "handshake to carry credentials",
              "configuration error at listeners[1]: duplicate listener name: a",
              "configuration error at listeners[1]: auth is not supported on raw or echo listeners: they have no "
              "handshake to carry credentials"}},
        Case{"auth_beside_raw", kListener + "protocols = ['socks5', 'raw']\nauth = { type = 'password', username = 'u', password = 'p' }\n", {}},
        Case{"auth_env_only", kListener + "protocols = ['http']\nauth = { type = 'password', username = 'u', password_env = 'P' }\n", {}},
        Case{"auth_no_password", kListener + "protocols = ['http']\nauth = { type = 'password', username = 'u' }\n",
             {"configuration error at listeners[0]: auth requires at least one of password or password_env"}},
        Case{"udp_keys",
             kListener + "protocols = ['socks5']\n[listeners.udp]\nbind = 'localhost:5353'\nadvertise = '[::1]'\n"
                         "idle_timeout = '5'\ntarget_idle_timeout = '0s'\nmax_associations = 0\n"
                         "max_targets_per_association = 0\nmax_datagram_size = 256\n",
             {"configuration error at listeners[0].udp.bind: invalid socket address: localhost:5353",
              "configuration error at listeners[0].udp.advertise: invalid IP address: [::1]",
              "configuration error at listeners[0].udp.idle_timeout: invalid duration: 5",
              "configuration error at listeners[0].udp.max_associations: must be greater than 0",
              "configuration error at listeners[0].udp.max_targets_per_association: must be greater than 0",
              "configuration error at listeners[0].udp.max_datagram_size: must be between 257 and 65535, got 256"}},
        Case{"udp_good", kListener + "protocols = ['socks5']\n[listeners.udp]\nbind = '[::1]:5353'\nadvertise = '::1'\nmax_datagram_size = 65535\n", {}},
        Case{"trojan_missing", kListener + "protocols = ['trojan']\n",
             {"configuration error at listeners[0]: trojan protocol requires TLS configuration ([listeners.tls])",
              "configuration error at listeners[0]: trojan protocol requires [listeners.trojan] section with password"}},
        Case{"trojan_table_without_protocol",
             kListener + "protocols = ['http']\n[listeners.trojan]\npassword = ''\nfallback = '127.0.0.1'\n",
             {"configuration error at listeners[0].trojan.password: trojan password must not be empty",
              "configuration error at listeners[0].trojan.fallback: invalid fallback address format: '127.0.0.1' (expected host:port)"}},
        Case{"listener_before_upstream",
             kListener + "protocols = []\n[[upstreams]]\nid = 'u'\nuri = 'nonsense'\n",
             {"configuration error at listeners[0]: protocols must not be empty",
              "configuration error at upstreams[0]: invalid upstream URI: invalid URI format: hop 0: missing scheme "
              "(expected protocol://)"}},
        Case{"upstream_uri_reasons",
             "[[upstreams]]\nid = 'a'\nuri = 'socks5://127.0.0.1:99999'\n[[upstreams]]\nid = 'b'\nuri = 'sock5://127.0.0.1:1080'\n"
             "[[upstreams]]\nid = 'c'\nuri = 'socks5://user:s3cret'\n"
             "[[upstreams]]\nid = 'd'\nuri = 'http://127.0.0.1:1__socks5://u:p@h:1:2'\n",
             {"configuration error at upstreams[0]: invalid upstream URI: invalid port: invalid port '99999': number too "
              "large to fit in target type",
              "configuration error at upstreams[1]: invalid upstream URI: unsupported protocol: sock5",
              "configuration error at upstreams[2]: invalid upstream URI: invalid port: invalid port '****': invalid digit "
              "found in string",
              "configuration error at upstreams[3]: invalid upstream URI: invalid URI format: hop 1: endpoint '****' "
              "contains multiple ':' separators; use [ipv6]:port form for IPv6 literals"}},
        Case{"shadowsocks_methods",
             kListener + "protocols = ['shadowsocks']\nshadowsocks = { method = 'rc4', password = 'p' }\n"
                         "[[listeners]]\nname = 'b'\nbind = '127.0.0.1:1081'\nprotocols = ['shadowsocks']\n"
                         "shadowsocks = { method = 'AES-256-GCM', password = 'p' }\n"
                         "[[listeners]]\nname = 'c'\nbind = '127.0.0.1:1082'\nprotocols = ['shadowsocks']\n"
                         "shadowsocks = { method = 'aes-256-cbc', password = 'p' }\n"
                         "[[upstreams]]\nid = 'a'\nuri = 'ss://rc4-md5:pw@127.0.0.1:8388'\n"
                         "[[upstreams]]\nid = 'b'\nuri = 'socks5://127.0.0.1:1080__ss://chacha20-ietf-poly1305:pw@127.0.0.1:8388'\n"
                         "[[upstreams]]\nid = 'c'\nuri = 'socks5://127.0.0.1:1080__ss://Salsa20:pw@127.0.0.1:8388'\n",
             {"configuration error at listeners[0].shadowsocks.method: legacy stream cipher 'rc4' is not supported; use an "
              "AEAD method (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)",
              "configuration error at listeners[2].shadowsocks.method: unsupported method: aes-256-cbc",
              "configuration error at upstreams[0]: legacy stream cipher 'rc4-md5' is not supported; use an AEAD method "
              "(aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)",
              "configuration error at upstreams[2]: legacy stream cipher 'Salsa20' is not supported; use an AEAD method "
              "(aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)"}},
        Case{"signed_ports",
             "[[listeners]]\nname = 'a'\nbind = '127.0.0.1:+1080'\nprotocols = ['socks5']\n[listeners.udp]\n"
             "bind = '127.0.0.1:+5353'\n"
             "[[listeners]]\nname = 'b'\nbind = '[::1]:+1081'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'c'\nbind = 'localhost:-1'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'd'\nbind = '+1'\nprotocols = ['socks5']\n[listeners.unix]\npath = '/tmp/d.sock'\n"
             "[admin]\nbind = '127.0.0.1:+9090'\n",
             {"configuration error at listeners[0].bind: invalid bind address: 127.0.0.1:+1080",
              "configuration error at listeners[0].udp.bind: invalid socket address: 127.0.0.1:+5353",
              "configuration error at listeners[1].bind: invalid bind address: [::1]:+1081",
              "configuration error at listeners[2].bind: invalid bind address: localhost:-1",
              "configuration error at admin.bind: invalid bind address: 127.0.0.1:+9090"}},
        // The start refuses what is not a socket address, with its own message.
        Case{"binds_left_to_the_start",
             "[[listeners]]\nname = 'a'\nbind = 'localhost:1080'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'b'\nbind = 'proxy.example:1080'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'c'\nbind = '127.0.0.1:70000'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'd'\nbind = '127.0.0.1'\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'e'\nbind = ''\nprotocols = ['socks5']\n"
             "[[listeners]]\nname = 'f'\nbind = '[::1]:1080'\nprotocols = ['socks5']\n",
             {}},
        Case{"upstream_health",
             "[[upstreams]]\nid = 'a'\nuri = 'socks5://127.0.0.1:1080'\n[upstreams.health]\nmode = 'http'\ninterval = '0s'\n"
             "timeout = '5'\nfailures_to_unhealthy = 0\ninitial_state = 'Healthy'\n"
             "[[upstreams]]\nid = 'a'\nuri = 'socks5://127.0.0.1:1081'\n[upstreams.h2]\npool_size = 0\nidle_timeout = '0s'\nmax_frame_size = 1\n",
             {"configuration error at upstreams[0].health.mode: unknown health mode 'http', must be one of: tcp_connect",
              "configuration error at upstreams[0].health.interval: must be greater than 0, got: 0s",
              "configuration error at upstreams[0].health.timeout: invalid duration: 5",
              "configuration error at upstreams[0].health.failures_to_unhealthy: must be greater than 0",
              "configuration error at upstreams[0].health.initial_state: unknown state 'Healthy', must be one of: unknown, healthy, unhealthy, disabled",
              "configuration error at upstreams[1]: duplicate upstream ID: a",
              "configuration error at upstreams[1].h2.pool_size: must be greater than 0"}},
        Case{"groups",
             "[[upstream_groups]]\nid = 'g'\nscheduler = 'round_robin'\nfallback = 'use_unhealthy'\nmembers = ['a', 'a']\n"
             "[[upstream_groups]]\nid = 'g'\nmembers = []\n",
             {"configuration error at upstream_groups[0]: unknown scheduler: round_robin",
              "configuration error at upstream_groups[0]: unknown fallback: use_unhealthy",
              "configuration error at upstream_groups[0]: member 0 references unknown upstream: a",
              "configuration error at upstream_groups[0]: duplicate member 'a' at index 1",
              "configuration error at upstream_groups[0]: member 1 references unknown upstream: a",
              "configuration error at upstream_groups[1]: duplicate group ID: g",
              "configuration error at upstream_groups[1]: upstream group must have at least one member"}},
        Case{"rule_legacy",
             "[[rules]]\nid = 'r0'\nhost_exact = 'a'\nhost_suffix = 'b'\ndirect = true\n"
             "[[rules]]\nid = 'r1'\nhost_regex = '('\ndirect = false\nupstream_group = 'g'\n"
             "[[rules]]\nid = 'r2'\nhost_exact = 'a'\nany = false\nreject = 'denied'\n",
             {"configuration error at rules[0]: rule must have exactly one matcher field",
              "configuration error at rules[1]: invalid host regex: (",
              "configuration error at rules[1]: rule must have exactly one action field",
              "configuration error at rules[1]: action references unknown upstream group: g",
              "configuration error at rules[2]: unknown reject reason: denied"}},
        Case{"rule_match_leaves",
             "[[rules]]\nid = 'r'\nany = true\ndirect = true\n[rules.match]\nall = [\n"
             "  { host_regex = '(' },\n  { destination_cidr = '10.0.0.1' },\n  { destination_port_range = [100, 10] },\n"
             "  { destination_port_range = [1, 2, 3] },\n  { destination_port_set = [] },\n  { protocol = 'ssr' },\n"
             "  { protocol = 'httponly' },\n  { any_of = [] },\n]\n",
             {"configuration error at rules[0]: rule must not combine match with legacy matcher fields",
              "configuration error at rules[0].match.all[0].host_regex: invalid regex: (",
              "configuration error at rules[0].match.all[1].destination_cidr: invalid CIDR: 10.0.0.1",
              "configuration error at rules[0].match.all[2].destination_port_range: start (100) must be <= end (10)",
              "configuration error at rules[0].match.all[3].destination_port_range: must have exactly 2 elements [start, end]",
              "configuration error at rules[0].match.all[4].destination_port_set: must not be empty",
              "configuration error at rules[0].match.all[5].protocol: unknown protocol: ssr",
              "configuration error at rules[0].match.all[7].match.any_of: must not be empty"}},
        Case{"rule_leaf_at_top", "[[rules]]\nid = 'r'\ndirect = true\nmatch = { host_regex = '(' }\n",
             {"configuration error at rules[0].host_regex: invalid regex: ("}},
        Case{"timeouts_process_routing",
             "[timeouts]\nhandshake = '0s'\nconnect = '10'\n[process]\nlog_level = 'INFO'\nshutdown_grace = '0s'\n"
             "[routing]\ndefault = 'Direct'\n",
             {"configuration error at timeouts.handshake: must be greater than 0, got: 0s",
              "configuration error at timeouts.connect: invalid duration: 10",
              "configuration error at process.log_level: unknown log level: INFO",
              "configuration error at routing.default: unknown upstream group or action: Direct"}},
        Case{"admin_binds", "[admin]\nbind = 'gateway:9090'\n",
             {"configuration error at admin.bind: invalid bind address: gateway:9090",
              "configuration error at admin.auth: non-loopback admin binds require authentication"}},
        Case{"admin_localhost", "[admin]\nbind = 'localhost:9090'\n",
             {"configuration error at admin.bind: invalid bind address: localhost:9090"}},
        Case{"admin_disabled", "[admin]\nbind = '0.0.0.0:9090'\nenabled = false\n", {}},
        Case{"admin_auth_shape",
             "[admin]\nbind = '127.0.0.1:9090'\n[admin.auth]\nbearer_token = ''\nbearer_token_env = 'T'\n"
             "[admin.auth.basic_auth]\nuser = ''\npassword = ''\npassword_env = 'P'\n",
             {"configuration error at admin.auth.bearer_token: bearer token must not be empty",
              "configuration error at admin.auth: configure either bearer_token or bearer_token_env, not both",
              "configuration error at admin.auth.basic_auth.user: basic auth username must not be empty",
              "configuration error at admin.auth.basic_auth.password: basic auth password must not be empty",
              "configuration error at admin.auth.basic_auth: configure either password or password_env, not both",
              "configuration error at admin.auth: configure either bearer_token or basic_auth, not both"}}));

// Builds a document with one socks5 listener, an http upstream 'h', a socks5 upstream 's' and a
// group 'g' that a single rule points to. Both upstreams are always defined, so only group
// membership, the listener's UDP settings and the rule's matcher vary between calls. The extra
// member goes inside the array brackets and must start with a comma: ", 's'" turns ['h'] into
// ['h', 's'].
std::string udp_doc(const std::string& listener_udp, const std::string& rule_match, const std::string& extra_member = "") {
  // The listener settings directly follow the listener's own keys, so they can be a plain key such
  // as udp_enabled or a whole [listeners.udp] table. They must end with a newline, or the next
  // header would land on the same line. The matcher comes last for the same reason, which leaves a
  // caller free to append another table.
  std::string doc = "[[listeners]]\nname = 'l'\nbind = '127.0.0.1:1080'\nprotocols = ['socks5']\n" + listener_udp +
                    "[[upstreams]]\nid = 'h'\nuri = 'http://127.0.0.1:3128'\n"
                    "[[upstreams]]\nid = 's'\nuri = 'socks5://127.0.0.1:1081'\n"
                    "[[upstream_groups]]\nid = 'g'\nmembers = ['h'" + extra_member + "]\n"
                    "[[rules]]\nid = 'via-g'\nupstream_group = 'g'\n" + rule_match;
  return doc;
}

// The problem needs three things at once: a listener with UDP on, a group without a UDP-capable
// member, and a rule or default route that could send UDP traffic to that group. The calls below
// change one of these at a time.
TEST(UdpRouteCheck, GroupsWithoutUdpCapableMembers) {
  // This check names the rule by its id, rules[via-g], while the problems in the table above name
  // rules by index.
  const std::string problem =
      "configuration error at rules[via-g].upstream_group: upstream group 'g' contains no UDP-capable upstreams but "
      "is referenced by a rule that could match UDP traffic";
  // A host matcher says nothing about transport, so the rule could match UDP.
  EXPECT_EQ(problems(udp_doc("udp_enabled = true\n", "host_suffix = 'x'\n")), Lines{problem});
  // One capable member is enough: with the socks5 upstream beside the http one the problem goes
  // away.
  EXPECT_EQ(problems(udp_doc("udp_enabled = true\n", "host_suffix = 'x'\n", ", 's'")), Lines{});
  // The listener has no UDP settings at all, so UDP counts as off and the group's members don't
  // matter.
  EXPECT_EQ(problems(udp_doc("", "host_suffix = 'x'\n")), Lines{});
  // The table is present but switched off, which counts as no UDP. The rule has no matcher here,
  // and that alone is not reported as a problem.
  EXPECT_EQ(problems(udp_doc("[listeners.udp]\nenabled = false\n", "")), Lines{});
  // An empty [listeners.udp] table is enough to turn UDP on, without udp_enabled. A rule with no
  // matcher counts as one that could match UDP.
  EXPECT_EQ(problems(udp_doc("[listeners.udp]\n", "")), Lines{problem});
  // The rule can only match TCP, so a group without UDP support is acceptable for it.
  EXPECT_EQ(problems(udp_doc("udp_enabled = true\n", "match = { transport = 'tcp' }\n")), Lines{});
  EXPECT_EQ(problems(udp_doc("udp_enabled = true\n", "match = { transport = 'udp' }\n")), Lines{problem});
  EXPECT_EQ(problems(udp_doc("udp_enabled = true\n", "match = { not = { transport = 'tcp' } }\n")), Lines{});
  // The rule is limited to TCP and so stays silent, which leaves the default route as the only
  // possible source of a problem. Appending [routing] is fine because its header ends the rule's
  // table.
  auto with_default = udp_doc("udp_enabled = true\n", "match = { transport = 'tcp' }\n") + "[routing]\ndefault = 'g'\n";
  // The default route has its own path and its own wording, so it can be told apart from a problem
  // with a rule.
  EXPECT_EQ(problems(with_default),
            Lines{"configuration error at routing.default: upstream group 'g' contains no UDP-capable upstreams but is "
                  "the default route while UDP listeners exist"});
}

// Covers both sides of the depth limit with the same invalid leaf. The regex problem shows that
// the walk reached the leaf, and the depth problem shows that it stopped before it.
TEST(MatchDepth, TenLevelsAreReportedOnce) {
  auto nested = [](int levels) {
    std::string expr = "{ host_regex = '(' }";
    // Wraps from the inside out, adding one `not` per round. Two levels give { not = { not = {
    // host_regex = '(' } } }.
    for (int i = 0; i < levels; ++i) expr = "{ not = " + expr + " }";
    return "[[rules]]\nid = 'r'\ndirect = true\nmatch = " + expr + "\n";
  };
  // Nine `not`s put the leaf at depth 9: it is still examined.
  std::string nine_path = "rules[0]";
  // Each level adds ".match.not" to the path, so two levels would read
  // rules[0].match.not.match.not.
  for (int i = 0; i < 9; ++i) nine_path += ".match.not";
  // The leaf adds only its field name to the path, with no further ".match" before it.
  EXPECT_EQ(problems(nested(9)), Lines{"configuration error at " + nine_path + ".host_regex: invalid regex: ("});
  std::string ten_path = nine_path + ".match.not";
  // At the tenth `not` the depth problem replaces the leaf's problem. The list has a single line,
  // so nothing below the limit is examined and the limit is not reported again on the way back up.
  EXPECT_EQ(problems(nested(10)), Lines{"configuration error at " + ten_path + ": expression exceeds maximum depth (10)"});
}

// Covers three sources of warnings in one document: listener binds, the admin bind and rule
// matchers. Entries that must stay silent are mixed in, so the indexes in the expected fields show
// that skipped entries still count.
TEST(SecurityReview, WarningsInPassOrder) {
  // The localhost listener and the one with a password give no warning. TLS alone does not count
  // as authentication, so 'tls-only' is still reported. The admin bind is reported although the
  // server is disabled, whereas validation accepts such a bind in the admin_disabled row. The
  // second rule spells the alias 'HttpOnly' and draws no warning, so the comparison is
  // case-sensitive.
  const std::string doc =
      "[[listeners]]\nname = 'open'\nbind = '0.0.0.0:1080'\nprotocols = ['socks5']\n"
      "[[listeners]]\nname = 'local'\nbind = 'localhost:1081'\nprotocols = ['socks5']\n"
      "[[listeners]]\nname = 'tls-only'\nbind = '0.0.0.0:1443'\nprotocols = ['http']\n"
      "[listeners.tls]\ncert = 'c.pem'\nkey = 'k.pem'\n"
      "[[listeners]]\nname = 'authed'\nbind = '0.0.0.0:1082'\nprotocols = ['socks5']\n"
      "auth = { type = 'password', username = 'u', password = 'p' }\n"
      "[admin]\nbind = '0.0.0.0:9090'\nenabled = false\n"
      "[[rules]]\nid = 'r'\ndirect = true\nmatch = { any_of = [{ host_exact = 'a' }, { not = { protocol = 'httponly' } }] }\n"
      "[[rules]]\nid = 'q'\ndirect = true\nmatch = { protocol = 'HttpOnly' }\n";
  // The document states no version, yet no warning about that is expected here. That one is added
  // by the loaders, after the warnings of this review.
  const auto warnings = security_review(read(doc));
  // Listeners come first, then admin, then rules. Paths into a match differ from those of
  // validation: here a nested step reads any_of[1].not, without a second ".match" in between. The
  // byte escapes spell an em dash in UTF-8.
  const std::vector<ConfigWarning> expected = {
      {"listeners[0].bind",
       "listener 'open' binds to 0.0.0.0:1080 without authentication \xE2\x80\x94 this may expose the proxy to untrusted networks"},
      {"listeners[2].bind",
       "listener 'tls-only' binds to 0.0.0.0:1443 without authentication \xE2\x80\x94 this may expose the proxy to untrusted networks"},
      {"admin.bind",
       "admin server binds to 0.0.0.0:9090 without authentication \xE2\x80\x94 this may expose admin endpoints to untrusted networks"},
      {"rules[0].match.any_of[1].not.protocol",
       "'httponly' is a vexo compatibility alias for 'http' and does not select distinct protocol semantics"},
  };
  EXPECT_EQ(warnings, expected);
}

// A static route is pointless when something else already answers its path. The review warns about
// it and names what answers instead.
TEST(SecurityReview, StaticRoutesThatAreNeverServed) {
  // The argument lands directly below the [admin] header, so it may start with plain admin keys or
  // with a table of its own. No bind is set, and no bind warning is expected.
  const auto review = [](const std::string& admin) { return security_review(read("[admin]\n" + admin)); };
  // The first and third paths belong to admin endpoints, and the second belongs to the PAC file
  // only if the settings say so. The last, '/pac', stays free in both calls below, so index 3
  // never appears among the warnings.
  const std::string routes =
      "[[admin.static_content]]\npath = '/-/udp'\nbody = 'x'\n"
      "[[admin.static_content]]\npath = '/proxy.pac'\nbody = 'x'\n"
      "[[admin.static_content]]\npath = '/-/reverse'\nbody = 'x'\n"
      "[[admin.static_content]]\npath = '/pac'\nbody = 'x'\n";
  // Warnings follow the order of the routes, not the kind of conflict, so the PAC warning stands
  // between the two about admin endpoints.
  const std::vector<ConfigWarning> expected = {
      {"admin.static_content[0].path", "static path /-/udp is never served: the admin endpoint answers it"},
      {"admin.static_content[1].path", "static path /proxy.pac is never served: the PAC file answers it"},
      {"admin.static_content[2].path", "static path /-/reverse is never served: the admin endpoint answers it"},
  };
  // The PAC settings move the file to '/proxy.pac', which makes the second route collide.
  // Comparing the full list also proves that '/pac' is not reported.
  EXPECT_EQ(review("[admin.pac]\nproxy = 'p:1'\npath = '/proxy.pac'\n" + routes), expected);
  // With the same routes but no [admin.pac] table, only '/-/udp' and '/-/reverse' remain in
  // conflict.
  EXPECT_EQ(review(routes).size(), 2u) << "without PAC settings no path is the PAC file's";
}

}  // namespace
}  // namespace oxbrow::config
