#include <gtest/gtest.h>

#include "sysproxy/apply.hpp"
#include "sysproxy/backends/windows.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

constexpr const char* kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

SystemCommand reg(std::string name, std::string type, std::string data) {
  return cmd("reg", {"add", kKey, "/v", std::move(name), "/t", std::move(type), "/d", std::move(data), "/f"});
}

TEST(WindowsKey, IsTheInternetSettingsKey) { EXPECT_EQ(std::string_view(kKey).size(), 64u); }

TEST(WindowsApplyCommands, Table) {
  using Case = BuilderCase;
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", {}, {},
       {reg("ProxyServer", "REG_SZ", "http=127.0.0.1:8080;https=127.0.0.1:8080"), reg("ProxyEnable", "REG_DWORD", "1")}},
      {{}, {}, "127.0.0.1:1080", {},
       {reg("ProxyServer", "REG_SZ", "socks=127.0.0.1:1080"), reg("ProxyEnable", "REG_DWORD", "1")}},
      {{}, {}, {}, "localhost;<local>", {reg("ProxyOverride", "REG_SZ", "localhost;<local>")}},
      {"h:1", {}, {}, "x",
       {reg("ProxyServer", "REG_SZ", "http=h:1"), reg("ProxyEnable", "REG_DWORD", "1"), reg("ProxyOverride", "REG_SZ", "x")}},
      {{}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_apply_commands(c.http, c.https, c.socks, c.bypass), c.commands);
  EXPECT_EQ(windows_disable_commands(), (std::vector<SystemCommand>{reg("ProxyEnable", "REG_DWORD", "0")}));
}

// reg as a stand-in on PATH that logs each call; the environment is the earlier setting.
class WindowsStandIn : public ::testing::Test {
 protected:
  ProgramDir dir;
  ScopedEnv path{"PATH", dir.path().string()};
  ScopedEnv http{"HTTP_PROXY", "http://alice:secret@10.0.0.1:3128"};
  ScopedEnv http_lower{"http_proxy", std::nullopt};
  ScopedEnv https{"HTTPS_PROXY", std::nullopt};
  ScopedEnv https_lower{"https_proxy", std::nullopt};
  ScopedEnv all{"ALL_PROXY", std::nullopt};
  ScopedEnv all_lower{"all_proxy", std::nullopt};
  SystemCommandRunner runner;
  const std::string key_arg = std::string(kKey) + "|";

  void SetUp() override { dir.link("which", "/usr/bin/which"); }
  std::string line(const std::string& name, const std::string& type, const std::string& data) const {
    return "add|" + key_arg + "/v|" + name + "|/t|" + type + "|/d|" + data + "|/f|";
  }
};

TEST_F(WindowsStandIn, ApplyThenRestoreRunExactly) {
  dir.logging_program("reg", "exit 0");
  const auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Socks5, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1080), runner,
      "windows");
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(applied->restore(runner));
  EXPECT_EQ(dir.log_lines("reg"),
            (std::vector<std::string>{line("ProxyServer", "REG_SZ", "socks=127.0.0.1:1080"),
                                      line("ProxyEnable", "REG_DWORD", "1"), line("ProxyEnable", "REG_DWORD", "0"),
                                      line("ProxyServer", "REG_SZ", "http=http://alice:secret@10.0.0.1:3128"),
                                      line("ProxyEnable", "REG_DWORD", "1")}));
}

TEST_F(WindowsStandIn, FailingRegRollsBackWithCredentialsMasked) {
  // Every call fails and echoes its data argument, credentials included.
  dir.logging_program("reg", "echo \"ERROR: cannot write $8\" >&2; exit 1");
  const auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Http, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 8080), runner, "windows");
  ASSERT_FALSE(applied);
  const std::string key(kKey);
  EXPECT_EQ(applied.error(),
            "failed to execute 'reg add " + key +
                " /v ProxyServer /t REG_SZ /d http=[::1]:8080;https=[::1]:8080 /f': exit status 1: ERROR: cannot write "
                "http=[::1]:8080;https=[::1]:8080; rollback failed: failed to restore 'reg add " + key +
                " /v ProxyEnable /t REG_DWORD /d 0 /f': exit status 1: ERROR: cannot write 0");
  EXPECT_EQ(dir.log_lines("reg").size(), 2u);
}

TEST_F(WindowsStandIn, RestoreFailureMasksCredentialsInCommandAndStandardError) {
  dir.logging_program("reg", "[ \"$4\" = ProxyServer ] && { echo \"ERROR: bad data $8\" >&2; exit 1; }; exit 0");
  const auto applied = apply_system_proxy_with_rollback(
      ProxyKind::Socks5, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1080), runner,
      "windows");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().find("secret"), std::string::npos) << applied.error();
  EXPECT_NE(applied.error().find("rollback failed: failed to restore 'reg add"), std::string::npos) << applied.error();
  EXPECT_NE(applied.error().find("ERROR: bad data http=http://****@10.0.0.1:3128"), std::string::npos) << applied.error();
}

}  // namespace
}  // namespace oxbrow::sysproxy
