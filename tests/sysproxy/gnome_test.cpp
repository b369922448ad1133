/*
 * Checks the GNOME side of the proxy code: reading values through gsettings, turning its printed
 * text into plain addresses and lists, and building the commands that write them back. Most tests
 * feed canned output through a recording runner, or call the parsers directly with tables of input
 * and expected result. RealGsettings then runs the installed tool against a throwaway home, to
 * show that apply followed by restore works with real quoting. Printed and plain forms differ
 * throughout, so it matters which of the two a check expects.
 */
#include <gtest/gtest.h>

#include <map>

#include "sysproxy/apply.hpp"
#include "sysproxy/backends/linux.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

// RealGsettings also runs the command built here, so it has to be valid for the real tool and not
// just for comparison.
SystemCommand set(std::string schema, std::string key, std::string value) {
  return cmd("gsettings", {"set", std::move(schema), std::move(key), std::move(value)});
}

// Answers each "get schema key" from a table of printed values; a missing key exits with 1.
RecordingRunner printing(std::map<std::string, std::string> printed_values) {
  // The table is moved into the callback, so the runner can be returned and used after this
  // function ends.
  return RecordingRunner([values = std::move(printed_values)](const SystemCommand& c)
                             -> core::Result<CommandOutput, core::IoError> {
    const auto it = values.find(c.args.at(1) + " " + c.args.at(2));
    if (it == values.end()) return printed("", 1, "No such key\n");
    // The newline imitates the tool's real output, so table entries are written without it.
    return printed(it->second + "\n");
  });
}

TEST(GsettingsGet, PrintedValuesAsRead) {
  struct Case {
    std::string printed;
    std::optional<std::string> value;
  };
  // One surrounding pair of single quotes is removed after trimming, and escapes inside stay as
  // printed. A lone quote cannot be both ends of a pair, so it is kept. The word undefined and
  // blank output mean no value, while '' is a present, empty value.
  const Case cases[] = {
      {"'none'", "none"},  {"''", ""},           {"'it\\'s'", "it\\'s"}, {"'", "'"},
      {"undefined", {}},   {"   ", {}},          {"1080", "1080"},       {"  'manual'  ", "manual"},
  };
  for (const auto& c : cases) {
    auto runner = printing({{"s k", c.printed}});
    const auto value = gsettings_get(runner, "s", "k");
    // There are two layers: the result says whether gsettings ran, and the optional inside says
    // whether there was a value.
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.value) << c.printed;
  }
}

// A non-zero exit is an ordinary answer meaning that the key has no value, while a program that
// cannot start is an error. Callers rely on this to tell a missing key from a missing tool.
TEST(GsettingsGet, FailingExitIsAbsentAndUnrunnableProgramAnError) {
  auto missing_key = printing({});
  const auto absent = gsettings_get(missing_key, "s", "k");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_EQ(missing_key.commands, (std::vector<SystemCommand>{cmd("gsettings", {"get", "s", "k"})}));

  RecordingRunner unrunnable([](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    return core::unexpected(not_found());
  });
  const auto failed = gsettings_get(unrunnable, "s", "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to run gsettings: No such file or directory (os error 2)");
}

TEST(GnomeInspect, ReadsEveryKeyInOrderWithIpv6HostsInBrackets) {
  auto runner = printing({
      {"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy.http host", "'proxy.corp'"},
      {"org.gnome.system.proxy.http port", "3128"},
      {"org.gnome.system.proxy.https host", "''"},
      {"org.gnome.system.proxy.https port", "0"},
      {"org.gnome.system.proxy.socks host", "'::1'"},
      {"org.gnome.system.proxy.socks port", "1080"},
      {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad/wpad.dat'"},
  });
  const auto s = inspect_gnome_proxy(runner);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backend, "linux:gnome:gsettings");
  EXPECT_EQ(s->http, "proxy.corp:3128");
  // An empty host means no proxy, whatever its port says, so https also has no entry in the values
  // below.
  EXPECT_EQ(s->https, std::nullopt);
  EXPECT_EQ(s->socks, "[::1]:1080");
  EXPECT_EQ(s->bypass, "localhost,127.0.0.0/8,::1");
  // The URL keeps its printed quotes, unlike the other values, because that form can be given
  // straight back to gsettings set.
  EXPECT_EQ(s->values, (ProxyValues{{"mode", "auto"},
                                    {"http_proxy", "proxy.corp:3128"},
                                    {"socks_proxy", "[::1]:1080"},
                                    {"no_proxy", "localhost,127.0.0.0/8,::1"},
                                    {"autoconfig_url", "'http://wpad/wpad.dat'"}}));
  // Fixes the order of all nine reads. The https port is read even though its host came back
  // empty.
  std::vector<std::string> keys;
  for (const auto& c : runner.commands) keys.push_back(c.args[1] + " " + c.args[2]);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "org.gnome.system.proxy mode", "org.gnome.system.proxy.http host",
                      "org.gnome.system.proxy.http port", "org.gnome.system.proxy.https host",
                      "org.gnome.system.proxy.https port", "org.gnome.system.proxy.socks host",
                      "org.gnome.system.proxy.socks port", "org.gnome.system.proxy ignore-hosts",
                      "org.gnome.system.proxy autoconfig-url"}));
}

// An apply overwrites the hosts whatever the mode, so skipping them under mode none would lose the
// user's values. The list [] gives an empty bypass that is still present, whereas keys that cannot
// be read are left out.
TEST(GnomeInspect, ModeNoneStillReadsTheHostsAnApplyWouldOverwrite) {
  auto runner = printing({{"org.gnome.system.proxy mode", "'none'"},
                          {"org.gnome.system.proxy.socks host", "'10.9.9.9'"},
                          {"org.gnome.system.proxy.socks port", "9050"},
                          {"org.gnome.system.proxy ignore-hosts", "[]"}});
  const auto s = inspect_gnome_proxy(runner);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->socks, "10.9.9.9:9050");
  EXPECT_EQ(s->bypass, "");
  EXPECT_EQ(s->values.at("mode"), "none");
  EXPECT_EQ(s->values.at("no_proxy"), "");
}

// Mode is the one value stored even when unreadable, as an empty string; the other unreadable keys
// get no entry.
TEST(GnomeInspect, AbsentModeIsStoredEmpty) {
  auto runner = printing({});
  const auto s = inspect_gnome_proxy(runner);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values, (ProxyValues{{"mode", ""}}));
}

TEST(GnomeInspect, FirstUnrunnableReadEndsIt) {
  int calls = 0;
  RecordingRunner runner([&](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    // The reads of mode and the http host succeed and the third, the http port, cannot run. A
    // count of three below proves that the remaining six reads are skipped.
    if (++calls == 3) return core::unexpected(not_found());
    return printed("'x'\n");
  });
  const auto s = inspect_gnome_proxy(runner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "failed to run gsettings: No such file or directory (os error 2)");
  EXPECT_EQ(runner.commands.size(), 3u);
}

TEST(ParseHostPort, Table) {
  using R = std::optional<std::pair<std::string, uint16_t>>;
  const std::pair<std::string, R> cases[] = {
      {"http://127.0.0.1:8080", R{{"127.0.0.1", 8080}}},
      {"socks5://[::1]:1080", R{{"::1", 1080}}},
      {"[::1]:1080", R{{"::1", 1080}}},
      {"host:+80", R{{"host", 80}}},
      {":80", R{{"", 80}}},
      {"h:0", R{{"h", 0}}},
      {"h:65535", R{{"h", 65535}}},
      // Whatever stands in the brackets is the host.
      {"[not-an-ip]:1", R{{"not-an-ip", 1}}},
      {"[]:1", R{{"", 1}}},
      {"[::1]x:80", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:80:1", std::nullopt},
      {"::1:8080", std::nullopt},
      {"host", std::nullopt},
      {"host:8080/", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:80", std::nullopt},
      {"ftp://h:21", std::nullopt},
      {"HTTP://h:1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_host_port(text), expected) << text;
}

TEST(ParseGsettingsList, Table) {
  // Items are unescaped, trimmed and joined with commas, and empty ones are dropped, so ['', '
  // spaced '] gives spaced. A comma inside an item is not marked, which is why 'a,b' and 'c' come
  // out as a,b,c. Text that is not enclosed in a pair of brackets comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"['localhost', '127.0.0.0/8', '::1']", "localhost,127.0.0.0/8,::1"},
      {"[]", ""},
      {"", ""},
      {"['a,b', 'c']", "a,b,c"},
      {"['x\\'y']", "x'y"},
      {"['a\\\\b']", "a\\b"},
      {"@as []", "@as []"},
      {"[", "["},
      {"plain", "plain"},
      {"['', ' spaced ']", "spaced"},
  };
  for (const auto& [printed_value, expected] : cases) EXPECT_EQ(parse_gsettings_list(printed_value), expected) << printed_value;
}

TEST(QuoteGsettingsItem, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(quote_gsettings_item(" it's "), "'it\\'s'");
  EXPECT_EQ(quote_gsettings_item("a\\b"), "'a\\\\b'");
  // Round trip: quoting a\'b escapes both the backslash and the quote, and parsing the one-item
  // list undoes exactly that.
  EXPECT_EQ(parse_gsettings_list("[" + quote_gsettings_item("a\\'b") + "]"), "a\\'b");
}

TEST(GnomeApplyCommands, Table) {
  using Case = BuilderCase;
  const auto mode = set("org.gnome.system.proxy", "mode", "manual");
  // Fields are http, https, socks, bypass and the expected commands. Mode is set once, before the
  // hosts, however many addresses follow, and a bypass alone leaves it untouched. An empty bypass
  // still writes a list with one empty item, while an absent one writes nothing. The address
  // ::1:3128 cannot be split, so just the mode command remains.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", {}, {},
       {mode, set("org.gnome.system.proxy.http", "host", "127.0.0.1"), set("org.gnome.system.proxy.http", "port", "8080"),
        set("org.gnome.system.proxy.https", "host", "127.0.0.1"), set("org.gnome.system.proxy.https", "port", "8080")}},
      {{}, {}, "[::1]:1080", {},
       {mode, set("org.gnome.system.proxy.socks", "host", "::1"), set("org.gnome.system.proxy.socks", "port", "1080")}},
      {{}, {}, {}, "localhost, 127.0.0.1",
       {set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.1']")}},
      {{}, {}, {}, "", {set("org.gnome.system.proxy", "ignore-hosts", "['']")}},
      {{}, {}, {}, "a,,b", {set("org.gnome.system.proxy", "ignore-hosts", "['a', '', 'b']")}},
      {"::1:3128", {}, {}, {}, {mode}},
      {{}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gnome_apply_commands(c.http, c.https, c.socks, c.bypass), c.commands);
  EXPECT_EQ(gnome_disable_commands(), (std::vector<SystemCommand>{set("org.gnome.system.proxy", "mode", "none")}));
}

// The real gsettings on a keyfile backend under a temporary HOME: no session bus, no dconf.
class RealGsettings : public ::testing::Test {
 protected:
  // Declared first because home_env reads its path. With XDG_CONFIG_HOME unset, GLib falls back to
  // the configuration directory under HOME, so the keyfile lands in this temporary place instead
  // of the user's own.
  ProgramDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv backend_env{"GSETTINGS_BACKEND", "keyfile"};
  SystemCommandRunner runner;

  // A failed ASSERT ends this helper but not the test that called it, so later checks may fail as
  // well.
  void gset(const std::string& schema, const std::string& key, const std::string& value) {
    const auto out = runner.run(set(schema, key, value));
    ASSERT_TRUE(out && out->status.success()) << schema << " " << key;
  }
  // Returns the value as printed, quotes included, so strings are compared as 'auto' and ports as
  // bare digits. A run that failed and a missing value both give nullopt.
  std::optional<std::string> gget(const std::string& schema, const std::string& key) {
    auto value = gsettings_print(runner, schema, key);
    return value ? *value : std::nullopt;
  }
};

TEST_F(RealGsettings, Socks5OnIpv6LoopbackAppliesAndRestoresTheEarlierSettings) {
  gset("org.gnome.system.proxy", "mode", "auto");
  // The apostrophe makes gsettings print this URL in double quotes, so the restore has to accept
  // and pass on that form too.
  gset("org.gnome.system.proxy", "autoconfig-url", "http://wpad/it's.dat");
  gset("org.gnome.system.proxy.socks", "host", "fd00::7");
  gset("org.gnome.system.proxy.socks", "port", "9050");

  auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Socks5, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 1080), runner, "linux");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "host"), "'::1'");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "port"), "1080");
  // The saved address gains brackets although the stored host has none; the restore strips them
  // again, as the host check at the end shows.
  EXPECT_EQ(applied->previous_socks, "[fd00::7]:9050");

  const auto restored = applied->restore(runner);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(gget("org.gnome.system.proxy", "autoconfig-url"), "\"http://wpad/it's.dat\"");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "host"), "'fd00::7'");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "port"), "9050");
}

// Starts from a fresh home, where mode is at its default of none. An http proxy is written to the
// https keys too, with the same port.
TEST_F(RealGsettings, HttpOnDefaultsRestoresModeNone) {
  auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Http, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080), runner,
      "linux");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gget("org.gnome.system.proxy.https", "port"), "8080");
  ASSERT_TRUE(applied->restore(runner));
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
}  // namespace oxbrow::sysproxy
