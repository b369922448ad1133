// The `reverse_servers` and `reverse_clients` entries with their `tls` tables.

#include <gtest/gtest.h>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

// Follows `expected` in the unknown-key messages. The order counts as much as the names: the array
// form of an entry is filled in this order, so `max_streams` is the seventh element and
// `vexo_compat` the ninth.
constexpr const char* kServerKeys =
    "one of `id`, `control_bind`, `external_bind`, `auth_username`, `auth_password`, "
    "`auth_password_env`, `max_streams`, `heartbeat_interval`, `vexo_compat`, `tls`";
// The array form of the table uses this order too: `["c", "k"]` sets `cert` and `key`, and the
// last two may be left off.
constexpr const char* kServerTlsKeys = "one of `cert`, `key`, `client_ca`, `require_client_cert`";
// Fifteen keys, again in array order. The first twelve run up to `default_target_port`, which is
// where the shortest array read below ends.
constexpr const char* kClientKeys =
    "one of `id`, `server_addr`, `server_uri`, `auth_username`, `auth_password`, "
    "`auth_password_env`, `reconnect_initial`, `reconnect_max`, `heartbeat_interval`, "
    "`parallel_connections`, `default_target_host`, `default_target_port`, `vexo_compat`, `tls`, "
    "`default_target_listener`";
// `ca` comes before `server_name` although only `server_name` is required, so an array has to fill
// `ca` in order to reach it.
constexpr const char* kClientTlsKeys = "one of `ca`, `server_name`, `client_cert`, `client_key`";

// Entries on lines 1 to 4 (server) and 1 to 3 (client); a test's own lines follow.
const std::string kServer =
    "[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"127.0.0.1:7000\"\n"
    "external_bind = \"127.0.0.1:7001\"\n";
// Both strings end inside the entry, so an appended bare key belongs to that entry and an appended
// `[reverse_clients.tls]` header opens a table under it. Bare keys after such a header would land
// in `tls` instead.
const std::string kClient = "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"127.0.0.1:7000\"\n";

// Reads a document that must hold exactly one server entry. A wrong count is reported with
// `ADD_FAILURE`, since the fatal `ASSERT_` macros only work in functions returning void. The
// caller then continues with a default entry, so its own checks may fail as well.
ReverseServerConfig only_server(const std::string& document) {
  const ConfigFile c = read_ok(document);
  if (!c.reverse_servers || c.reverse_servers->size() != 1) {
    ADD_FAILURE() << "expected one reverse server in:\n" << document;
    return {};
  }
  return (*c.reverse_servers)[0];
}

// Does the same for client entries. The result is a copy because `c`, which owns the list, ends
// with the function.
ReverseClientConfig only_client(const std::string& document) {
  const ConfigFile c = read_ok(document);
  if (!c.reverse_clients || c.reverse_clients->size() != 1) {
    ADD_FAILURE() << "expected one reverse client in:\n" << document;
    return {};
  }
  return (*c.reverse_clients)[0];
}

// Builds an inline array from the first `n` server values in field order, so `array_of(3)` gives
// `["s", "a", "b"]`. `n` must not exceed the twelve values in the table. `tail` goes in just
// before the closing bracket and has to bring its own comma.
std::string array_of(int n, const std::string& tail = "") {
  static const char* values[] = {"\"s\"", "\"a\"", "\"b\"", "\"u\"", "\"p\"", "\"E\"", "5",
                                 "\"30s\"", "true", "[\"c\", \"k\"]", "1", "2"};
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? ", " : "") + values[i];
  return out + tail + "]";
}

TEST(ReverseServerReader, Reads) {
  const auto s = only_server(kServer);
  EXPECT_EQ(s.external_bind, "127.0.0.1:7001");
  EXPECT_FALSE(s.vexo_compat);
  EXPECT_FALSE(s.tls.has_value());
  EXPECT_FALSE(s.auth_password.has_value());

  // 4294967295 is the largest u32, one below the value refused in the failure table. The empty
  // `heartbeat_interval` is accepted here, so the reader checks that it is a string and not that
  // it is a usable duration.
  const auto full = only_server(kServer +
                                "max_streams = 4294967295\nheartbeat_interval = \"\"\n"
                                "vexo_compat = true\nauth_username = \"u\"\n"
                                "[reverse_servers.tls]\ncert = \"c\"\nkey = \"k\"\n"
                                "require_client_cert = true\n");
  EXPECT_EQ(full.max_streams, 4294967295u);
  EXPECT_TRUE(full.vexo_compat);
  EXPECT_TRUE(full.tls->require_client_cert);
  EXPECT_FALSE(full.tls->client_ca.has_value());
  EXPECT_EQ(only_server(kServer + "max_streams = 0\n").max_streams, 0u);

  // Eight is the shortest array that reads. The first eight positions must be filled even where
  // the table form lets the key be absent, while `vexo_compat` and `tls` fall back to their
  // defaults.
  const auto eight = only_server("reverse_servers = [" + array_of(8) + "]");
  EXPECT_EQ(eight.auth_password->expose(), "p");
  EXPECT_EQ(eight.heartbeat_interval, "30s");
  EXPECT_FALSE(eight.vexo_compat);
  EXPECT_FALSE(eight.tls.has_value());
  // Ten fields take ten elements, so the trailing `1` and `2` are surplus and are passed over
  // without an error. The tenth element, `["c", "k"]`, shows the nested table being read by
  // position as well.
  const auto twelve = only_server("reverse_servers = [" + array_of(12) + "]");
  EXPECT_TRUE(twelve.vexo_compat);
  EXPECT_EQ(twelve.tls->key, "k");
  EXPECT_FALSE(twelve.tls->require_client_cert);

  // An empty list and a missing key are different results: the first gives a present, empty vector
  // and the second gives no value.
  EXPECT_TRUE(read_ok("reverse_servers = []").reverse_servers->empty());
  EXPECT_FALSE(read_ok("").reverse_servers.has_value());
}

// Among missing fields the first in key order is named: the entry with only `control_bind` lacks
// two fields and reports `id`. An unknown key is reported ahead of missing ones, as the `Id` entry
// shows.
TEST(ReverseServerReader, Failures) {
  expect_failures({
      {"[[reverse_servers]]\ncontrol_bind = \"a\"\n", "missing field `id`", "reverse_servers",
       "1:1"},
      {"[[reverse_servers]]\nid = \"s\"\n", "missing field `control_bind`", "reverse_servers",
       "1:1"},
      {"[[reverse_servers]]\nid = \"s\"\ncontrol_bind = \"a\"\n", "missing field `external_bind`",
       "reverse_servers", "1:1"},
      {kServer + "max_streams = -1\n", "invalid value: integer `-1`, expected u32",
       "reverse_servers.max_streams", "5:15"},
      {kServer + "max_streams = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
       "reverse_servers.max_streams", "5:15"},
      {kServer + "max_streams = 1.5\n", "invalid type: floating point `1.5`, expected u32",
       "reverse_servers.max_streams", "5:15"},
      {kServer + "heartbeat_interval = 30\n", "invalid type: integer `30`, expected a string",
       "reverse_servers.heartbeat_interval", "5:22"},
      {kServer + "vexo_compat = 1\n", "invalid type: integer `1`, expected a boolean",
       "reverse_servers.vexo_compat", "5:15"},
      {"[[reverse_servers]]\nId = \"s\"\n", std::string("unknown field `Id`, expected ") + kServerKeys,
       "reverse_servers", "2:1"},
      {"[reverse_servers]\nid = \"s\"\n", "invalid type: map, expected a sequence",
       "reverse_servers", "1:1"},
      {"[reverse_servers.tls]\ncert = \"c\"\n", "invalid type: map, expected a sequence",
       "reverse_servers", "1:2"},
      {"reverse_servers = [" + array_of(7) + "]\n",
       "invalid length 7, expected struct ReverseServerConfig with 10 elements", "reverse_servers",
       "1:20"},
      {"reverse_servers = [" + array_of(3) + "]\n",
       "invalid length 3, expected struct ReverseServerConfig with 10 elements", "reverse_servers",
       "1:20"},
      {"reverse_servers = [5]\n", "invalid type: integer `****`, expected struct ReverseServerConfig",
       "reverse_servers", "1:20"},
      {"reverse_servers = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kServerKeys,
       "reverse_servers", "1:20"},
      {kServer + "tls = { cert = \"c\" }\n", "missing field `key`", "reverse_servers.tls", "5:7"},
      {kServer + "tls = {}\n", "missing field `cert`", "reverse_servers.tls", "5:7"},
      {kServer + "tls = 5\n", "invalid type: integer `5`, expected struct ReverseServerTlsConfig",
       "reverse_servers.tls", "5:7"},
      {kServer + "tls = [\"c\"]\n",
       "invalid length 1, expected struct ReverseServerTlsConfig with 4 elements",
       "reverse_servers.tls", "5:7"},
      {kServer + "tls = []\n",
       "invalid length 0, expected struct ReverseServerTlsConfig with 4 elements",
       "reverse_servers.tls", "5:7"},
      {kServer + "[[reverse_servers.tls]]\ncert = \"c\"\n", "invalid type: map, expected a string",
       "reverse_servers.tls", "5:1"},
      {kServer + "[reverse_servers.tls]\ncert = \"c\"\nkey = \"k\"\nalpn = []\n",
       std::string("unknown field `alpn`, expected ") + kServerTlsKeys, "reverse_servers.tls",
       "8:1"},
      {kServer + "tls = { cert = \"c\", key = \"k\", require_client_cert = \"yes\" }\n",
       "invalid type: string \"yes\", expected a boolean", "reverse_servers.tls.require_client_cert",
       "5:54"},
      {kServer + "tls = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kServerTlsKeys,
       "reverse_servers.tls", "5:7"},
  });
  // The shortest array accepted for `tls`; the rows above show that one element or none is
  // refused.
  const auto tls_pair = only_server(kServer + "tls = [\"c\", \"k\"]\n");
  EXPECT_FALSE(tls_pair.tls->client_ca.has_value());
  EXPECT_FALSE(tls_pair.tls->require_client_cert);
}

TEST(ReverseClientReader, Reads) {
  const auto c = only_client(kClient);
  EXPECT_FALSE(c.server_uri.has_value());
  EXPECT_FALSE(c.vexo_compat);
  EXPECT_FALSE(c.tls.has_value());

  // Zero is accepted as a port, so the reader checks only the u16 range. The `tls` table needs
  // nothing beyond `server_name`.
  const auto limits = only_client(kClient +
                                  "parallel_connections = 4294967295\ndefault_target_port = 0\n"
                                  "[reverse_clients.tls]\nserver_name = \"n\"\n");
  EXPECT_EQ(limits.parallel_connections, 4294967295u);
  EXPECT_EQ(limits.default_target_port, 0);
  EXPECT_EQ(limits.tls->server_name, "n");
  EXPECT_FALSE(limits.tls->ca.has_value());

  // The closing bracket is left off so that the same twelve values can be closed as they are or
  // extended with more elements.
  const std::string twelve =
      "[\"c\", \"127.0.0.1:7000\", \"socks5://h:1\", \"u\", \"p\", \"E\", \"1s\", \"30s\", \"5s\", 2, "
      "\"t\", 80";
  // Twelve elements are enough: `vexo_compat`, `tls` and `default_target_listener` may be missing
  // from the end.
  const auto from_array = only_client("reverse_clients = [" + twelve + "]]\n");
  EXPECT_EQ(from_array.server_uri, "socks5://h:1");
  EXPECT_EQ(from_array.default_target_port, 80);
  EXPECT_FALSE(from_array.vexo_compat);
  EXPECT_FALSE(from_array.tls.has_value());
  // Elements thirteen to fifteen fill the last three fields, and the sixteenth, `2`, is surplus
  // and passed over.
  const auto sixteen =
      only_client("reverse_clients = [" + twelve + ", true, [\"ca\", \"n\"], \"local\", 2]]\n");
  EXPECT_TRUE(sixteen.vexo_compat);
  EXPECT_EQ(sixteen.default_target_listener, "local");
  EXPECT_EQ(sixteen.tls->ca, "ca");
  EXPECT_EQ(sixteen.tls->server_name, "n");
  EXPECT_FALSE(sixteen.tls->client_cert.has_value());
}

TEST(ReverseClientReader, Failures) {
  // Errors about a whole list element point at that element: `reverse_clients = [` is 19
  // characters long, which gives column 20.
  expect_failures({
      {"[reverse_clients]\nid = \"c\"\n", "invalid type: map, expected a sequence",
       "reverse_clients", "1:1"},
      {"reverse_clients = [5]\n", "invalid type: integer `****`, expected struct ReverseClientConfig",
       "reverse_clients", "1:20"},
      {"[[reverse_clients]]\nid = \"c\"\n", "missing field `server_addr`", "reverse_clients", "1:1"},
      {"[[reverse_clients]]\nauth_username = \"u\"\n", "missing field `id`", "reverse_clients",
       "1:1"},
      {"[[reverse_clients]]\nproxy = \"p\"\n",
       std::string("unknown field `proxy`, expected ") + kClientKeys, "reverse_clients", "2:1"},
      {kClient + "parallel_connections = -1\n", "invalid value: integer `-1`, expected u32",
       "reverse_clients.parallel_connections", "4:24"},
      {kClient + "default_target_port = 65536\n", "invalid value: integer `65536`, expected u16",
       "reverse_clients.default_target_port", "4:23"},
      {kClient + "heartbeat_interval = 30\n", "invalid type: integer `30`, expected a string",
       "reverse_clients.heartbeat_interval", "4:22"},
      {kClient + "tls = {}\n", "missing field `server_name`", "reverse_clients.tls", "4:7"},
      {kClient + "tls = 1\n", "invalid type: integer `1`, expected struct ReverseClientTlsConfig",
       "reverse_clients.tls", "4:7"},
      {"reverse_clients = [[\"c1\",\"127.0.0.1:7000\"]]\n",
       "invalid length 3, expected struct ReverseClientConfig with 15 elements", "reverse_clients",
       "1:20"},
      {"reverse_clients = [[\"c1\"]]\n",
       "invalid length 1, expected struct ReverseClientConfig with 15 elements", "reverse_clients",
       "1:20"},
      {"reverse_clients = [[\"c\", \"a\", \"u\", \"n\"]]\n",
       "invalid length 4, expected struct ReverseClientConfig with 15 elements", "reverse_clients",
       "1:20"},
      {kClient + "tls = [\"ca\"]\n",
       "invalid length 1, expected struct ReverseClientTlsConfig with 4 elements",
       "reverse_clients.tls", "4:7"},
      {kClient + "tls = []\n",
       "invalid length 1, expected struct ReverseClientTlsConfig with 4 elements",
       "reverse_clients.tls", "4:7"},
      {"reverse_clients = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kClientKeys,
       "reverse_clients", "1:20"},
      {kClient + "tls = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kClientTlsKeys,
       "reverse_clients.tls", "4:7"},
      {kClient + "[reverse_clients.tls]\nserver_name = \"n\"\nsni = \"x\"\n",
       std::string("unknown field `sni`, expected ") + kClientTlsKeys, "reverse_clients.tls",
       "6:1"},
  });
}

// Two entries with passwords are read before the third fails on `max_streams`, so their secrets
// already exist when the error is returned. The test checks that the storage of both is zeroed.
TEST(ReverseSecrets, RecordsReadBeforeAFailingEntryAreWiped) {
  std::vector<std::string> wiped;
  // The observer copies the bytes it is handed at each wipe, so `wiped` keeps their content after
  // the storage itself is gone. It captures `wiped` by reference and is installed through a static
  // function, so it must not outlive this test.
  core::SecretString::set_wipe_observer_for_tests(
      [&](const unsigned char* storage, std::size_t capacity) {
        wiped.emplace_back(reinterpret_cast<const char*>(storage), capacity);
      });
  const auto r = read_config_file(kServer + "auth_password = \"first-pw\"\n" + kServer +
                                  "auth_password = \"second-pw\"\n" + kServer + "max_streams = -1\n");
  // Removed before the first `ASSERT_`, because a failed one returns at once and would leave the
  // observer pointing at a destroyed vector.
  core::SecretString::set_wipe_observer_for_tests(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u32");
  // Counts the zeroed buffers of one exact size. The two passwords differ in length, 8 and 9
  // bytes, so the size tells which one was wiped.
  const auto sized = [&](std::size_t n) {
    return std::count_if(wiped.begin(), wiped.end(), [&](auto& w) {
      return w.size() == n && w == std::string(n, '\0');
    });
  };
  EXPECT_GE(sized(8), 1);  // "first-pw"
  EXPECT_GE(sized(9), 1);  // "second-pw"
  // Covers wipes of other sizes too: a buffer reported with a nonzero byte left in it fails the
  // test.
  for (const auto& w : wiped) EXPECT_EQ(w, std::string(w.size(), '\0'));
}

}  // namespace
}  // namespace oxbrow::config
