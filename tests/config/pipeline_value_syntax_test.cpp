#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "config/pipeline/load_error.hpp"
#include "config/pipeline/value_syntax.hpp"

namespace oxbrow::config {
namespace {

TEST(Duration, AcceptedForms) {
  struct Case { const char* text; uint64_t secs; uint32_t nanos; };
  const Case cases[] = {
      {"30s", 30, 0}, {"1500ms", 1, 500000000}, {"2m", 120, 0}, {"1d", 86400, 0}, {"3h", 10800, 0},
      {"250us", 0, 250000}, {"250\xCE\xBCs", 0, 250000}, {"7ns", 0, 7}, {"0s", 0, 0}, {"+5s", 5, 0},
      {"  45s \t", 45, 0}, {"\xE2\x80\x83" "5s", 5, 0}, {"18446744073709551615s", 18446744073709551615ull, 0},
      {"3000000001ns", 3, 1},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->secs, c.secs) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

TEST(Duration, RefusedForms) {
  const std::map<std::string, std::string> cases = {
      {"", "empty duration"},
      {"   ", "empty duration"},
      {"30", "missing unit in duration: 30"},
      {"-5s", "invalid duration value: -5"},
      {"1.5s", "invalid duration value: 1.5"},
      {"10 s", "invalid duration value: 10 "},
      {"s", "invalid duration value: "},
      {"5min", "unknown duration unit: min"},
      {"5S", "unknown duration unit: S"},
      {"5sec", "unknown duration unit: sec"},
      {"5\xC2\xB5s", "unknown duration unit: \xC2\xB5s"},
      {"1_000s", "invalid duration value: 1_000"},
      {"18446744073709551616s", "invalid duration value: 18446744073709551616"},
      {"18446744073709551615m", "duration overflow: 18446744073709551615m"},
      {"18446744073709551615d", "duration overflow: 18446744073709551615d"},
  };
  for (const auto& [text, message] : cases) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), message) << text;
  }
  auto wrapped = parse_config_duration("5x");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().to_string(), "configuration error at duration: unknown duration unit: x");
}

TEST(LoopbackBind, Table) {
  for (const char* yes : {"127.0.0.1:8080", "127.1.2.3:80", "[::1]:9000", "::1", "127.0.0.1", "localhost",
                          "LocalHost:8080", "[::1]", "[::ffff:127.0.0.1]:80", "[localhost]:80", "LOCALHOST:+80",
                          "[127.0.0.1]"}) {
    EXPECT_TRUE(is_loopback_bind(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0:8080", "[::]:8080", "192.168.1.10:1080", "localhost:99999", ":8080",
                         "localhost.localdomain:80", "example:80", "0.0.0.0", "::", "[::1]x", "[::1]:",
                         "[::1]:99999", "[::1", "localhost:", "a:localhost:80", "::1:80", "[::1]]:80"}) {
    EXPECT_FALSE(is_loopback_bind(no)) << no;
  }
}

TEST(ResolveSecret, EnvironmentWinsAndFailsClearly) {
  std::map<std::string, std::string> env{{"SET", "from-env"}, {"EMPTY", ""}, {"BAD", "\xff"}};
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<core::SecretString> literal(core::SecretString("literal"));
  auto both = resolve_secret(literal, std::string("SET"), "admin.auth.bearer_token_env", lookup);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)->expose(), "from-env");
  auto empty = resolve_secret(literal, std::string("EMPTY"), "f", lookup);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->expose(), "");
  for (const char* name : {"UNSET", "BAD"}) {
    auto missing = resolve_secret(literal, std::string(name), "admin.auth.bearer_token_env", lookup);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              std::string("configuration error at admin.auth.bearer_token_env: environment variable '") + name +
                  "' not set (referenced by auth_password_env)");
  }
  auto only_literal = resolve_secret(literal, std::nullopt, "f", lookup);
  ASSERT_TRUE(only_literal.has_value());
  EXPECT_EQ((*only_literal)->expose(), "literal");
  auto none = resolve_secret(std::nullopt, std::nullopt, "f", lookup);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

class LimitedFile : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("oxbrow-limited-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

TEST_F(LimitedFile, SizeBoundAndUtf8) {
  auto exact = read_limited_file(write("exact", std::string(MAX_CONFIG_FILE_BYTES, 'a')), "config");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), MAX_CONFIG_FILE_BYTES);
  auto over = read_limited_file(write("over", std::string(MAX_CONFIG_FILE_BYTES + 1, 'a')), "config");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "failed to read config file: config file exceeds maximum size of 1048576 bytes");
  auto rules = read_limited_file(write("rules", std::string(MAX_CONFIG_FILE_BYTES + 1, 'a')), "rules");
  EXPECT_EQ(rules.error().to_string(), "failed to read config file: rules file exceeds maximum size of 1048576 bytes");
  auto bad = read_limited_file(write("bad", "a\xff"), "config");
  EXPECT_EQ(bad.error().to_string(), "failed to read config file: stream did not contain valid UTF-8");
  auto missing = read_limited_file((dir / "nope").string(), "config");
  EXPECT_EQ(missing.error().to_string(), "failed to read config file: No such file or directory (os error 2)");
  auto directory = read_limited_file(dir.string(), "config");
  EXPECT_EQ(directory.error().kind(), ConfigLoadError::Kind::Read);
}

// The whole read fails like the bounded one, at a bound far above it.
TEST_F(LimitedFile, WholeReadHasAFarBound) {
  const std::string big(3 * MAX_CONFIG_FILE_BYTES + 7, 'a');
  auto whole = read_whole_text_file(write("big", big), "config");
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(*whole, big);
  for (const std::string& path : {write("bad", "a\xff"), (dir / "nope").string(), dir.string()}) {
    SCOPED_TRACE(path);
    auto bounded = read_limited_file(path, "config");
    auto unbounded = read_whole_text_file(path, "config");
    ASSERT_FALSE(bounded.has_value());
    ASSERT_FALSE(unbounded.has_value());
    EXPECT_EQ(unbounded.error(), bounded.error());
  }
}

TEST_F(LimitedFile, EndlessSpecialFileIsCutAtTheLimit) {
  auto zero = read_limited_file("/dev/zero", "config");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "failed to read config file: config file exceeds maximum size of 1048576 bytes");
  auto whole = read_whole_text_file("/dev/zero", "rules");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().to_string(), "failed to read config file: rules file exceeds maximum size of 268435456 bytes");
  auto random = read_whole_text_file("/dev/urandom", "config");
  ASSERT_FALSE(random.has_value());
  EXPECT_EQ(random.error().to_string(), "failed to read config file: stream did not contain valid UTF-8");
}

TEST(ConfigLoadError, Displays) {
  EXPECT_EQ(ConfigLoadError::invalid("listeners[0]", "protocols must not be empty").to_string(),
            "configuration error at listeners[0]: protocols must not be empty");
  EXPECT_EQ(ConfigLoadError::unsupported_version(2).to_string(), "unsupported config version: 2");
  EXPECT_EQ(ConfigLoadError::parse("x").to_string(), "failed to parse TOML: x");
}

}  // namespace
}  // namespace oxbrow::config
