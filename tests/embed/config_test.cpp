#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/compiled.hpp"
#include "config/toml/document.hpp"
#include "embed/embed.hpp"
#include "embed/redact.hpp"

namespace oxbrow::embed {
namespace {

constexpr const char* kMinimal = R"(version = 1
[[listeners]]
name = "a"
bind = "127.0.0.1:0"
protocols = ["http"]
)";

TEST(EmbedError, DisplaysEveryVariant) {
  EXPECT_EQ(EmbedError::config("x").to_string(), "config error: x");
  EXPECT_EQ(EmbedError::runtime("x").to_string(), "runtime error: x");
  EXPECT_EQ(EmbedError::startup("readiness timeout").to_string(), "startup error: readiness timeout");
  EXPECT_EQ(EmbedError::reload("x").to_string(), "reload error: x");
  EXPECT_EQ(EmbedError::shutdown("x").to_string(), "shutdown error: x");
  EXPECT_EQ(EmbedError::unsupported_feature("ssh", "not built").to_string(), "unsupported feature: ssh: not built");
  EXPECT_EQ(EmbedError::internal("x").to_string(), "internal error: x");
}

TEST(SshInsecureHostKeys, OnlyExactSpellingsEnable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},     {"true", true},   {"yes", true},  {"TRUE", false}, {"Yes", false},
      {"on", false},   {" 1", false},    {"true\n", false}, {"", false},  {"0", false},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("OXBROW_SSH_INSECURE_HOST_KEYS", value.c_str(), 1);
    EXPECT_EQ(ssh_insecure_host_keys_enabled(), expected) << "'" << value << "'";
  }
  ::unsetenv("OXBROW_SSH_INSECURE_HOST_KEYS");
  EXPECT_FALSE(ssh_insecure_host_keys_enabled());
}

TEST(ServiceConfig, KeepsTheExactSourceAndReportsLoaderErrors) {
  auto ok = ServiceConfig::from_toml(kMinimal);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->source_text(), kMinimal);
  ASSERT_EQ(ok->compiled()->listeners.size(), 1u);

  auto version = ServiceConfig::from_toml("version = 2\n");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind(), EmbedError::Kind::Config);
  EXPECT_EQ(version.error().to_string(), "config error: unsupported config version: 2");

  auto syntax = ServiceConfig::from_toml("version = = 1\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().to_string().rfind("config error: ", 0), 0u);
}

TEST(ServiceConfig, FromFileReadsTheWholeFile) {
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "embed_ok.toml") << kMinimal;
  auto ok = ServiceConfig::from_file(dir + "embed_ok.toml");
  ASSERT_TRUE(ok) << ok.error().to_string();

  auto missing = ServiceConfig::from_file(dir + "embed_missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("config error: failed to read " + dir + "embed_missing.toml: ", 0), 0u)
      << missing.error().to_string();

  {
    std::ofstream big(dir + "embed_big.toml");
    big << kMinimal << "# " << std::string(1048576, 'x') << "\n";
  }
  // Only the document's content is judged here, not its size.
  auto big = ServiceConfig::from_file(dir + "embed_big.toml");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_GT(big->source_text().size(), 1048576u);
}

std::string redacted(const std::string& body) {
  auto config = ServiceConfig::from_toml(std::string(kMinimal) + body);
  EXPECT_TRUE(config) << config.error().to_string();
  if (!config) return {};
  auto text = config->redacted_toml();
  EXPECT_TRUE(text) << text.error().to_string();
  return text ? *text : std::string();
}

TEST(ServiceConfig, RedactedTomlMasksSecretsAndUriCredentials) {
  const std::string out = redacted(R"(
[[upstreams]]
id = "up"
uri = "socks5://u:p@h:1080"

[[upstreams]]
id = "plain"
uri = "http://proxy.example:3128"

[admin]
bind = "127.0.0.1:0"
enabled = false
[admin.auth]
bearer_token = "s3cret-token"
)");
  EXPECT_NE(out.find("uri = \"socks5://****@h:1080\""), std::string::npos) << out;
  EXPECT_NE(out.find("uri = \"http://proxy.example:3128\""), std::string::npos) << out;
  EXPECT_NE(out.find("bearer_token = \"****\""), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret-token"), std::string::npos) << out;
  EXPECT_EQ(out.find("u:p@"), std::string::npos) << out;

  // Masked URIs are no longer upstream URIs, but the text stays TOML with the same shape.
  auto reread = config::toml::parse(out);
  ASSERT_TRUE(reread) << out;
  const auto* upstreams = reread->table().get("upstreams");
  ASSERT_NE(upstreams, nullptr) << out;
  EXPECT_EQ(upstreams->as_array().size(), 2u);
}

// The redaction reads any TOML, so these cases need not be valid configurations.
TEST(ServiceConfig, RedactionWalksEveryLevelByKeyName) {
  struct Case {
    std::string source;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"[t]\nPassword = \"a\"\nBEARER_TOKEN = \"b\"\n", {"Password = \"****\"", "BEARER_TOKEN = \"****\""}, {"\"a\"", "\"b\""}},
      {"[t]\npassword = 5\n", {"password = 5"}, {}},
      {"[t]\ntoken = [\"socks5://u:p@h:1\", \"x\"]\n", {"\"socks5://****@h:1\"", "\"x\""}, {"u:p"}},
      {"[t]\npassword_env = \"PW\"\nbearer_token_env = \"BT\"\nauth_password_env = \"AP\"\nauth_password = \"z\"\n",
       {"password_env = \"****\"", "bearer_token_env = \"****\"", "auth_password_env = \"AP\"", "auth_password = \"****\""},
       {"\"PW\"", "\"BT\"", "\"z\""}},
      {"note = \"see http://a:b@host/x for details\"\n", {"note = \"see http://****@host/x for details\""}, {"a:b"}},
      {"[[l]]\nname = \"x\"\n[l.auth]\npassword = \"deep\"\n", {"password = \"****\""}, {"deep"}},
  };
  for (const auto& c : cases) {
    auto out = redact_toml_text(c.source);
    ASSERT_TRUE(out) << out.error().to_string();
    for (const auto& p : c.present) EXPECT_NE(out->find(p), std::string::npos) << p << "\n" << *out;
    for (const auto& a : c.absent) EXPECT_EQ(out->find(a), std::string::npos) << a << "\n" << *out;
  }
}

TEST(ServiceConfig, RedactedKeysAreSortedWithinTables) {
  const std::string out = redacted("\n[timeouts]\nhandshake = \"5s\"\nconnect = \"9s\"\n");
  const auto connect = out.find("connect = ");
  const auto handshake = out.find("handshake = ");
  ASSERT_NE(connect, std::string::npos) << out;
  ASSERT_NE(handshake, std::string::npos) << out;
  EXPECT_LT(connect, handshake) << out;
  EXPECT_LT(out.find("version = 1"), out.find("[[listeners]]")) << "plain values come before sub-tables\n" << out;
}

}  // namespace
}  // namespace oxbrow::embed
