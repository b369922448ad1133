// The `listeners` list, the listener table and its eight sub-tables.

#include <gtest/gtest.h>

#include <cstring>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

// Feeds small TOML documents to the configuration reader and checks either the record it returns
// or the message, key path and position of its first error. Reading cases go through
// only_listener, which insists on a single entry; failing cases go through expect_failures, which
// compares all three parts of the error. Each table can be written as a header, as an inline table
// or as an array of values in field order, and the tests cover how these forms differ. The key
// lists are shared so that a new field is updated in one place, in its declared order.
constexpr const char* kListenerKeys =
    "one of `name`, `bind`, `protocols`, `reuse_port`, `connection_limit`, `auth`, `udp_enabled`, "
    "`udp`, `tls`, `shadowsocks`, `ssr`, `trojan`, `transparent`, `unix`, `fixed_target`, "
    "`local_bind`";
// The order matters twice: it is the order printed in the error, and it is also the order of
// values when udp is written as an array.
constexpr const char* kUdpKeys =
    "one of `enabled`, `mode`, `bind`, `advertise`, `idle_timeout`, `target_idle_timeout`, "
    "`max_associations`, `max_targets_per_association`, `max_datagram_size`, `client_pin`, "
    "`allow_private_egress`, `max_associations_global`, `fixed_target`, "
    "`upstream_connect_timeout`, `upstream_udp_bind`";
// Listed in array order too: [\"t\", \"u\", \"p\", \"e\"] fills type, username, password and
// password_env.
constexpr const char* kAuthKeys = "one of `type`, `username`, `password`, `password_env`";

// A complete listener on lines 1 to 4; a test's own lines start at line 5.
const std::string kListener =
    "[[listeners]]\nname = \"a\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n";

// Reads a document that must hold exactly one listener and returns a copy of it. A fatal assertion
// cannot be used in a function that returns a value, so a wrong count records a failure and
// returns an empty record. The caller then continues, and its own checks may fail as well.
ListenerConfig only_listener(const std::string& document) {
  const ConfigFile c = read_ok(document);
  if (!c.listeners || c.listeners->size() != 1) {
    ADD_FAILURE() << "expected one listener in:\n" << document;
    return {};
  }
  return (*c.listeners)[0];
}

// Key order differs between the two documents, yet the records must be equal. The reader only
// records what is written: the duplicate protocol, the empty bind and the limit of 0 all survive,
// because judging them is not its task.
TEST(ListenerReader, TableAndInlineFormsGiveTheSameRecord) {
  const auto table = only_listener(
      "[[listeners]]\nprotocols = [\"http\", \"http\"]\nbind = \"\"\nname = \"n\"\n"
      "connection_limit = 0\nreuse_port = false\nfixed_target = \"h:1\"\n");
  const auto inline_form = only_listener(
      "listeners = [{ name = \"n\", bind = \"\", protocols = [\"http\", \"http\"], "
      "connection_limit = 0, reuse_port = false, fixed_target = \"h:1\" }]\n");
  EXPECT_EQ(table, inline_form);
  EXPECT_EQ(table.protocols, (std::vector<std::string>{"http", "http"}));
  // Zero and false are stored as given values. They must not be confused with absent keys, which
  // the checks below expect to have no value at all.
  EXPECT_EQ(table.connection_limit, 0u);
  EXPECT_EQ(table.reuse_port, false);
  EXPECT_FALSE(table.udp_enabled.has_value());
  EXPECT_FALSE(table.tls.has_value());

  EXPECT_TRUE(only_listener("listeners = [{ name = \"n\", bind = \"b\", protocols = [] }]")
                  .protocols.empty());
  // This is the largest value a u32 holds, 2^32 - 1. The failure table tries the next integer up
  // and expects it to be refused.
  EXPECT_EQ(only_listener(kListener + "connection_limit = 4294967295\n").connection_limit,
            4294967295u);
  // An empty list is present but has no entries, so the optional can be dereferenced here.
  EXPECT_TRUE(read_ok("listeners = []").listeners->empty());
}

// Builds arrays with zero to five leading values, all too short. An array may stop early only
// where the remaining fields can all be absent, and for a listener that is so from six values on.
TEST(ListenerReader, ArrayFormLengths) {
  const std::string elements[] = {"\"a\"", "\"b\"", "[\"socks5\"]", "true", "5",
                                  "{ type = \"password\" }"};
  for (std::size_t n = 0; n <= 5; ++n) {
    std::string doc = "listeners = [[";
    for (std::size_t i = 0; i < n; ++i) doc += (i ? ", " : "") + elements[i];
    doc += "]]\n";
    // The number in the message is the zero-based position at which reading gave up, not always
    // the count of values. With three values, position 3 (reuse_port) may be missing without an
    // error, so reading stops at position 4 (connection_limit). Four values also stop at 4, and
    // five stop at 5 (auth).
    const std::size_t position = n == 3 ? 4 : n;
    EXPECT_EQ(fail(doc).message, "invalid length " + std::to_string(position) +
                                     ", expected struct ListenerConfig with 16 elements")
        << doc;
  }
  EXPECT_EQ(fail("listeners = [[\"a\",\"127.0.0.1:1080\",[\"socks5\"]]]").message,
            "invalid length 4, expected struct ListenerConfig with 16 elements");

  // Six values are the shortest array that is accepted. Everything from udp_enabled onward is then
  // absent, even though the array form demanded the earlier optional fields.
  const auto six = only_listener(
      "listeners = [[\"a\", \"b\", [\"socks5\"], true, 5, { type = \"password\" }]]\n");
  EXPECT_EQ(six.reuse_port, true);
  EXPECT_EQ(six.connection_limit, 5u);
  EXPECT_EQ(six.auth->type, "password");
  EXPECT_FALSE(six.udp.has_value());
  EXPECT_FALSE(six.local_bind.has_value());

  // Sixteen values fill every field and four more follow. The extras are ignored whatever their
  // type, so a long array is not an error while a short one can be. Nested tables are given as
  // arrays as well, which exercises the positional form at both levels.
  std::string twenty = "listeners = [[\"a\", \"b\", [\"socks5\"], true, 5, [\"p\", \"u\", \"pw\", \"e\"], "
                       "true, {}, [\"c\", \"k\"], [\"m\", \"pw\"], [], [\"pw\"], [true, \"redir\"], "
                       "[\"/s\", true, 0o660], \"t:1\", \"0.0.0.0\", 1, 2, 3, {}]]\n";
  const auto full = only_listener(twenty);
  EXPECT_EQ(full.local_bind, "0.0.0.0");
  // The octal literal 0o660 is 6 * 64 + 6 * 8 = 432 in decimal.
  EXPECT_EQ(full.unix->mode, 432u);
  EXPECT_EQ(full.auth->password->expose(), "pw");
  EXPECT_EQ(full.trojan->password.expose(), "pw");
  EXPECT_EQ(full.ssr, SsrListenerConfig{});
}

TEST(ListenerReader, Failures) {
  // Paths and positions follow fixed rules. A value of the wrong type is reported at the value,
  // with its field in the path. An unknown key is reported at the key, with the enclosing table as
  // path. A missing field is reported where the table starts. Paths carry no list index, and
  // values inside an array-form listener carry no field name. Entries are read in document order,
  // so whichever of bogus and name comes first decides the error. A TOML date is presented as a
  // map with one private key, hence its unknown field message.
  expect_failures({
      {"[listeners]\nname = \"a\"\n", "invalid type: map, expected a sequence", "listeners", "1:1"},
      {"listeners = { name = \"a\" }\n", "invalid type: map, expected a sequence", "listeners",
       "1:13"},
      {"listeners = 1979-05-27\n", "invalid type: map, expected a sequence", "listeners", "1:13"},
      {"listeners = [5]\n", "invalid type: integer `5`, expected struct ListenerConfig", "listeners",
       "1:14"},
      {"listeners = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kListenerKeys,
       "listeners", "1:14"},
      {"[[listeners]]\n", "missing field `name`", "listeners", "1:1"},
      {"[[listeners]]\nname = \"a\"\nprotocols = []\n", "missing field `bind`", "listeners", "1:1"},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\n", "missing field `protocols`", "listeners",
       "1:1"},
      {"[[listeners]]\nName = \"a\"\n",
       std::string("unknown field `Name`, expected ") + kListenerKeys, "listeners", "2:1"},
      {"[[listeners]]\nreuse-port = true\n",
       std::string("unknown field `reuse-port`, expected ") + kListenerKeys, "listeners", "2:1"},
      {"[[listeners]]\nbogus = 1\nname = 2\n",
       std::string("unknown field `bogus`, expected ") + kListenerKeys, "listeners", "2:1"},
      {"[[listeners]]\nname = 2\nbogus = 1\n", "invalid type: integer `2`, expected a string",
       "listeners.name", "2:8"},
      {kListener + "connection_limit = -1\n", "invalid value: integer `-1`, expected u32",
       "listeners.connection_limit", "5:20"},
      {kListener + "connection_limit = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", "listeners.connection_limit", "5:20"},
      {kListener + "connection_limit = 1.5\n", "invalid type: floating point `1.5`, expected u32",
       "listeners.connection_limit", "5:20"},
      {kListener + "connection_limit = \"10\"\n", "invalid type: string \"10\", expected u32",
       "listeners.connection_limit", "5:20"},
      {kListener + "reuse_port = 1\n", "invalid type: integer `1`, expected a boolean",
       "listeners.reuse_port", "5:14"},
      {kListener + "udp_enabled = \"true\"\n", "invalid type: string \"true\", expected a boolean",
       "listeners.udp_enabled", "5:15"},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = \"socks5\"\n",
       "invalid type: string \"socks5\", expected a sequence", "listeners.protocols", "4:13"},
      {"[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = [\"socks5\", 1]\n",
       "invalid type: integer `1`, expected a string", "listeners.protocols", "4:24"},
      {kListener + "tls = 5\n", "invalid type: integer `5`, expected struct ListenerTlsConfig",
       "listeners.tls", "5:7"},
      {kListener + "tls = \"x\"\n", "invalid type: string \"x\", expected struct ListenerTlsConfig",
       "listeners.tls", "5:7"},
      {kListener + "tls = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `cert`, `key`, `alpn`",
       "listeners.tls", "5:7"},
      {kListener + "name2 = \"x\\\"y\\n\"\n",
       std::string("unknown field `name2`, expected ") + kListenerKeys, "listeners", "5:1"},
      {kListener + "fixed_target = \"a\\\"b\\nc\"\nx = 1\n",
       std::string("unknown field `x`, expected ") + kListenerKeys, "listeners", "6:1"},
      {kListener + "local_bind = [\"a\"]\n", "invalid type: sequence, expected a string",
       "listeners.local_bind", "5:14"},
      {kListener + "local_bind = { a = 1 }\n", "invalid type: map, expected a string",
       "listeners.local_bind", "5:14"},
      {kListener + "[[listeners]]\nname = \"b\"\n", "missing field `bind`", "listeners", "5:1"},
      {"listeners = [[\"a\", \"b\", [\"socks5\"], 1]]\n",
       "invalid type: integer `1`, expected a boolean", "listeners", "1:37"},
  });
  // Quotes and line breaks inside a string value are escaped in the message, so the error stays on
  // one line.
  EXPECT_EQ(fail(kListener + "reuse_port = \"a\\\"b\\nc\"\n").message,
            "invalid type: string \"a\\\"b\\nc\", expected a boolean");
}

// An empty table, in either form, gives a present record with nothing set, which is different from
// having no udp table.
TEST(ListenerUdpTable, Reads) {
  EXPECT_EQ(only_listener(kListener + "[listeners.udp]\n").udp, ListenerUdpConfig{});
  EXPECT_EQ(only_listener(kListener + "udp = {}\n").udp, ListenerUdpConfig{});
  const auto udp = *only_listener(kListener +
                                  "udp = { mode = \"echo\", max_datagram_size = 0, "
                                  "max_associations = 9223372036854775807 }\n")
                        .udp;
  EXPECT_EQ(udp.mode, "echo");
  EXPECT_EQ(udp.max_datagram_size, 0u);
  // TOML integers are signed 64-bit, so this is the largest value a document can express, and it
  // has to reach the unsigned field unchanged.
  EXPECT_EQ(udp.max_associations, 9223372036854775807u);
  EXPECT_FALSE(udp.enabled.has_value());

  // The closing bracket is left off on purpose, so the use below can append a sixteenth value and
  // show that it is ignored.
  const std::string fifteen =
      "[true, \"relay\", \"b\", \"a\", \"60s\", \"30s\", 1, 2, 3, true, false, 4, \"t:1\", \"10s\", "
      "\"u\"";
  const auto full = *only_listener(kListener + "udp = " + fifteen + ", \"ignored\"]\n").udp;
  EXPECT_EQ(full.upstream_udp_bind, "u");
  EXPECT_EQ(full.allow_private_egress, false);
  EXPECT_EQ(full.fixed_target, "t:1");
}

// Besides types and unknown keys, this covers arrays that are too short and the double-bracket
// header. That header creates an array holding one table, so it is read by position: the table
// meets the first field, enabled, and the error says a map was found where a boolean was expected.
TEST(ListenerUdpTable, Failures) {
  // Twelve values end just before fixed_target at position 12. That field may be missing without
  // an error, so the message names position 13, upstream_connect_timeout. The variant with
  // thirteen values, made by cutting off the bracket, reports 13 as well.
  const std::string twelve = "[true, \"m\", \"b\", \"a\", \"1s\", \"2s\", 1, 2, 3, true, false, 4]";
  expect_failures({
      {kListener + "udp = true\n", "invalid type: boolean `true`, expected struct ListenerUdpConfig",
       "listeners.udp", "5:7"},
      {kListener + "udp = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kUdpKeys,
       "listeners.udp", "5:7"},
      {kListener + "[listeners.udp]\nEnabled = true\n",
       std::string("unknown field `Enabled`, expected ") + kUdpKeys, "listeners.udp", "6:1"},
      {kListener + "[listeners.udp]\nmax_associations = -1\nbogus = 1\n",
       "invalid value: integer `-1`, expected usize", "listeners.udp.max_associations", "6:20"},
      {kListener + "udp = { max_associations = 1.5 }\n",
       "invalid type: floating point `1.5`, expected usize", "listeners.udp.max_associations",
       "5:28"},
      {kListener + "udp = { idle_timeout = 60 }\n", "invalid type: integer `60`, expected a string",
       "listeners.udp.idle_timeout", "5:24"},
      {kListener + "udp = { enabled = 1 }\n", "invalid type: integer `1`, expected a boolean",
       "listeners.udp.enabled", "5:19"},
      {kListener + "udp = []\n",
       "invalid length 0, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
       "5:7"},
      {kListener + "udp = " + twelve + "\n",
       "invalid length 13, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
       "5:7"},
      {kListener + "udp = " + twelve.substr(0, twelve.size() - 1) + ", \"t\"]\n",
       "invalid length 13, expected struct ListenerUdpConfig with 15 elements", "listeners.udp",
       "5:7"},
      {kListener + "[[listeners.udp]]\nenabled = true\n", "invalid type: map, expected a boolean",
       "listeners.udp", "5:1"},
  });
}

TEST(ListenerAuthTable, Reads) {
  // Only type is mandatory, and even an empty one is accepted. Whether the type is known and has
  // the credentials it needs is not decided by the reader.
  const auto only_type = *only_listener(kListener + "auth = { type = \"\" }\n").auth;
  EXPECT_EQ(only_type.type, "");
  EXPECT_FALSE(only_type.username.has_value());
  EXPECT_FALSE(only_type.password.has_value());

  // A literal password and password_env may both be present. The reader keeps both and does not
  // choose between them, and an empty variable name still counts as given.
  const auto both = *only_listener(kListener +
                                   "[listeners.auth]\ntype = \"password\"\npassword = \"p\"\n"
                                   "password_env = \"\"\n")
                         .auth;
  EXPECT_EQ(both.password->expose(), "p");
  EXPECT_EQ(both.password_env, "");

  // Four values fill the table and the fifth is dropped. Fewer than four are refused, although the
  // table form needs only type.
  const auto array = *only_listener(kListener + "auth = [\"t\", \"u\", \"p\", \"e\", \"x\"]\n").auth;
  EXPECT_EQ(array.type, "t");
  EXPECT_EQ(array.username, "u");
  EXPECT_EQ(array.password->expose(), "p");
  EXPECT_EQ(array.password_env, "e");
}

TEST(ListenerAuthTable, Failures) {
  // Values that could be a password are masked. That holds for a wrongly typed password field and
  // for a scalar in place of the whole table, whose type stays visible while the value becomes
  // ****. The user name position in the array form is not masked, so the 2 appears as written. A
  // missing type is reported at the header, or at the opening brace of an inline table.
  expect_failures({
      {kListener + "[listeners.auth]\nusername = \"u\"\npassword = \"p\"\n", "missing field `type`",
       "listeners.auth", "5:1"},
      {kListener + "auth = {}\n", "missing field `type`", "listeners.auth", "5:8"},
      {kListener + "auth = { user = \"u\" }\n",
       std::string("unknown field `user`, expected ") + kAuthKeys, "listeners.auth", "5:10"},
      {kListener + "auth = { Type = \"u\" }\n",
       std::string("unknown field `Type`, expected ") + kAuthKeys, "listeners.auth", "5:10"},
      {kListener + "auth = { type = \"p\", password = 5 }\n",
       "invalid type: integer `****`, expected a string", "listeners.auth.password", "5:33"},
      {kListener + "auth = \"x\"\n", "invalid type: string \"****\", expected struct AuthConfig",
       "listeners.auth", "5:8"},
      {kListener + "auth = false\n", "invalid type: boolean `****`, expected struct AuthConfig",
       "listeners.auth", "5:8"},
      {kListener + "auth = []\n", "invalid length 0, expected struct AuthConfig with 4 elements",
       "listeners.auth", "5:8"},
      {kListener + "auth = [\"a\", \"b\", \"c\"]\n",
       "invalid length 3, expected struct AuthConfig with 4 elements", "listeners.auth", "5:8"},
      {kListener + "auth = [\"a\", 2]\n", "invalid type: integer `2`, expected a string",
       "listeners.auth", "5:14"},
      {kListener + "[[listeners.auth]]\ntype = \"p\"\n", "invalid type: map, expected a string",
       "listeners.auth", "5:1"},
      {kListener + "auth = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kAuthKeys,
       "listeners.auth", "5:8"},
  });
}

TEST(ShadowsocksAndSsrTables, Reads) {
  // Two values are enough here, unlike for auth, because the prefix and the plugin list may both
  // be left out of the array.
  const auto ss = *only_listener(kListener + "shadowsocks = [\"aes-256-gcm\", \"pw\"]\n").shadowsocks;
  EXPECT_EQ(ss.method, "aes-256-gcm");
  EXPECT_EQ(ss.password.expose(), "pw");
  EXPECT_FALSE(ss.auth_prefix.has_value());
  // The plugin list is a plain vector, so leaving it out and writing an empty list give the same
  // record. That differs from alpn in the TLS table, where the two can be told apart.
  EXPECT_TRUE(ss.plugins.empty());

  const auto table = *only_listener(kListener +
                                    "[listeners.shadowsocks]\nmethod = \"\"\npassword = \"\"\n"
                                    "auth_prefix = \"\"\nplugins = [\"a\", \"nope\"]\n")
                          .shadowsocks;
  EXPECT_EQ(table.auth_prefix, "");
  // Plugin names are copied without being looked up, so an unknown one passes the reader.
  EXPECT_EQ(table.plugins, (std::vector<std::string>{"a", "nope"}));

  // All three spellings must equal a default record: an empty inline table, an empty array, and a
  // table whose only key is an empty list. No ssr field is mandatory, which is why the empty array
  // is not too short.
  for (const char* empty : {"ssr = {}\n", "ssr = []\n", "[listeners.ssr]\nplugins = []\n"}) {
    EXPECT_EQ(only_listener(kListener + empty).ssr, SsrListenerConfig{}) << empty;
  }
  const auto ssr = *only_listener(kListener + "ssr = [\"pre\", [\"p\"], 99]\n").ssr;
  EXPECT_EQ(ssr.auth_prefix, "pre");
  EXPECT_EQ(ssr.plugins, std::vector<std::string>{"p"});
}

// The method and password are required and are checked in that order, so an empty table names
// method first. A password_env key is unknown here, unlike in the auth table. A scalar in place of
// shadowsocks is masked because the table holds a password, while ssr = true is shown as written.
// A bad plugin element is located by its column, and the path ends at plugins.
TEST(ShadowsocksAndSsrTables, Failures) {
  constexpr const char* ss_keys = "one of `method`, `password`, `auth_prefix`, `plugins`";
  expect_failures({
      {kListener + "shadowsocks = {}\n", "missing field `method`", "listeners.shadowsocks", "5:15"},
      {kListener + "shadowsocks = { method = \"m\" }\n", "missing field `password`",
       "listeners.shadowsocks", "5:15"},
      {kListener + "shadowsocks = { method = \"m\", password = \"p\", password_env = \"E\" }\n",
       std::string("unknown field `password_env`, expected ") + ss_keys, "listeners.shadowsocks",
       "5:47"},
      {kListener + "shadowsocks = { bogus = 1 }\n", std::string("unknown field `bogus`, expected ") +
                                                        ss_keys,
       "listeners.shadowsocks", "5:17"},
      {kListener + "shadowsocks = { Method = \"m\" }\n",
       std::string("unknown field `Method`, expected ") + ss_keys, "listeners.shadowsocks", "5:17"},
      {kListener + "ssr = { method = \"m\" }\n",
       "unknown field `method`, expected `auth_prefix` or `plugins`", "listeners.ssr", "5:9"},
      {kListener + "shadowsocks = []\n",
       "invalid length 0, expected struct ShadowsocksListenerConfig with 4 elements",
       "listeners.shadowsocks", "5:15"},
      {kListener + "shadowsocks = [\"m\"]\n",
       "invalid length 1, expected struct ShadowsocksListenerConfig with 4 elements",
       "listeners.shadowsocks", "5:15"},
      {kListener + "shadowsocks = { method = \"m\", password = \"p\", plugins = \"x\" }\n",
       "invalid type: string \"x\", expected a sequence", "listeners.shadowsocks.plugins", "5:57"},
      {kListener + "shadowsocks = { method = \"m\", password = \"p\", plugins = [\"x\", 2] }\n",
       "invalid type: integer `2`, expected a string", "listeners.shadowsocks.plugins", "5:63"},
      {kListener + "shadowsocks = \"x\"\n",
       "invalid type: string \"****\", expected struct ShadowsocksListenerConfig",
       "listeners.shadowsocks", "5:15"},
      {kListener + "ssr = true\n", "invalid type: boolean `true`, expected struct SsrListenerConfig",
       "listeners.ssr", "5:7"},
  });
}

// The password must be present but may be empty. A single value is a valid array because fallback
// is optional, and a third value is ignored.
TEST(TrojanTable, ReadsAndFails) {
  const auto t = *only_listener(kListener + "trojan = { password = \"\", fallback = \"\" }\n").trojan;
  EXPECT_EQ(t.password.expose(), "");
  EXPECT_EQ(t.fallback, "");
  EXPECT_FALSE(only_listener(kListener + "trojan = [\"pw\"]\n").trojan->fallback.has_value());
  const auto three = *only_listener(kListener + "trojan = [\"pw\", \"f:1\", \"x\"]\n").trojan;
  EXPECT_EQ(three.fallback, "f:1");

  // Masking follows the field: a number as fallback is printed, whereas a number in the password
  // position of the array, or a scalar replacing the table, is hidden. The double-bracket header
  // again puts a map at the first position, here password, which wants a string.
  expect_failures({
      {kListener + "trojan = {}\n", "missing field `password`", "listeners.trojan", "5:10"},
      {kListener + "trojan = { fallback = \"f\" }\n", "missing field `password`", "listeners.trojan",
       "5:10"},
      {kListener + "trojan = { Password = \"p\" }\n",
       "unknown field `Password`, expected `password` or `fallback`", "listeners.trojan", "5:12"},
      {kListener + "trojan = { pass = \"p\" }\n",
       "unknown field `pass`, expected `password` or `fallback`", "listeners.trojan", "5:12"},
      {kListener + "trojan = { fallback = 8080 }\n", "invalid type: integer `8080`, expected a string",
       "listeners.trojan.fallback", "5:23"},
      {kListener + "trojan = []\n",
       "invalid length 0, expected struct ListenerTrojanConfig with 2 elements", "listeners.trojan",
       "5:10"},
      {kListener + "trojan = [1]\n", "invalid type: integer `****`, expected a string",
       "listeners.trojan", "5:11"},
      {kListener + "[[listeners.trojan]]\npassword = \"p\"\n", "invalid type: map, expected a string",
       "listeners.trojan", "5:1"},
      {kListener + "trojan = true\n",
       "invalid type: boolean `****`, expected struct ListenerTrojanConfig", "listeners.trojan",
       "5:10"},
  });
}

TEST(TransparentAndUnixTables, ReadsAndFails) {
  EXPECT_EQ(only_listener(kListener + "transparent = {}\n").transparent, TransparentConfig{});
  // Only the path is mandatory in the table form. The other two fields stay absent, so later code
  // can tell an omitted mode from a mode of 0.
  const auto unix_only_path = *only_listener(kListener + "unix = { path = \"/s\" }\n").unix;
  EXPECT_FALSE(unix_only_path.unlink_existing.has_value());
  EXPECT_FALSE(unix_only_path.mode.has_value());
  EXPECT_EQ(only_listener(kListener + "unix = { path = \"/s\", mode = 0o660 }\n").unix->mode, 432u);
  // The mode is limited only by the range of u32. The reader does not check whether the number
  // makes sense as file permissions.
  EXPECT_EQ(only_listener(kListener + "unix = { path = \"/s\", mode = 4294967295 }\n").unix->mode,
            4294967295u);
  // The array form keeps false and 0 as given values and ignores the fourth entry.
  const auto unix_array = *only_listener(kListener + "unix = [\"/s\", false, 0, 1]\n").unix;
  EXPECT_EQ(unix_array.unlink_existing, false);
  EXPECT_EQ(unix_array.mode, 0u);
  EXPECT_EQ(only_listener(kListener + "transparent = [true, \"\", 3]\n").transparent->protocol, "");

  // Both tables need all their values in the array form, so [true] and [\"/s\", true] are too
  // short even though the omitted fields are optional in a table. A mode of -1 without a path
  // reports the mode, because missing fields are looked for only after the entries have been read.
  // Dates and times alike arrive as a map with a private key.
  expect_failures({
      {kListener + "unix = {}\n", "missing field `path`", "listeners.unix", "5:8"},
      {kListener + "unix = { path = \"/s\", mode = 4294967296 }\n",
       "invalid value: integer `4294967296`, expected u32", "listeners.unix.mode", "5:30"},
      {kListener + "unix = { mode = -1 }\n", "invalid value: integer `-1`, expected u32",
       "listeners.unix.mode", "5:17"},
      {kListener + "unix = { path = \"/s\", mode = \"660\" }\n",
       "invalid type: string \"660\", expected u32", "listeners.unix.mode", "5:30"},
      {kListener + "transparent = { enabled = \"true\" }\n",
       "invalid type: string \"true\", expected a boolean", "listeners.transparent.enabled", "5:27"},
      {kListener + "unix = { Path = \"/s\" }\n",
       "unknown field `Path`, expected one of `path`, `unlink_existing`, `mode`", "listeners.unix",
       "5:10"},
      {kListener + "transparent = { ENABLED = true }\n",
       "unknown field `ENABLED`, expected `enabled` or `protocol`", "listeners.transparent", "5:17"},
      {kListener + "transparent = [true]\n",
       "invalid length 1, expected struct TransparentConfig with 2 elements",
       "listeners.transparent", "5:15"},
      {kListener + "transparent = []\n",
       "invalid length 0, expected struct TransparentConfig with 2 elements",
       "listeners.transparent", "5:15"},
      {kListener + "unix = [\"/s\", true]\n",
       "invalid length 2, expected struct UnixListenerConfig with 3 elements", "listeners.unix",
       "5:8"},
      {kListener + "transparent = 5\n", "invalid type: integer `5`, expected struct TransparentConfig",
       "listeners.transparent", "5:15"},
      {kListener + "unix = 1.5\n",
       "invalid type: floating point `1.5`, expected struct UnixListenerConfig", "listeners.unix",
       "5:8"},
      {kListener + "transparent = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected `enabled` or `protocol`",
       "listeners.transparent", "5:15"},
      {kListener + "unix = 07:00:00\n",
       "unknown field `$__toml_private_datetime`, expected one of `path`, `unlink_existing`, `mode`",
       "listeners.unix", "5:8"},
  });
}

// In this table alpn is optional and keeps the difference between being absent and being an empty
// list. The certificate and key are plain path strings at this stage; no file is opened.
TEST(ListenerTlsTable, ReadsAndFails) {
  const auto plain = *only_listener(kListener + "[listeners.tls]\ncert = \"c\"\nkey = \"k\"\n").tls;
  EXPECT_EQ(plain.cert, "c");
  EXPECT_FALSE(plain.alpn.has_value());
  const auto empty_alpn =
      *only_listener(kListener + "tls = { cert = \"c\", key = \"k\", alpn = [] }\n").tls;
  // The presence is asserted first because the next line dereferences the optional.
  ASSERT_TRUE(empty_alpn.alpn.has_value());
  EXPECT_TRUE(empty_alpn.alpn->empty());
  // Two values are a complete array because alpn may be left out, and the next check shows a
  // fourth value being ignored.
  EXPECT_FALSE(only_listener(kListener + "tls = [\"c\", \"k\"]\n").tls->alpn.has_value());
  EXPECT_EQ(only_listener(kListener + "tls = [\"c\", \"k\", [\"h2\"], 4]\n").tls->alpn,
            std::vector<std::string>{"h2"});

  constexpr const char* tls_keys = "one of `cert`, `key`, `alpn`";
  // The certificate is looked for before the key, so a table lacking both names cert. The
  // client_ca key is refused because a listener's TLS table has no such field, and the error
  // points at the key itself. Nothing is masked in this table, since it holds paths and protocol
  // names rather than secrets.
  expect_failures({
      {kListener + "[listeners.tls]\n", "missing field `cert`", "listeners.tls", "5:1"},
      {kListener + "tls = { alpn = [] }\n", "missing field `cert`", "listeners.tls", "5:7"},
      {kListener + "tls = { cert = \"c\" }\n", "missing field `key`", "listeners.tls", "5:7"},
      {kListener + "tls = { cert = \"c\", key = \"k\", client_ca = \"x\" }\n",
       std::string("unknown field `client_ca`, expected ") + tls_keys, "listeners.tls", "5:32"},
      {kListener + "tls = { Cert = \"c\" }\n", std::string("unknown field `Cert`, expected ") + tls_keys,
       "listeners.tls", "5:9"},
      {kListener + "tls = { cert = 443 }\n", "invalid type: integer `443`, expected a string",
       "listeners.tls.cert", "5:16"},
      {kListener + "tls = { cert = \"c\", key = \"k\", alpn = \"h2\" }\n",
       "invalid type: string \"h2\", expected a sequence", "listeners.tls.alpn", "5:39"},
      {kListener + "tls = { cert = \"c\", key = \"k\", alpn = [1] }\n",
       "invalid type: integer `1`, expected a string", "listeners.tls.alpn", "5:40"},
      {kListener + "tls = [\"c\"]\n",
       "invalid length 1, expected struct ListenerTlsConfig with 3 elements", "listeners.tls", "5:7"},
      {kListener + "tls = []\n",
       "invalid length 0, expected struct ListenerTlsConfig with 3 elements", "listeners.tls", "5:7"},
      {kListener + "[[listeners.tls]]\ncert = \"c\"\nkey = \"k\"\n",
       "invalid type: map, expected a string", "listeners.tls", "5:1"},
      {kListener + "tls = true\n", "invalid type: boolean `true`, expected struct ListenerTlsConfig",
       "listeners.tls", "5:7"},
  });
}

// The records' secrets are wiped when they are released, also when a later entry fails the
// whole list and the records already read are dropped.
TEST(ListenerSecrets, AreWipedWhenALaterEntryFails) {
  std::vector<std::string> wiped;
  // The observer is installed before reading because the first listener's record is created and
  // dropped inside the call. The failure leaves the caller no record to destroy.
  core::SecretString::set_wipe_observer_for_tests(
      [&](const unsigned char* storage, std::size_t capacity) {
        wiped.emplace_back(reinterpret_cast<const char*>(storage), capacity);
      });
  // The first listener is complete and carries three secrets of 5, 5 and 7 characters. The second
  // fails on its name, which makes the reader discard the whole list.
  const auto r = read_config_file(
      kListener + "auth = { type = \"password\", password = \"alpha\" }\n"
                  "trojan = { password = \"bravo\" }\n"
                  "shadowsocks = { method = \"m\", password = \"charlie\" }\n"
                  "[[listeners]]\nname = 5\n");
  // Removed before the first assertion, since a fatal failure returns at once and would otherwise
  // leave the observer holding a reference to a dead vector.
  core::SecretString::set_wipe_observer_for_tests(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
  std::vector<std::size_t> sizes;
  // Each recorded buffer must consist of zero bytes over its full capacity. Its content no longer
  // identifies the secret, so the sizes are collected for the checks that follow.
  for (const auto& w : wiped) {
    sizes.push_back(w.size());
    EXPECT_EQ(w, std::string(w.size(), '\0'));
  }
  std::sort(sizes.begin(), sizes.end());
  // Each secret's storage is wiped at least once (moves inside the reader release nothing).
  EXPECT_TRUE(std::find(sizes.begin(), sizes.end(), 5u) != sizes.end());
  // Seven bytes can only come from \"charlie\" among the three secrets. The exact match also
  // relies on the storage being no larger than the text it holds.
  EXPECT_TRUE(std::find(sizes.begin(), sizes.end(), 7u) != sizes.end());
  // \"alpha\" and \"bravo\" have the same length, so at least two buffers of five bytes are needed
  // to account for both. The count may be higher if a temporary copy was wiped too.
  EXPECT_GE(std::count(sizes.begin(), sizes.end(), 5u), 2);
}

}  // namespace
}  // namespace oxbrow::config
