#include <gtest/gtest.h>

#include "sysproxy/change.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using std::chrono::system_clock;

TEST(BuildChange, PlatformChoosesTheBuilderExactly) {
  const std::optional<std::string> socks = "127.0.0.1:1080";
  EXPECT_EQ(build_system_proxy_change("linux", {}, {}, {}, socks, {}, {}).commands.size(), 3u);
  EXPECT_TRUE(build_system_proxy_change("Linux", {}, {}, {}, socks, {}, {}).commands.empty());
  EXPECT_EQ(build_system_proxy_change("windows", {}, {}, {}, socks, {}, {}).commands.front().program, "reg");
  EXPECT_TRUE(build_system_proxy_change("", {}, {}, {}, socks, {}, {}).commands.empty());
}

TEST(BuildChange, MacosWithoutServiceUsesTheDefaultButRecordsNone) {
  const auto change = build_system_proxy_change("macos", {}, {}, {}, "127.0.0.1:1080", {}, {});
  ASSERT_EQ(change.commands.size(), 2u);
  for (const auto& c : change.commands) EXPECT_EQ(c.args.at(1), "*Wi-Fi");
  EXPECT_EQ(change.service, std::nullopt);
  EXPECT_EQ(change.socks, "127.0.0.1:1080");
}

TEST(BuildChange, KeepsThePreviousSettingsWithTheirValues) {
  const SystemProxySettings previous{"environment", "h:1", {}, {}, {}, {{"HTTP_PROXY", "h:1"}}};
  const auto change = build_system_proxy_change("linux", {}, "127.0.0.1:8080", {}, {}, {}, previous);
  EXPECT_EQ(change.previous, previous);
  EXPECT_EQ(change.platform, "linux");
}

TEST(AppliedRecord, AppliedAtIsNanosecondsSinceTheEpoch) {
  const SystemProxySettings previous{"environment", {}, {}, {}, {}, {}};
  EXPECT_EQ(AppliedSystemProxy::create("linux", {}, previous, system_clock::time_point{} + std::chrono::seconds(1))
                .applied_at,
            "1000000000");
  EXPECT_EQ(AppliedSystemProxy::create("linux", {}, previous, system_clock::time_point{} - std::chrono::seconds(1))
                .applied_at,
            "0");
}

TEST(AppliedRecord, ProxyEnableSwitch) {
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"1", true}, {"0", false}, {"", false}, {"01", false}, {std::nullopt, std::nullopt}};
  for (const auto& [value, expected] : cases) {
    SystemProxySettings previous{"environment", {}, {}, {}, {}, {}};
    if (value) previous.values.emplace("ProxyEnable", *value);
    EXPECT_EQ(AppliedSystemProxy::create("windows", {}, previous).previous_enabled, expected) << value.value_or("-");
  }
}

TEST(AppliedRecord, CopiesPreviousTextsModeAutoconfigAndSwitches) {
  const SystemProxySettings gnome{"linux:gnome:gsettings", "", "s:2", {}, "a,b",
                                  {{"mode", "auto"}, {"autoconfig_url", "'http://w/p'"}}};
  const auto g = AppliedSystemProxy::create("linux", {}, gnome);
  EXPECT_EQ(g.previous_http, "");
  EXPECT_EQ(g.previous_https, "s:2");
  EXPECT_EQ(g.previous_socks, std::nullopt);
  EXPECT_EQ(g.previous_bypass, "a,b");
  EXPECT_EQ(g.previous_mode, "auto");
  EXPECT_EQ(g.previous_autoconfig_url, "'http://w/p'");

  const SystemProxySettings no_mode{"linux:gnome:gsettings", {}, {}, {}, {}, {{"mode", ""}}};
  EXPECT_EQ(AppliedSystemProxy::create("linux", {}, no_mode).previous_mode, std::nullopt);

  const SystemProxySettings mac{"macos:networksetup:Wi-Fi", "h:1", {}, {}, {},
                                {{"http_enabled", "Yes"}, {"https_enabled", "No"}}};
  const auto m = AppliedSystemProxy::create("macos", "Wi-Fi", mac);
  EXPECT_EQ(m.service, "Wi-Fi");
  EXPECT_EQ(m.previous_http_enabled, true);
  EXPECT_EQ(m.previous_https_enabled, false);
  EXPECT_EQ(m.previous_socks_enabled, std::nullopt);
}

}  // namespace
}  // namespace oxbrow::sysproxy
