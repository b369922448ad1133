#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysproxy/command.hpp"
#include "sysproxy/tools.hpp"
#include "support.hpp"

namespace oxbrow::sysproxy {
namespace {

using namespace testing;  // NOLINT: the suite's own helpers

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  ProgramDir dir;
  // The stand-ins use only shell built-ins and the programs linked here, so PATH can be ours.
  ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
  SystemCommandRunner runner;
};

TEST_F(RunnerTest, ProgramNotOnPathIsAnOsError) {
  const auto out = runner.run("oxbrow-no-such-program", std::vector<std::string>{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "No such file or directory (os error 2)");
}

TEST_F(RunnerTest, NonExecutableFileIsAnOsError) {
  dir.program("plain", "exit 0");
  std::filesystem::permissions(dir.path() / "plain", std::filesystem::perms::owner_read);
  const auto out = runner.run((dir.path() / "plain").string(), std::vector<std::string>{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Permission denied (os error 13)");
}

TEST_F(RunnerTest, NonZeroExitIsAnOutputWithBothStreams) {
  dir.program("fails", "echo partial; echo 'no such key' >&2; exit 3");
  const auto out = runner.run("fails", std::vector<std::string>{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->out, "partial\n");
  EXPECT_EQ(out->err, "no such key\n");
}

TEST_F(RunnerTest, DeathBySignalIsReported) {
  dir.program("killed", "kill -9 $$");
  const auto out = runner.run("killed", std::vector<std::string>{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, (ExitStatus{ExitStatus::Kind::Signaled, 9}));
  EXPECT_EQ(out->status.to_string(), "signal 9");
}

TEST_F(RunnerTest, ArgumentsReachTheProgramUnchanged) {
  dir.program("args", "printf '%s\\n' \"$@\"");
  const std::vector<std::string> args = {"two words", "'quoted'", "\"dq\"", "$HOME", "*", "; rm -rf /", "-x", ""};
  const auto out = runner.run("args", args);
  ASSERT_TRUE(out);
  EXPECT_EQ(lines(out->out), args);
}

TEST_F(RunnerTest, StandardInputIsAtEndOfFile) {
  dir.program("reads", "cat; echo eof");
  const auto out = runner.run("reads", std::vector<std::string>{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "eof\n");
}

TEST_F(RunnerTest, ChattyStandardErrorBeforeOutputDoesNotStall) {
  dir.program("chatty", "head -c 4000000 /dev/zero >&2; echo done");
  const auto out = runner.run("chatty", std::vector<std::string>{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err.size(), 4000000u);
  EXPECT_EQ(out->out, "done\n");
}

TEST(SystemCommandDisplay, ArgumentsAfterSingleSpacesWithCredentialsMasked) {
  struct Case {
    SystemCommand command;
    std::string shown;
  };
  const Case cases[] = {
      {{"gsettings", {"set", "org.gnome.system.proxy", "mode", "none"}}, "gsettings set org.gnome.system.proxy mode none"},
      {{"reg", {}}, "reg"},
      {{"networksetup", {"-setwebproxyservers", "Wi-Fi", "http://user:secret@10.0.0.1:3128"}},
       "networksetup -setwebproxyservers Wi-Fi http://****@10.0.0.1:3128"},
      {{"reg", {"/d", "http=alice:pw@proxy:8080", "/f"}}, "reg /d ****@proxy:8080 /f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command.to_string(), c.shown);
}

TEST(DecodeLossy, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(decode_lossy("ok"), "ok");
  EXPECT_EQ(decode_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(ToolDetection, WithoutWhichEveryLookedUpToolIsMissing) {
  ProgramDir empty;
  ScopedEnv path("PATH", empty.path().string());
  using C = BackendCapability;
  using S = ToolStatus;
  const ToolTable expected = {
      {C::EnvironmentInspect, S::Available}, {C::MacosInspect, S::Missing}, {C::MacosApply, S::Missing},
      {C::WindowsInspect, S::Unsupported},   {C::WindowsApply, S::Unsupported}, {C::GnomeInspect, S::Missing},
      {C::GnomeApply, S::Missing},           {C::KdeInspect, S::Missing},       {C::KdeApply, S::Missing},
  };
  EXPECT_EQ(detect_system_proxy_tools("linux"), expected);
}

TEST(ToolDetection, FindsTheToolsOnThePath) {
  ProgramDir dir;
  dir.link("which", "/usr/bin/which");
  dir.program("gsettings", "exit 0");
  dir.program("kwriteconfig5", "exit 0");
  dir.program("reg", "exit 0");
  ScopedEnv path("PATH", dir.path().string());
  using C = BackendCapability;
  using S = ToolStatus;
  const auto linux_table = detect_system_proxy_tools("linux");
  const ToolTable expected = {
      {C::EnvironmentInspect, S::Available}, {C::MacosInspect, S::Missing}, {C::MacosApply, S::Missing},
      {C::WindowsInspect, S::Unsupported},   {C::WindowsApply, S::Unsupported}, {C::GnomeInspect, S::Available},
      {C::GnomeApply, S::Available},         {C::KdeInspect, S::Available},     {C::KdeApply, S::Available},
  };
  EXPECT_EQ(linux_table, expected);
  const auto windows_table = detect_system_proxy_tools("windows");
  EXPECT_TRUE(tool_available(windows_table, C::WindowsInspect));
  EXPECT_TRUE(tool_available(windows_table, C::WindowsApply));
}

TEST(ToolDetection, RealGsettingsIsFound) {
  EXPECT_EQ(tool_exists("gsettings"), ToolStatus::Available) << "scripts/deps.sh installs libglib2.0-bin";
  EXPECT_EQ(tool_exists("oxbrow-no-such-tool"), ToolStatus::Missing);
}

}  // namespace
}  // namespace oxbrow::sysproxy
