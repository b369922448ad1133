/*
 * Checks how a saved proxy record turns into restore commands for Linux, macOS and Windows, and
 * how an apply rolls back when a step fails. The small builders make the expected command lines,
 * and a recording runner stores what the code asked to run, so the tests compare lists and their
 * order rather than change settings. The RestoreCommands tests look at the pure list, the Restore
 * tests run it, and ApplyTest goes through the full path: find the tool, read the old settings,
 * refuse unsafe values, change, and roll back on failure. ApplyTest answers reads and changes
 * separately, because both pass through the same runner.
 */
#include <gtest/gtest.h>

#include "sysproxy/apply.hpp"
#include "sysproxy/backends/linux.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

// Compared as a single argument, so the space in the last part needs no shell quoting.
constexpr const char* kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

SystemCommand gset(std::string schema, std::string key, std::string value) {
  return cmd("gsettings", {"set", std::move(schema), std::move(key), std::move(value)});
}
// The /f switch makes reg overwrite an existing value without asking; without it the command would
// wait for an answer.
SystemCommand reg(std::string name, std::string type, std::string data) {
  return cmd("reg", {"add", kKey, "/v", std::move(name), "/t", std::move(type), "/d", std::move(data), "/f"});
}
// Fits records whose service is unset, for which the expected service is *Wi-Fi. A test that sets
// a service has to build its command with cmd directly.
SystemCommand ns(std::string verb, std::string value) {
  return cmd("networksetup", {std::move(verb), "*Wi-Fi", std::move(value)});
}

// Leaves the service and the previous values at their defaults, so a test sets just the fields it
// is about, and an unset field stays distinct from one holding an empty string.
AppliedSystemProxy record(std::string platform) {
  AppliedSystemProxy r;
  r.applied_at = "1";
  r.platform = std::move(platform);
  return r;
}

// Linux restore lists start with this command, whatever the record holds, so the proxy is off
// while the older values are written back.
const auto kDisableGnome = gset("org.gnome.system.proxy", "mode", "none");

TEST(RestoreCommands, Linux) {
  EXPECT_EQ(record("linux").restore_commands(), std::vector<SystemCommand>{kDisableGnome});

  // An empty address counts as present: it brings in the switch to manual, but it cannot be split
  // into host and port, so no host or port command follows.
  auto empty_http = record("linux");
  empty_http.previous_http = "";
  EXPECT_EQ(empty_http.restore_commands(),
            (std::vector<SystemCommand>{kDisableGnome, gset("org.gnome.system.proxy", "mode", "manual")}));

  // The saved mode must come last, since writing the hosts goes through manual first. The brackets
  // of [fd00::1]:1080 are dropped for the host key, the bypass text becomes a quoted list, and the
  // autoconfig URL is passed on with the quotes it was saved with.
  auto full = record("linux");
  full.previous_socks = "[fd00::1]:1080";
  full.previous_bypass = "localhost,::1";
  full.previous_autoconfig_url = "'http://wpad/wpad.dat'";
  full.previous_mode = "auto";
  EXPECT_EQ(full.restore_commands(),
            (std::vector<SystemCommand>{kDisableGnome, gset("org.gnome.system.proxy", "mode", "manual"),
                                        gset("org.gnome.system.proxy.socks", "host", "fd00::1"),
                                        gset("org.gnome.system.proxy.socks", "port", "1080"),
                                        gset("org.gnome.system.proxy", "ignore-hosts", "['localhost', '::1']"),
                                        gset("org.gnome.system.proxy", "autoconfig-url", "'http://wpad/wpad.dat'"),
                                        gset("org.gnome.system.proxy", "mode", "auto")}));

  // With manual as the saved mode, the earlier switch to manual is enough, so the list ends with
  // the port and no second mode command.
  auto manual = record("linux");
  manual.previous_http = "h:3128";
  manual.previous_mode = "manual";
  EXPECT_EQ(manual.restore_commands().back(), gset("org.gnome.system.proxy.http", "port", "3128"));

  auto manual_without_hosts = record("linux");
  manual_without_hosts.previous_mode = "manual";
  EXPECT_EQ(manual_without_hosts.restore_commands(),
            (std::vector<SystemCommand>{kDisableGnome, gset("org.gnome.system.proxy", "mode", "manual")}));

  // Mode none is what the opening command already sets, so it is not repeated.
  auto none = record("linux");
  none.previous_mode = "none";
  EXPECT_EQ(none.restore_commands(), std::vector<SystemCommand>{kDisableGnome});
}

TEST(RestoreCommands, Macos) {
  const std::vector<SystemCommand> disable = {ns("-setwebproxy", "off"), ns("-setsecurewebproxy", "off"),
                                              ns("-setsocksfirewallproxy", "off")};
  // Unlike on Linux, an empty address adds nothing here beyond the three off commands.
  auto empty_http = record("macos");
  empty_http.previous_http = "";
  EXPECT_EQ(empty_http.restore_commands(), disable);

  // The saved bypass yields no command on macOS. For the address, the on switch comes before the
  // server command.
  auto socks = record("macos");
  socks.previous_socks = "10.0.0.1:1080";
  socks.previous_bypass = "*.local";
  auto expected = disable;
  expected.push_back(ns("-setsocksfirewallproxy", "on"));
  expected.push_back(ns("-setsocksfirewallproxyserver", "10.0.0.1:1080"));
  EXPECT_EQ(socks.restore_commands(), expected);

  // A false enabled flag drops the on switch but still writes the address back: three off commands
  // plus one server command make four. The size is asserted first because the next check indexes
  // element 3.
  auto off = record("macos");
  off.service = "Ethernet";
  off.previous_http = "10.0.0.2:3128";
  off.previous_http_enabled = false;
  const auto commands = off.restore_commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[3], cmd("networksetup", {"-setwebproxyservers", "Ethernet", "10.0.0.2:3128"}));
}

TEST(RestoreCommands, Windows) {
  const auto disable = reg("ProxyEnable", "REG_DWORD", "0");
  // The enabled flag alone does not switch the proxy back on; with no saved address the list stays
  // at the disable command.
  auto none = record("windows");
  none.previous_enabled = true;
  EXPECT_EQ(none.restore_commands(), std::vector<SystemCommand>{disable});

  // Addresses are joined into one ProxyServer value with semicolons. The empty https address is
  // present, so it is kept as "https=", and the false flag leaves ProxyEnable at 0.
  auto off = record("windows");
  off.previous_http = "h:1";
  off.previous_https = "";
  off.previous_enabled = false;
  EXPECT_EQ(off.restore_commands(),
            (std::vector<SystemCommand>{disable, reg("ProxyServer", "REG_SZ", "http=h:1;https=")}));

  // An unset enabled flag together with a saved address leads to ProxyEnable 1, written after the
  // server value. The bypass adds no command.
  auto socks = record("windows");
  socks.previous_socks = "s:1080";
  socks.previous_bypass = "ignored";
  EXPECT_EQ(socks.restore_commands(),
            (std::vector<SystemCommand>{disable, reg("ProxyServer", "REG_SZ", "socks=s:1080"),
                                        reg("ProxyEnable", "REG_DWORD", "1")}));
}

// An empty command list counts as success, so a record from an unknown platform restores without
// an error.
TEST(RestoreCommands, UnknownPlatformRestoresNothing) {
  RecordingRunner runner;
  EXPECT_TRUE(record("beos").restore(runner));
  EXPECT_TRUE(runner.commands.empty());
}

TEST(Restore, StopsAtTheFirstFailingCommand) {
  // The saved address makes the restore list longer than one command, so a count of one below
  // proves that the run stopped early.
  auto r = record("linux");
  r.previous_http = "h:1";
  struct Case {
    core::Result<CommandOutput, core::IoError> first;
    std::string error;
  };
  // The three ways to fail: the program cannot start, it exits non-zero with a message, or it
  // exits non-zero silently. Standard error is trimmed before it is joined, and when it is empty
  // the text ends after the exit status.
  const Case cases[] = {
      {core::unexpected(not_found()),
       "failed to restore 'gsettings set org.gnome.system.proxy mode none': No such file or directory (os error 2)"},
      {printed("", 1, "  The provided value is outside of the valid range\n"),
       "failed to restore 'gsettings set org.gnome.system.proxy mode none': exit status 1: The provided value is "
       "outside of the valid range"},
      {printed("", 2), "failed to restore 'gsettings set org.gnome.system.proxy mode none': exit status 2"},
  };
  for (const auto& c : cases) {
    RecordingRunner runner([&](const SystemCommand&) { return c.first; });
    const auto restored = r.restore(runner);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.error);
    EXPECT_EQ(runner.commands.size(), 1u);
  }
}

// The check covers the whole record before the first command runs, so a bad value cannot leave a
// half-finished restore. It does not depend on the platform: the service is refused here even
// though the record is for Linux, whose commands do not use one.
TEST(Restore, RefusesSavedValuesThatCouldChangeACommand) {
  struct Case {
    void (*set)(AppliedSystemProxy&);
    std::string error;
  };
  // An empty error means that only the refusal is checked, not its wording. The autoconfig URL has
  // the opposite rule to the addresses: it must carry its quotes, because it is handed back to
  // gsettings in printed form. The last case shows that credentials are masked in the message,
  // u:secret becoming ****.
  const Case cases[] = {
      {[](AppliedSystemProxy& r) { r.previous_http = "evil host:1"; },
       "refusing the saved proxy http address 'evil host:1': spaces, quotes, line breaks and a leading '-' are not "
       "accepted"},
      {[](AppliedSystemProxy& r) { r.previous_socks = "-rf:1"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_https = "h'q:1"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_https = "h\n:1"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_bypass = "a\nb"; }, ""},
      {[](AppliedSystemProxy& r) { r.service = "-listallnetworkservices"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_mode = "manual x"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_autoconfig_url = "http://unquoted"; }, ""},
      {[](AppliedSystemProxy& r) { r.previous_http = "http://u:secret@h x:1"; },
       "refusing the saved proxy http address 'http://****@h x:1': spaces, quotes, line breaks and a leading '-' are "
       "not accepted"},
  };
  for (const auto& c : cases) {
    auto r = record("linux");
    c.set(r);
    RecordingRunner runner;
    const auto restored = r.restore(runner);
    ASSERT_FALSE(restored);
    if (!c.error.empty()) {
      EXPECT_EQ(restored.error(), c.error);
    }
    EXPECT_TRUE(runner.commands.empty());
  }
}

TEST(RestoreSlot, TakesTheRecordOutEvenWhenTheRestoreFails) {
  // An empty slot is accepted and stays empty.
  std::optional<AppliedSystemProxy> empty;
  restore_applied_system_proxy(empty);
  EXPECT_FALSE(empty);

  ProgramDir dir;
  // This restore takes no runner, so PATH is narrowed to the test directory to keep it away from
  // the real desktop settings.
  ScopedEnv path("PATH", dir.path().string());
  std::optional<AppliedSystemProxy> slot = record("linux");
  restore_applied_system_proxy(slot);  // gsettings cannot be found here
  EXPECT_FALSE(slot);
}

// Without the brackets, the colons of an IPv6 address could not be told from the one before the
// port.
TEST(ProxyAddressText, Ipv6InBrackets) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(proxy_address_text(tcp::endpoint(make_address("127.0.0.1"), 8080)), "127.0.0.1:8080");
  EXPECT_EQ(proxy_address_text(tcp::endpoint(make_address("::1"), 1080)), "[::1]:1080");
}

// Apply through a recording runner, with a gsettings stand-in on PATH so that GNOME counts.
class ApplyTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer reads this directory; members are
  // initialized in declaration order.
  ProgramDir dir;
  ScopedEnv path{"PATH", dir.path().string()};
  const boost::asio::ip::tcp::endpoint local{boost::asio::ip::make_address("127.0.0.1"), 1080};

  // PATH holds nothing but the test directory, so which has to be linked in for the tool lookup.
  // The gsettings program merely has to be found; the commands themselves go to the recording
  // runner.
  void SetUp() override {
    dir.link("which", "/usr/bin/which");
    dir.program("gsettings", "exit 0");
  }
  // Inspection reads mode 'auto'; commands that change a setting answer from `set`.
  static RecordingRunner runner(std::function<core::Result<CommandOutput, core::IoError>(std::size_t)> set) {
    // The counter outlives this function and is shared by copies of the callback. A pointer also
    // lets the lambda, whose captures are const, increment it.
    auto sets = std::make_shared<std::size_t>(0);
    return RecordingRunner([=](const SystemCommand& c) -> core::Result<CommandOutput, core::IoError> {
      // Reads do not advance the counter, so index 0 is the first change, and rollback commands
      // continue the same numbering.
      if (c.args.at(0) == "get") return printed(c.args.at(2) == "mode" ? "'auto'\n" : "''\n");
      return set((*sets)++);
    });
  }
  // Drops the reads made during inspection and keeps the changes in the order they ran.
  static std::vector<SystemCommand> changes(const RecordingRunner& r) {
    std::vector<SystemCommand> out;
    for (const auto& c : r.commands) {
      if (c.args.at(0) == "set") out.push_back(c);
    }
    return out;
  }
};

// A KDE tool on PATH does not make apply possible, and the refusal comes before even a read.
TEST_F(ApplyTest, WithoutAnApplyToolNothingRuns) {
  std::filesystem::remove(dir.path() / "gsettings");
  dir.program("kwriteconfig5", "exit 0");
  auto r = runner([](std::size_t) { return printed(""); });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Socks5, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "system proxy apply is unavailable on platform 'linux'");
  EXPECT_TRUE(r.commands.empty());
}

// Without the old settings there would be nothing to roll back to, so the first failed read ends
// the attempt after one command. The caller gets a general message without the cause.
TEST_F(ApplyTest, UnreadableSettingsStopTheApplyBeforeAnyChange) {
  RecordingRunner r([](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    return core::unexpected(not_found());
  });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Socks5, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "unable to inspect current system proxy settings");
  EXPECT_EQ(r.commands.size(), 1u);
}

TEST_F(ApplyTest, SuccessRunsTheChangeAndKeepsTheRecord) {
  auto r = runner([](std::size_t) { return printed(""); });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Socks5, local, r, "linux");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(changes(r), (std::vector<SystemCommand>{gset("org.gnome.system.proxy", "mode", "manual"),
                                                    gset("org.gnome.system.proxy.socks", "host", "127.0.0.1"),
                                                    gset("org.gnome.system.proxy.socks", "port", "1080")}));
  EXPECT_EQ(applied->platform, "linux");
  EXPECT_EQ(applied->previous_mode, "auto");
  EXPECT_EQ(applied->service, std::nullopt);
}

// Index 1 is the host change, so mode has already been switched and the port is not attempted. The
// rollback then runs in full, not just for the steps that were done: mode none, the autoconfig URL
// in its printed form, and the saved mode auto last.
TEST_F(ApplyTest, CommandThatCannotStartRollsBackWithTheWholeRestoreList) {
  auto r = runner([](std::size_t i) -> core::Result<CommandOutput, core::IoError> {
    if (i == 1) return core::unexpected(not_found());
    return printed("");
  });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Socks5, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "failed to execute 'gsettings set org.gnome.system.proxy.socks host 127.0.0.1': No such file or directory "
            "(os error 2)");
  EXPECT_EQ(changes(r), (std::vector<SystemCommand>{gset("org.gnome.system.proxy", "mode", "manual"),
                                                    gset("org.gnome.system.proxy.socks", "host", "127.0.0.1"),
                                                    kDisableGnome,
                                                    gset("org.gnome.system.proxy", "autoconfig-url", "''"),
                                                    gset("org.gnome.system.proxy", "mode", "auto")}));
}

// A failure at the very first change still triggers the rollback: one failed step plus three
// restore commands make four.
TEST_F(ApplyTest, NonZeroExitIsAFailedStepWithItsStandardError) {
  auto r = runner([](std::size_t i) {
    return i == 0 ? printed("", 1, "The provided value is outside of the valid range\n") : printed("");
  });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Socks5, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "failed to execute 'gsettings set org.gnome.system.proxy mode manual': exit status 1: The provided value "
            "is outside of the valid range");
  EXPECT_EQ(changes(r).size(), 4u);  // the failed step, then the whole restore list
}

// Every change fails here, including the first rollback command, so the error must report both the
// original cause and the rollback's own failure.
TEST_F(ApplyTest, FailedRollbackJoinsBothErrors) {
  auto r = runner([](std::size_t) -> core::Result<CommandOutput, core::IoError> { return core::unexpected(not_found()); });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Http, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "failed to execute 'gsettings set org.gnome.system.proxy mode manual': No such file or directory (os error "
            "2); rollback failed: failed to restore 'gsettings set org.gnome.system.proxy mode none': No such file or "
            "directory (os error 2)");
}

// Host and port are joined into '-evil host:8080' before the check. Refusing at this point matters
// because a rollback would later have to write that value back. The reads did run, so the test
// counts changes rather than commands.
TEST_F(ApplyTest, UnsafeSavedHostIsRefusedBeforeAnyChange) {
  RecordingRunner r([](const SystemCommand& c) -> core::Result<CommandOutput, core::IoError> {
    if (c.args.at(2) == "mode") return printed("'manual'\n");
    if (c.args.at(1) == "org.gnome.system.proxy.http" && c.args.at(2) == "host") return printed("'-evil host'\n");
    if (c.args.at(2) == "port") return printed("8080\n");
    return printed("''\n");
  });
  const auto applied = apply_system_proxy_with_rollback(ProxyKind::Http, local, r, "linux");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "refusing the saved proxy http address '-evil host:8080': spaces, quotes, line breaks and a leading '-' "
            "are not accepted");
  EXPECT_TRUE(changes(r).empty());
}

}  // namespace
}  // namespace oxbrow::sysproxy
