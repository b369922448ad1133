#include <gtest/gtest.h>

#include "sysproxy/apply.hpp"
#include "sysproxy/backends/macos.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

RecordingRunner answering(std::string out, int status = 0, std::string err = {}) {
  return RecordingRunner([=](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    return printed(out, status, err);
  });
}

SystemCommand ns(std::string verb, std::string service, std::string value) {
  return cmd("networksetup", {std::move(verb), std::move(service), std::move(value)});
}

TEST(MacosListing, SkipsTheNoteLineAndEmptyLines) {
  auto runner = answering("An asterisk (*) denotes that a network service is disabled.\r\nWi-Fi\r\n\n  *Ethernet \n");
  const auto services = list_network_services(runner);
  ASSERT_TRUE(services);
  EXPECT_EQ(*services, (std::vector<std::string>{"Wi-Fi", "*Ethernet"}));
  EXPECT_EQ(runner.commands, (std::vector<SystemCommand>{cmd("networksetup", {"-listallnetworkservices"})}));

  auto one_line = answering("An asterisk (*) denotes that a network service is disabled.\n");
  EXPECT_EQ(*list_network_services(one_line), std::vector<std::string>{});
}

TEST(MacosListing, FailuresAreErrorTexts) {
  auto failing = answering("", 1, "** Error: not permitted\n");
  EXPECT_EQ(list_network_services(failing).error(), "** Error: not permitted\n");
  RecordingRunner unrunnable([](const SystemCommand&) -> core::Result<CommandOutput, core::IoError> {
    return core::unexpected(not_found());
  });
  EXPECT_EQ(list_network_services(unrunnable).error(),
            "failed to run networksetup: No such file or directory (os error 2)");
  EXPECT_EQ(networksetup_get_field(unrunnable, "Wi-Fi", "-getwebproxy", "Server").error(),
            "failed to run networksetup -getwebproxy: No such file or directory (os error 2)");
}

TEST(MacosGetter, FieldsAsPrinted) {
  struct Case {
    std::string out;
    std::string field;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"Enabled: No\nServer: 10.1.2.3\nPort: 3128\n", "Server", "10.1.2.3"},
      {"Server: Off\nServer: 10.0.0.1\n", "Server", "10.0.0.1"},
      {"Server:\nServer: 10.0.0.2\n", "Server", "10.0.0.2"},
      {"Server: fe80::1\n", "Server", "fe80::1"},
      {"server: lower\n", "Server", std::nullopt},
      {"no colon here\n", "Server", std::nullopt},
      {"Enabled: No\n", "Enabled", "No"},
  };
  for (const auto& c : cases) {
    auto runner = answering(c.out);
    const auto value = networksetup_get_field(runner, "Wi-Fi", "-getwebproxy", c.field);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.value) << c.out;
  }
  auto failing = answering("Server: 1.1.1.1\n", 4);
  EXPECT_EQ(*networksetup_get_field(failing, "Wi-Fi", "-getwebproxy", "Server"), std::nullopt);
  EXPECT_EQ(failing.commands, (std::vector<SystemCommand>{cmd("networksetup", {"-getwebproxy", "Wi-Fi"})}));
}

TEST(MacosApplyCommands, Table) {
  using Case = BuilderCase;
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", {}, {},
       {ns("-setwebproxy", "Wi-Fi", "on"), ns("-setwebproxyservers", "Wi-Fi", "127.0.0.1:8080"),
        ns("-setsecurewebproxy", "Wi-Fi", "on"), ns("-setsecurewebproxyservers", "Wi-Fi", "127.0.0.1:8080")}},
      {{}, {}, "127.0.0.1:1080", {},
       {ns("-setsocksfirewallproxy", "Wi-Fi", "on"), ns("-setsocksfirewallproxyserver", "Wi-Fi", "127.0.0.1:1080")}},
      {{}, {}, {}, "a.com, b.com", {ns("-setwebproxybypassdomains", "Wi-Fi", "a.com, b.com")}},
      {{}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(macos_apply_commands("Wi-Fi", c.http, c.https, c.socks, c.bypass), c.commands);
  EXPECT_EQ(macos_disable_commands("*Wi-Fi"),
            (std::vector<SystemCommand>{ns("-setwebproxy", "*Wi-Fi", "off"), ns("-setsecurewebproxy", "*Wi-Fi", "off"),
                                        ns("-setsocksfirewallproxy", "*Wi-Fi", "off")}));
}

TEST(MacosServiceOf, BackendText) {
  EXPECT_EQ(macos_service_of("macos:networksetup:USB 10/100 LAN"), "USB 10/100 LAN");
  EXPECT_EQ(macos_service_of("macos:networksetup:Odd:Name"), "Odd:Name");
  EXPECT_EQ(macos_service_of("environment"), "environment");
}

// networksetup as a stand-in on PATH: it logs every call and prints the getters of a service
// whose web proxy is configured but off and whose secure web proxy is on an IPv6 server.
class MacosStandIn : public ::testing::Test {
 protected:
  ProgramDir dir;
  ScopedEnv path{"PATH", dir.path().string()};
  SystemCommandRunner runner;

  void SetUp() override {
    dir.link("which", "/usr/bin/which");
    dir.logging_program("networksetup", R"(case "$1" in
  -listallnetworkservices) printf 'An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Ethernet\n' ;;
  -getwebproxy) printf 'Enabled: No\nServer: 10.1.2.3\nPort: 3128\nAuthenticated Proxy Enabled: 0\nBypassDomains: *.local\n' ;;
  -getsecurewebproxy) printf 'Enabled: Yes\nServer: fe80::1\nPort: 443\n' ;;
  -getsocksfirewallproxy) printf 'Enabled: No\nServer: \nPort: 0\n' ;;
  -setwebproxy) [ -n "$FAIL_VERB" ] && [ "$FAIL_VERB" = "$1$3" ] && { echo "** Error: cannot set" >&2; exit 1; } ;;
esac
exit 0)");
  }
};

TEST_F(MacosStandIn, InspectionReadsPortAndSwitchOfTheFirstService) {
  const auto s = inspect_first_macos_service(runner);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->backend, "macos:networksetup:Wi-Fi");
  EXPECT_EQ(s->http, "10.1.2.3:3128");
  EXPECT_EQ(s->https, "[fe80::1]:443");
  EXPECT_EQ(s->socks, std::nullopt);
  EXPECT_EQ(s->bypass, "*.local");
  EXPECT_EQ(s->values, (ProxyValues{{"http_proxy", "10.1.2.3:3128"},
                                    {"http_enabled", "No"},
                                    {"https_proxy", "[fe80::1]:443"},
                                    {"https_enabled", "Yes"},
                                    {"socks_enabled", "No"},
                                    {"no_proxy", "*.local"}}));
}

TEST_F(MacosStandIn, ApplyChangesTheInspectedServiceAndRestoreKeepsPortsAndSwitches) {
  const auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Http, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080), runner,
      "macos");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->service, "Wi-Fi");
  EXPECT_EQ(dir.log_lines("networksetup"),
            (std::vector<std::string>{
                "-listallnetworkservices|", "-getwebproxy|Wi-Fi|", "-getsecurewebproxy|Wi-Fi|",
                "-getsocksfirewallproxy|Wi-Fi|", "-setwebproxy|Wi-Fi|on|", "-setwebproxyservers|Wi-Fi|127.0.0.1:8080|",
                "-setsecurewebproxy|Wi-Fi|on|", "-setsecurewebproxyservers|Wi-Fi|127.0.0.1:8080|"}));
  std::filesystem::remove(dir.path() / "networksetup.log");

  ASSERT_TRUE(applied->restore(runner));
  EXPECT_EQ(dir.log_lines("networksetup"),
            (std::vector<std::string>{"-setwebproxy|Wi-Fi|off|", "-setsecurewebproxy|Wi-Fi|off|",
                                      "-setsocksfirewallproxy|Wi-Fi|off|", "-setwebproxyservers|Wi-Fi|10.1.2.3:3128|",
                                      "-setsecurewebproxy|Wi-Fi|on|",
                                      "-setsecurewebproxyservers|Wi-Fi|[fe80::1]:443|"}));
}

TEST_F(MacosStandIn, FailingSetRollsBackAndReportsItsStandardError) {
  ScopedEnv fail("FAIL_VERB", "-setwebproxyon");
  const auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Http, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080), runner,
      "macos");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "failed to execute 'networksetup -setwebproxy Wi-Fi on': exit status 1: ** Error: cannot set");
  const auto log = dir.log_lines("networksetup");
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[4], "-setwebproxy|Wi-Fi|on|");
  EXPECT_EQ(log[5], "-setwebproxy|Wi-Fi|off|");
  EXPECT_EQ(log.back(), "-setsecurewebproxyservers|Wi-Fi|[fe80::1]:443|");
}

}  // namespace
}  // namespace oxbrow::sysproxy
