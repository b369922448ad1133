// The `admin` table with its `auth`, `basic_auth`, `pac` and `static_content` tables.

#include <gtest/gtest.h>

#include "fail_table.hpp"

namespace oxbrow::config {
namespace {

using testing::expect_failures;
using testing::fail;
using testing::read_ok;

constexpr const char* kAdminKeys =
    "one of `bind`, `enabled`, `metrics`, `auth`, `pac`, `static_content`";
constexpr const char* kAuthKeys = "one of `bearer_token`, `bearer_token_env`, `basic_auth`";
constexpr const char* kBasicKeys = "one of `user`, `password`, `password_env`";
constexpr const char* kPacKeys =
    "one of `path`, `proxy`, `direct_fallback`, `direct_hosts`, `direct_suffixes`";
constexpr const char* kStaticKeys = "one of `path`, `content_type`, `body`";

AdminConfig admin_of(const std::string& document) {
  const ConfigFile c = read_ok(document);
  if (!c.admin) {
    ADD_FAILURE() << "no admin table in:\n" << document;
    return {};
  }
  return *c.admin;
}

TEST(AdminReader, Reads) {
  EXPECT_EQ(admin_of("[admin]\n"), AdminConfig{});
  EXPECT_EQ(admin_of("admin = {}\n"), AdminConfig{});
  const auto bind_only = admin_of("[admin]\nbind = \"0.0.0.0:9090\"\n");
  EXPECT_EQ(bind_only.bind, "0.0.0.0:9090");
  EXPECT_FALSE(bind_only.auth.has_value());
  EXPECT_FALSE(bind_only.static_content.has_value());

  const auto pac_only = admin_of("[admin.pac]\nproxy = \"127.0.0.1:8080\"\n");
  EXPECT_FALSE(pac_only.bind.has_value());
  EXPECT_EQ(pac_only.pac->proxy, "127.0.0.1:8080");

  const auto before = admin_of(
      "[admin.pac]\nproxy = \"p\"\n[admin]\nmetrics = true\n[[admin.static_content]]\npath = \"/a\"\n");
  const auto after = admin_of(
      "admin.metrics = true\nadmin.pac.proxy = \"p\"\nadmin.static_content = [{ path = \"/a\" }]\n");
  const auto inline_form = admin_of(
      "admin = { static_content = [{ path = \"/a\" }], pac = { proxy = \"p\" }, metrics = true }\n");
  EXPECT_EQ(before, inline_form);
  EXPECT_EQ(after, inline_form);

  EXPECT_TRUE(admin_of("[admin]\nstatic_content = []\n").static_content->empty());

  const auto array = admin_of(
      "admin = [\"127.0.0.1:1\", true, false, {}, { proxy = \"p\" }, [], \"ignored\"]\n");
  EXPECT_EQ(array.enabled, true);
  EXPECT_EQ(array.metrics, false);
  EXPECT_EQ(array.auth, AdminAuthConfig{});
  EXPECT_TRUE(array.static_content->empty());
}

TEST(AdminReader, Failures) {
  expect_failures({
      {"[admin]\nport = 1\n", std::string("unknown field `port`, expected ") + kAdminKeys, "admin",
       "2:1"},
      {"[admin]\nEnabled = true\n", std::string("unknown field `Enabled`, expected ") + kAdminKeys,
       "admin", "2:1"},
      {"[admin]\ntoken = \"t\"\n", std::string("unknown field `token`, expected ") + kAdminKeys,
       "admin", "2:1"},
      {"[admin]\nstatic-content = []\n",
       std::string("unknown field `static-content`, expected ") + kAdminKeys, "admin", "2:1"},
      {"[admin]\nbind = 9090\n", "invalid type: integer `9090`, expected a string", "admin.bind",
       "2:8"},
      {"[admin]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean",
       "admin.enabled", "2:11"},
      {"[admin]\nmetrics = 1\n", "invalid type: integer `1`, expected a boolean", "admin.metrics",
       "2:11"},
      {"[admin.static_content]\npath = \"/a\"\n", "invalid type: map, expected a sequence",
       "admin.static_content", "1:1"},
      {"[admin.pac]\npath = \"/p\"\n", "missing field `proxy`", "admin.pac", "1:1"},
      {"admin = true\n", "invalid type: boolean `true`, expected struct AdminConfig", "admin",
       "1:9"},
      {"admin = \"x\"\n", "invalid type: string \"x\", expected struct AdminConfig", "admin", "1:9"},
      {"admin = [\"b\", true, false, {}, { proxy = \"p\" }]\n",
       "invalid length 5, expected struct AdminConfig with 6 elements", "admin", "1:9"},
      {"admin = [\"b\", true]\n", "invalid length 2, expected struct AdminConfig with 6 elements",
       "admin", "1:9"},
      {"admin = []\n", "invalid length 0, expected struct AdminConfig with 6 elements", "admin",
       "1:9"},
      {"[[admin]]\nbind = \"b\"\n", "invalid type: map, expected a string", "admin", "1:1"},
      // The sub-table makes `admin` implicit: the key's position stands in for the table's.
      {"[admin.auth]\nbasic_auth = { user = 7 }\n", "invalid type: integer `7`, expected a string",
       "admin.auth.basic_auth.user", "2:23"},
  });
}

TEST(AdminAuthTables, Reads) {
  EXPECT_EQ(admin_of("[admin.auth]\n").auth, AdminAuthConfig{});
  EXPECT_EQ(admin_of("[admin]\nauth = {}\n").auth, AdminAuthConfig{});
  const auto env_only = *admin_of("[admin.auth]\nbearer_token_env = \"TOKEN\"\n").auth;
  EXPECT_EQ(env_only.bearer_token_env, "TOKEN");
  EXPECT_FALSE(env_only.bearer_token.has_value());

  const auto all = *admin_of(
                        "[admin.auth]\nbearer_token = \"\"\nbearer_token_env = \"E\"\n"
                        "[admin.auth.basic_auth]\nuser = \"u\"\n")
                        .auth;
  EXPECT_EQ(all.bearer_token->expose(), "");
  EXPECT_EQ(all.basic_auth->user, "u");
  EXPECT_FALSE(all.basic_auth->password.has_value());
  EXPECT_FALSE(all.basic_auth->password_env.has_value());

  const auto dotted = *admin_of("[admin]\nauth.basic_auth.user = \"u\"\nauth.bearer_token = \"t\"\n").auth;
  EXPECT_EQ(dotted.bearer_token->expose(), "t");

  const auto arrays = *admin_of("[admin]\nauth = [\"t\", \"E\", { user = \"u\" }, 4]\n").auth;
  EXPECT_EQ(arrays.basic_auth->user, "u");
  const auto basic = *admin_of("[admin.auth]\nbasic_auth = [\"u\", \"p\", \"E\"]\n").auth->basic_auth;
  EXPECT_EQ(basic.password->expose(), "p");
  EXPECT_EQ(basic.password_env, "E");
}

TEST(AdminAuthTables, Failures) {
  expect_failures({
      {"[admin.auth.basic_auth]\npassword = \"p\"\n", "missing field `user`",
       "admin.auth.basic_auth", "1:1"},
      {"[admin.auth.basic_auth]\npassword_env = \"E\"\n", "missing field `user`",
       "admin.auth.basic_auth", "1:1"},
      {"[admin.auth]\nbasic_auth = {}\n", "missing field `user`", "admin.auth.basic_auth", "2:14"},
      {"[admin.auth]\nbearer_token = 5\n", "invalid type: integer `****`, expected a string",
       "admin.auth.bearer_token", "2:16"},
      {"[admin.auth]\nbearer_token = {}\n", "invalid type: map, expected a string",
       "admin.auth.bearer_token", "2:16"},
      {"[admin.auth]\ntoken = \"t\"\n", std::string("unknown field `token`, expected ") + kAuthKeys,
       "admin.auth", "2:1"},
      {"[admin.auth]\nBEARER_TOKEN = \"t\"\n",
       std::string("unknown field `BEARER_TOKEN`, expected ") + kAuthKeys, "admin.auth", "2:1"},
      {"[admin.auth.basic_auth]\nusername = \"u\"\n",
       std::string("unknown field `username`, expected ") + kBasicKeys, "admin.auth.basic_auth",
       "2:1"},
      {"[admin]\nauth = []\n", "invalid length 0, expected struct AdminAuthConfig with 3 elements",
       "admin.auth", "2:8"},
      {"[admin]\nauth = [\"a\", \"b\"]\n",
       "invalid length 2, expected struct AdminAuthConfig with 3 elements", "admin.auth", "2:8"},
      {"[admin.auth]\nbasic_auth = [\"u\"]\n",
       "invalid length 1, expected struct AdminBasicAuthConfig with 3 elements",
       "admin.auth.basic_auth", "2:14"},
      {"[[admin.auth.basic_auth]]\nuser = \"u\"\n", "invalid type: map, expected a string",
       "admin.auth.basic_auth", "1:1"},
      {"[[admin.auth]]\nbearer_token = \"t\"\n", "invalid type: map, expected a string",
       "admin.auth", "1:1"},
      {"[admin]\nauth = true\n", "invalid type: boolean `****`, expected struct AdminAuthConfig",
       "admin.auth", "2:8"},
      {"[admin.auth]\nbasic_auth = 5\n",
       "invalid type: integer `****`, expected struct AdminBasicAuthConfig", "admin.auth.basic_auth",
       "2:14"},
      {"[admin]\nauth = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kAuthKeys, "admin.auth",
       "2:8"},
      {"[admin.auth]\nbasic_auth = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kBasicKeys,
       "admin.auth.basic_auth", "2:14"},
  });
}

TEST(AdminSecrets, TokenAndPasswordAreWipedOnRelease) {
  std::vector<std::string> wiped;
  core::SecretString::set_wipe_observer_for_tests(
      [&](const unsigned char* storage, std::size_t capacity) {
        wiped.emplace_back(reinterpret_cast<const char*>(storage), capacity);
      });
  {
    const auto admin = admin_of(
        "[admin.auth]\nbearer_token = \"token-1\"\n[admin.auth.basic_auth]\nuser = \"u\"\n"
        "password = \"pw-22\"\n");
    EXPECT_EQ(admin.auth->bearer_token->expose(), "token-1");
    wiped.clear();
  }
  core::SecretString::set_wipe_observer_for_tests(nullptr);
  ASSERT_EQ(wiped.size(), 2u);
  for (const auto& w : wiped) EXPECT_EQ(w, std::string(w.size(), '\0'));
  EXPECT_NE(std::find_if(wiped.begin(), wiped.end(), [](auto& w) { return w.size() == 7; }),
            wiped.end());
  EXPECT_NE(std::find_if(wiped.begin(), wiped.end(), [](auto& w) { return w.size() == 5; }),
            wiped.end());
}

TEST(PacTable, ReadsAndFails) {
  const auto only_proxy = *admin_of("[admin.pac]\nproxy = \"\"\n").pac;
  EXPECT_EQ(only_proxy.proxy, "");
  EXPECT_FALSE(only_proxy.path.has_value());
  EXPECT_FALSE(only_proxy.direct_hosts.has_value());
  const auto full = *admin_of(
                         "[admin.pac]\ndirect_suffixes = []\npath = \"pac\"\nproxy = \"p:1\"\n"
                         "direct_fallback = true\ndirect_hosts = [\"a\", \"a\"]\n")
                         .pac;
  EXPECT_EQ(full.path, "pac");
  EXPECT_TRUE(full.direct_suffixes->empty());
  EXPECT_EQ(full.direct_hosts, (std::vector<std::string>{"a", "a"}));
  const auto array = *admin_of("[admin]\npac = [\"/p\", \"x\", false, [\"h\"], [\"s\"], 6]\n").pac;
  EXPECT_EQ(array.direct_suffixes, std::vector<std::string>{"s"});

  expect_failures({
      {"[admin.pac]\npath = \"/p\"\ndirect_hosts = []\ndirect_suffixes = []\n",
       "missing field `proxy`", "admin.pac", "1:1"},
      {"[admin]\npac = {}\n", "missing field `proxy`", "admin.pac", "2:7"},
      {"[admin.pac]\nProxy = \"p\"\n", std::string("unknown field `Proxy`, expected ") + kPacKeys,
       "admin.pac", "2:1"},
      {"[admin.pac]\nproxy = \"p\"\ndirect_fallback = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", "admin.pac.direct_fallback", "3:19"},
      {"[admin.pac]\nproxy = \"p\"\ndirect_fallback = 1\n",
       "invalid type: integer `1`, expected a boolean", "admin.pac.direct_fallback", "3:19"},
      {"[admin.pac]\nproxy = \"p\"\ndirect_hosts = \"h\"\n",
       "invalid type: string \"h\", expected a sequence", "admin.pac.direct_hosts", "3:16"},
      {"[admin.pac]\nproxy = \"p\"\ndirect_hosts = [1]\n",
       "invalid type: integer `1`, expected a string", "admin.pac.direct_hosts", "3:17"},
      {"[admin]\npac = [\"/p\", \"x\", false, [\"h\"]]\n",
       "invalid length 4, expected struct PacConfigToml with 5 elements", "admin.pac", "2:7"},
      {"[admin]\npac = [\"/p\", \"x\"]\n",
       "invalid length 2, expected struct PacConfigToml with 5 elements", "admin.pac", "2:7"},
      {"[admin]\npac = [8]\n", "invalid type: integer `8`, expected a string", "admin.pac", "2:8"},
      {"[[admin.pac]]\nproxy = \"p\"\n", "invalid type: map, expected a string", "admin.pac", "1:1"},
      {"[admin]\npac = true\n", "invalid type: boolean `true`, expected struct PacConfigToml",
       "admin.pac", "2:7"},
      {"[admin]\npac = 1979-05-27\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kPacKeys, "admin.pac",
       "2:7"},
  });
}

TEST(StaticContentEntries, ReadsAndFails) {
  const auto entries =
      *admin_of("[[admin.static_content]]\npath = \"\"\n[[admin.static_content]]\nbody = \"\"\n"
                "content_type = \"text/plain\"\npath = \"/b\"\n")
           .static_content;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].content_type.has_value());
  EXPECT_EQ(entries[1].body, "");
  const auto array = *admin_of("[admin]\nstatic_content = [[\"/a\", \"t\", \"b\", 4]]\n").static_content;
  EXPECT_EQ(array[0].body, "b");

  expect_failures({
      {"[[admin.static_content]]\ncontent_type = \"t\"\nbody = \"b\"\n", "missing field `path`",
       "admin.static_content", "1:1"},
      {"[[admin.static_content]]\ncontent-type = \"t\"\n",
       std::string("unknown field `content-type`, expected ") + kStaticKeys, "admin.static_content",
       "2:1"},
      {"[[admin.static_content]]\npath = \"/a\"\nbody = 200\n",
       "invalid type: integer `200`, expected a string", "admin.static_content.body", "3:8"},
      {"[[admin.static_content]]\npath = 1979-05-27\n", "invalid type: map, expected a string",
       "admin.static_content.path", "2:8"},
      {"[admin]\nstatic_content = [[\"/a\", \"t\"]]\n",
       "invalid length 2, expected struct StaticContentToml with 3 elements",
       "admin.static_content", "2:19"},
      {"[admin]\nstatic_content = [\"/a\"]\n",
       "invalid type: string \"/a\", expected struct StaticContentToml", "admin.static_content",
       "2:19"},
      {"[admin]\nstatic_content = [1979-05-27]\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kStaticKeys,
       "admin.static_content", "2:19"},
      {"[admin]\nstatic_content = true\n", "invalid type: boolean `true`, expected a sequence",
       "admin.static_content", "2:18"},
      {"[[admin.static_content]]\npath = \"/a\"\n[[admin.static_content]]\nbogus = 1\n",
       std::string("unknown field `bogus`, expected ") + kStaticKeys, "admin.static_content", "4:1"},
  });
}

}  // namespace
}  // namespace oxbrow::config
