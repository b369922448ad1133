/*
 * Checks how the current proxy settings are found and reported: from the environment variables, or
 * from GNOME when its tool is on PATH. ProxyEnvironment gives a test a known set of variables, and
 * InspectTest adds a private PATH and a recording runner, so the machine's own settings do not
 * leak in. The later tests follow one inspection from tool lookup through reading to the masked
 * copy, the restore preview and the answer whether an apply is possible.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "sysproxy/inspect.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

// Both spellings are listed because environment names are case-sensitive on Unix and the reader
// looks at both.
constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                  "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Clears every proxy variable for the test, then sets the given ones.
class ProxyEnvironment {
 public:
  // The names passed in should come from kNames: setenv itself undoes nothing, and the scopes made
  // just before cover those eight names alone.
  explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> set) {
    for (const char* name : kNames) scopes_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// The preference between spellings affects the http field, not the map, which keeps both. The
// lower-case name is used when the upper-case one is unset, as for https.
TEST(EnvironmentReader, UpperCaseNameWinsAndEveryValueIsKept) {
  ProxyEnvironment env({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}, {"https_proxy", "h:3"}});
  const auto s = inspect_environment_proxy();
  EXPECT_EQ(s.backend, "environment");
  EXPECT_EQ(s.http, "http://upper:1");
  EXPECT_EQ(s.https, "h:3");
  EXPECT_EQ(s.socks, std::nullopt);
  EXPECT_EQ(s.bypass, std::nullopt);
  EXPECT_EQ(s.values, (ProxyValues{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}, {"https_proxy", "h:3"}}));
}

// Being set is what counts, not having content, so the empty upper-case value hides the filled
// lower-case one.
TEST(EnvironmentReader, EmptyUpperCaseValueIsPresentAndStillWins) {
  ProxyEnvironment env({{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}});
  EXPECT_EQ(inspect_environment_proxy().http, "");
}

// ALL_PROXY is not spread to http and https, which stay absent.
TEST(EnvironmentReader, AllProxyFillsOnlySocksAndNoProxyTheBypass) {
  ProxyEnvironment env({{"ALL_PROXY", "socks5://s:1080"}, {"no_proxy", "localhost,.corp"}});
  const auto s = inspect_environment_proxy();
  EXPECT_EQ(s.socks, "socks5://s:1080");
  EXPECT_EQ(s.http, std::nullopt);
  EXPECT_EQ(s.https, std::nullopt);
  EXPECT_EQ(s.bypass, "localhost,.corp");
}

TEST(EnvironmentReader, ValueThatIsNotUtf8IsSkipped) {
  // The byte 0xff cannot occur in valid UTF-8, so the variable is left out of both the field and
  // the map.
  ProxyEnvironment env({{"HTTP_PROXY", "http://\xff:1"}});
  const auto s = inspect_environment_proxy();
  EXPECT_EQ(s.http, std::nullopt);
  EXPECT_TRUE(s.values.empty());
}

TEST(EnvironmentReader, NothingSetGivesEmptyRecord) {
  ProxyEnvironment env({});
  EXPECT_EQ(inspect_environment_proxy(), (SystemProxySettings{"environment", {}, {}, {}, {}, {}}));
}

// The name decides, not the value: a name containing proxy in upper, lower or mixed case is
// masked, while mode keeps its text although it holds the same credentials. Host and port stay
// readable.
TEST(RedactProxyValues, MasksProxyNamedValuesOnly) {
  const ProxyValues in = {{"HTTPS_PROXY", "http://user:pw@h:8080"},
                          {"MyProxyHost", "http://a:b@h:1"},
                          {"mode", "http://user:pw@h:8080"}};
  const ProxyValues out = {{"HTTPS_PROXY", "http://****@h:8080"},
                           {"MyProxyHost", "http://****@h:1"},
                           {"mode", "http://user:pw@h:8080"}};
  EXPECT_EQ(redact_proxy_values(in), out);
}

TEST(ApplySupported, OnlyThePlatformsOwnTool) {
  using C = BackendCapability;
  using S = ToolStatus;
  // Gives the inspect and apply entries of a platform the same status, and keeps the environment
  // available so that it cannot be what decides a case.
  const auto table = [](S macos, S windows, S gnome, S kde) {
    return ToolTable{{C::EnvironmentInspect, S::Available}, {C::MacosInspect, macos}, {C::MacosApply, macos},
                     {C::WindowsInspect, windows},          {C::WindowsApply, windows}, {C::GnomeInspect, gnome},
                     {C::GnomeApply, gnome},                {C::KdeInspect, kde},     {C::KdeApply, kde}};
  };
  const auto U = S::Unsupported, M = S::Missing, A = S::Available;
  struct Case {
    const char* platform;
    ToolTable tools;
    bool supported;
  };
  // The table arguments are macOS, Windows, GNOME and KDE, in that order. A tool belonging to
  // another platform does not count: Linux with the macOS tool is unsupported, and plan9 stays
  // unsupported even with everything available.
  const Case cases[] = {
      {"linux", table(M, U, A, M), true},
      {"linux", table(M, U, M, A), false},  // KDE is only detected
      {"linux", table(A, U, M, M), false},
      {"linux", table(M, U, M, M), false},
      {"macos", table(A, U, M, M), true},
      {"macos", table(M, U, A, A), false},
      {"windows", table(M, A, M, M), true},
      {"windows", table(M, U, A, M), false},
      {"plan9", table(A, A, A, A), false},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_supported(c.platform, c.tools), c.supported) << c.platform;
}

class InspectTest : public ::testing::Test {
 protected:
  ProgramDir dir;
  // Relies on dir being declared above it, because the initializer reads its path.
  ScopedEnv path{"PATH", dir.path().string()};
  ProxyEnvironment env{{"HTTPS_PROXY", "http://user:pw@10.0.0.9:3128"}};
  // The narrowed PATH would otherwise hide which from the tool lookup. No gsettings is added here,
  // so a test that wants GNOME has to create it.
  void SetUp() override { dir.link("which", "/usr/bin/which"); }
};

TEST_F(InspectTest, WithoutTheToolTheEnvironmentIsRead) {
  RecordingRunner runner;
  const auto inspection = inspect_system_proxy(runner, "linux");
  EXPECT_TRUE(runner.commands.empty());
  ASSERT_TRUE(inspection.previous);
  // The first copy keeps the credentials, while the redacted one masks them both in the https
  // field and in the values map. Code that shows or logs settings should use the second.
  EXPECT_EQ(inspection.previous->backend, "environment");
  EXPECT_EQ(inspection.previous->https, "http://user:pw@10.0.0.9:3128");
  ASSERT_TRUE(inspection.previous_redacted);
  EXPECT_EQ(inspection.previous_redacted->https, "http://****@10.0.0.9:3128");
  EXPECT_EQ(inspection.previous_redacted->values.at("HTTPS_PROXY"), "http://****@10.0.0.9:3128");
  EXPECT_FALSE(inspection.apply_supported);
  EXPECT_EQ(inspection.platform, "linux");
  // One entry for each capability: the environment, plus inspect and apply for four desktops.
  EXPECT_EQ(inspection.tools.size(), 9u);
}

// A failed GNOME read does not fall back to the environment, although HTTPS_PROXY is set by the
// fixture. Apply still counts as supported, since that depends on the tool being found and not on
// the read.
TEST_F(InspectTest, FailingReaderIsLoggedAndLeavesNoPreviousSettings) {
  dir.program("gsettings", "exit 0");
  RecordingRunner runner([](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    return core::unexpected(not_found());
  });
  // Has to exist before the inspection runs, or the event would not be captured.
  core::log::ScopedCapture capture;
  const auto inspection = inspect_system_proxy(runner, "linux");
  EXPECT_FALSE(inspection.previous);
  EXPECT_FALSE(inspection.previous_redacted);
  EXPECT_TRUE(inspection.restore_preview.empty());
  EXPECT_TRUE(inspection.apply_supported);
  const auto events = capture.sink().with_message("cannot read the current proxy settings");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "oxbrow_system_proxy::inspect");
}

TEST_F(InspectTest, GnomeSettingsGiveTheRestorePreview) {
  dir.program("gsettings", "exit 0");
  RecordingRunner runner([](const SystemCommand& c) -> core::Result<CommandOutput, core::IoError> {
    if (c.args[2] == "mode") return printed("'manual'\n");
    if (c.args[1] == "org.gnome.system.proxy.socks" && c.args[2] == "host") return printed("'10.1.1.1'\n");
    if (c.args[1] == "org.gnome.system.proxy.socks" && c.args[2] == "port") return printed("1080\n");
    return printed("''\n");
  });
  const auto inspection = inspect_system_proxy(runner, "linux");
  ASSERT_TRUE(inspection.previous);
  EXPECT_EQ(inspection.previous->backend, "linux:gnome:gsettings");
  EXPECT_EQ(inspection.previous->socks, "10.1.1.1:1080");
  // The preview has no opening mode none command, unlike a restore after an apply. The empty http
  // and https hosts add nothing, but the empty ignore-hosts value is present and so becomes a list
  // with one empty item.
  const std::vector<SystemCommand> preview = {
      testing::cmd("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}),
      testing::cmd("gsettings", {"set", "org.gnome.system.proxy.socks", "host", "10.1.1.1"}),
      testing::cmd("gsettings", {"set", "org.gnome.system.proxy.socks", "port", "1080"}),
      testing::cmd("gsettings", {"set", "org.gnome.system.proxy", "ignore-hosts", "['']"}),
  };
  EXPECT_EQ(inspection.restore_preview, preview);
}

// The presence of gsettings does not matter on a platform without its own reader. The environment
// does supply an https proxy, yet the preview stays empty.
TEST_F(InspectTest, OtherPlatformsReadTheEnvironmentWithAnEmptyPreview) {
  dir.program("gsettings", "exit 0");
  RecordingRunner runner;
  const auto inspection = inspect_system_proxy(runner, "freebsd");
  EXPECT_TRUE(runner.commands.empty());
  ASSERT_TRUE(inspection.previous);
  EXPECT_EQ(inspection.previous->backend, "environment");
  EXPECT_TRUE(inspection.restore_preview.empty());
  EXPECT_FALSE(inspection.apply_supported);
}

}  // namespace
}  // namespace oxbrow::sysproxy
