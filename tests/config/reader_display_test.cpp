// The reading rules every table shares: error display, positions, key paths, value
// descriptions and the masking of secrets in the quoted source line.

#include <gtest/gtest.h>

#include <limits>

#include "config/reader/messages.hpp"
#include "config/reader/read_config.hpp"
#include "read_helpers.hpp"

namespace oxbrow::config {
namespace {

using namespace std::string_literals;
using testing::fail;
using testing::read_ok;

TEST(ReaderDisplay, UnknownRootKeyShowsFiveLines) {
  const auto r = read_config_file("version = 1\n\nbogus = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | bogus = 1\n"
            "  | ^^^^^\n"
            "unknown field `bogus`, expected one of `version`, `process`, `timeouts`, `listeners`, "
            "`upstreams`, `upstream_groups`, `rules`, `rules_file`, `routing`, `admin`, "
            "`reverse_servers`, `reverse_clients`\n");
}

TEST(ReaderDisplay, TwoDigitLineNumberWidensTheGutter) {
  std::string doc;
  for (int i = 0; i < 11; ++i) doc += "# comment\n";
  doc += "version = \"1\"\n";
  const auto r = read_config_file(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 12, column 11\n"
            "   |\n"
            "12 | version = \"1\"\n"
            "   |           ^^^\n"
            "invalid type: string \"1\", expected u32\n");
}

TEST(ReaderDisplay, NineLinesKeepTwoSpaces) {
  std::string doc;
  for (int i = 0; i < 8; ++i) doc += "\n";
  doc += "rules_file = 5\n";
  const auto r = read_config_file(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 9, column 14\n"
            "  |\n"
            "9 | rules_file = 5\n"
            "  |              ^\n"
            "invalid type: integer `5`, expected a string\n");
}

TEST(ReaderDisplay, ColumnCountsCharactersAfterMultiByteText) {
  const auto f = fail("process = { log_level = \"é\", x = 1 }\n");
  EXPECT_EQ(f.where, "1:30");
  EXPECT_EQ(f.message,
            "unknown field `x`, expected one of `log_format`, `log_level`, `shutdown_grace`");
}

TEST(ReaderDisplay, CarriageReturnStaysInTheLineAndCaretsStopAtItsEnd) {
  const auto r = read_config_file("version = \"abc\"\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 1, column 11\n"
            "  |\n"
            "1 | version = \"abc\"\r\n"
            "  |           ^^^^^\n"
            "invalid type: string \"abc\", expected u32\n");
}

TEST(ReaderDisplay, WithoutPositionShowsMessageAndKeyPath) {
  TomlReadError e{"missing field `cert`", {}, {"listeners", "tls"}, {}};
  EXPECT_EQ(e.display(), "missing field `cert`\nin `listeners.tls`\n");
  TomlReadError bare{"missing field `id`", {}, {}, std::string("x = 1\n")};
  EXPECT_EQ(bare.display(), "missing field `id`\n");
}

TEST(ReaderDisplay, PositionPastTheEndUsesTheLastByte) {
  TomlReadError e{"boom", toml::Span{12, 12}, {}, std::string("a = 1\nb = 2\n")};
  EXPECT_EQ(e.display(),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | b = 2\n"
            "  |       ^\n"
            "boom\n");
}

TEST(ReaderDisplay, SyntaxErrorsHaveTheSameForm) {
  const auto r = read_config_file("version = 1\nversion = 2\n");
  ASSERT_FALSE(r);
  const std::string d = r.error().display();
  EXPECT_TRUE(d.starts_with("TOML parse error at line 2, column 1\n")) << d;
  EXPECT_NE(d.find("duplicate key `version` in document root"), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with("\n"));
}

TEST(ReaderDisplay, SecretsInTheQuotedLineAreMasked) {
  struct Case {
    const char* document;
    const char* shown_line;
  };
  const Case cases[] = {
      {"[[listeners]]\nname = \"a\"\nbind = \"x\"\nprotocols = [\"socks5\"]\n"
       "auth = { type = \"password\", password = \"hunter2\", bogus = 1 }\n",
       "5 | auth = { type = \"password\", password = \"*******\", bogus = 1 }"},
      {"[admin.auth]\nbearer_token = 'tok3n'; x\n",
       "2 | bearer_token = '*****'; x"},
  };
  const auto r0 = read_config_file(cases[0].document);
  ASSERT_FALSE(r0);
  EXPECT_NE(r0.error().display().find(cases[0].shown_line), std::string::npos) << r0.error().display();
  const auto r1 = read_config_file(cases[1].document);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().display().find(cases[1].shown_line), std::string::npos) << r1.error().display();

  EXPECT_EQ(mask_secrets_in_line("auth_password = \"s3cr\u00e9t\" ; server_addr = 2"),
            "auth_password = \"******\" ; server_addr = 2");
  EXPECT_EQ(mask_secrets_in_line("uri = \"socks5://user:p%40ss@127.0.0.1:1080__http://a:b@h:1\""),
            "uri = \"socks5://***********@127.0.0.1:1080__http://***@h:1\"");
  EXPECT_EQ(mask_secrets_in_line("auth.x = 1, \"password\" = \"a\\\"b\""),
            "auth.x = 1, \"password\" = \"****\"");
  EXPECT_EQ(mask_secrets_in_line("password = \"\"\"abc"), "password = \"\"\"***");
  EXPECT_EQ(mask_secrets_in_line("user = \"password\", uri = \"http://host/p\""),
            "user = \"password\", uri = \"http://host/p\"");
}

// A secret written without quotes, or as an array or table, is as secret as a quoted one,
// whether or not the document parses; so is the secret of a key whose name is misspelt, and of a
// table written in another form, where no key names it.
TEST(ReaderDisplay, SecretsOfEveryFormAreMasked) {
  struct Case {
    std::string document;
    std::string shown_line;
  };
  const std::string listener = "[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = [\"socks5\"]\n";
  const std::vector<Case> cases = {
      {listener + "auth = { type = \"password\", username = \"u\", password = Hunter2Pw }\n",
       "5 | auth = { type = \"password\", username = \"u\", password = ***********"},
      {"[admin.auth.basic_auth]\nuser = \"u\"\npassword = Hunter2Pw # note\n", "3 | password = ****************"},
      {"[admin.auth]\nbearer_token = [\"Hunter2Pw\"]\n", "2 | bearer_token = *************"},
      {"[admin.auth]\nbearer_token = { v = \"Hunter2Pw\" }\n", "2 | bearer_token = *******************"},
      {"[admin.auth]\nbearer_token = 20240229\n", "2 | bearer_token = ********"},
      {"[admin.auth]\nbearer_token.v = \"Hunter2Pw\"\n", "2 | bearer_token.v = \"*********\""},
      {"[admin.auth.basic_auth.password]\nv = \"Hunter2Pw\" junk\n", "2 | v = \"*********\" junk"},
      {listener + "trojan = { password = [\n  Hunter2Pw,\n] }\n", "6 | ************"},
      {listener + "trojan = { password = [\n  \"Hunter2Pw\",\n], x = 1 }\n", "5 | trojan = { password = *"},
      {"[[reverse_servers]]\nid = \"r\"\nauth_password = 'Hunter2Pw\n", "3 | auth_password = '*********"},
      {listener + "trojan = ['Hunter2Pw', 5]\n", "5 | trojan = ****************"},
      {listener + "auth = ['password', 'u', 'Hunter2Pw', 7]\n", "5 | auth = *********************************"},
      {listener + "shadowsocks = 'Hunter2Pw'\n", "5 | shadowsocks = '*********'"},
      {listener + "shadowsocks = ['aes-128-gcm', 'Hunter2Pw', 5]\n", "5 | shadowsocks = *******************************"},
      {"[admin.auth]\nbasic_auth = ['u', 'Hunter2Pw', 5]\n", "2 | basic_auth = *********************"},
      {"reverse_servers = ['Hunter2Pw']\n", "1 | reverse_servers = *************"},
      {"reverse_clients = [{ id = 'c', server_addr = 's', auth_password = 'Hunter2Pw' }, 'Hunter2Pw']\n",
       "1 | reverse_clients = [{ id = 'c', server_addr = 's', auth_password = '*********' }, '*********']"},
      {listener + "auth = { type = \"password\", username = \"u\", passwd = \"Hunter2Pw\" }\n",
       "5 | auth = { type = \"password\", username = \"u\", passwd = \"*********\" }"},
      {listener + "trojan = { pasword = 'Hunter2Pw' }\n", "5 | trojan = { pasword = '*********' }"},
      {"[admin.auth]\nbearer-token = \"Hunter2Pw\"\n", "2 | bearer-token = \"*********\""},
      {"[admin.auth.basic_auth]\nuser = 'u'\npass = 'Hunter2Pw'\n", "3 | pass = '*********'"},
      {"[[reverse_servers]]\nid = 'r'\nauth_pasword = Hunter2Pw\n", "3 | auth_pasword = *********"},
      {"[[reverse_clients]]\nid = 'c'\npassword_ = 'Hunter2Pw'\n", "3 | password_ = '*********'"},
      {"[[reverse_clients]]\nid = 'c'\nAPI_Key = 'Hunter2Pw'\n", "3 | API_Key = '*********'"},
      {"[[reverse_clients]]\nid = 'c'\nclient-credential = { v = 'Hunter2Pw' }\n",
       "3 | client-credential = *******************"},
      {"[[reverse_clients]]\nid = 'c'\npwd = ['Hunter2Pw']\n", "3 | pwd = *************"},
      {"[[reverse_clients]]\nid = 'c'\nsecret_value = 'Hunter2Pw'\n", "3 | secret_value = '*********'"},
  };
  for (const auto& c : cases) {
    const auto r = read_config_file(c.document);
    ASSERT_FALSE(r) << c.document;
    const std::string shown = r.error().display();
    EXPECT_EQ(shown.find("Hunter2Pw"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("20240229"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.shown_line + "\n"), std::string::npos) << shown;
  }
  EXPECT_EQ(mask_secrets_in_line("password.x = 1"), "password.x = *");
  EXPECT_EQ(mask_secrets_in_line("password = [\"a]\", 'b'], x = 1"), "password = ***********, x = 1");
  // A table written as a table shows what its keys do not name as a secret.
  EXPECT_EQ(mask_secrets_in_line("shadowsocks = { method = 'rc4', password = 'x' }"),
            "shadowsocks = { method = 'rc4', password = '*' }");
  EXPECT_EQ(mask_secrets_in_line("trojan.fallback = '127.0.0.1:80'"), "trojan.fallback = '127.0.0.1:80'");
}

TEST(ReaderDisplay, MultiLineSecretsAreMaskedOnEveryLine) {
  const auto r = read_config_file(
      "[[listeners]]\nname = \"a\"\nbind = \"b\"\nprotocols = []\n"
      "trojan = { password = \"\"\"hun\nter2\"\"\", x = 1 }\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 6, column 10\n"
            "  |\n"
            "6 | ****\"\"\", x = 1 }\n"
            "  |          ^\n"
            "unknown field `x`, expected `password` or `fallback`\n");
}

TEST(ReaderDisplay, MessagesNeverQuoteUriCredentials) {
  const auto r = read_config_file(
      "[[upstreams]]\nid = \"u\"\nuri = \"x\"\nhealth = \"socks5://user:pw@h:1\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid type: string \"socks5://*******@h:1\", expected struct HealthConfigToml");
  EXPECT_NE(r.error().display().find("4 | health = \"socks5://*******@h:1\"\n"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(r.error().display().find("user:pw"), std::string::npos);
}

TEST(ReaderDisplay, MaskedLineKeepsCaretsAligned) {
  const auto r = read_config_file("[[listeners]]\nname = \"a\"\ntrojan = { password = \"abc\", x = 1 }\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 3, column 30\n"
            "  |\n"
            "3 | trojan = { password = \"***\", x = 1 }\n"
            "  |                              ^\n"
            "unknown field `x`, expected `password` or `fallback`\n");
}

TEST(ValueDescription, FloatsUseShortestPlainDigits) {
  using reader::format_float;
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(8080.0), "8080.0");
  EXPECT_EQ(format_float(1e3), "1000.0");
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(1.5), "1.5");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(1e-7), "0.0000001");
  EXPECT_EQ(format_float(1e23), "100000000000000000000000.0");
  EXPECT_EQ(format_float(123456.789), "123456.789");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(ValueDescription, StringsAreQuotedWithEscapes) {
  using reader::quote_text;
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_text("t\tr\rn\n0\0x"s), "\"t\\tr\\rn\\n0\\0x\"");
  EXPECT_EQ(quote_text("\x7f"), "\"\\u{7f}\"");
  EXPECT_EQ(quote_text("\u00a0"), "\"\\u{a0}\"");       // a space separator other than ' '
  EXPECT_EQ(quote_text("e\u0301"), "\"e\\u{301}\"");    // Grapheme_Extend
  EXPECT_EQ(quote_text("\u200b"), "\"\\u{200b}\"");     // a format character
  EXPECT_EQ(quote_text("caf\u00e9 'x' \u4e2d"), "\"caf\u00e9 'x' \u4e2d\"");
}

TEST(ValueDescription, KindsInMessages) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"\"1\"", "invalid type: string \"1\", expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"8080.0", "invalid type: floating point `8080.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"inf", "invalid type: floating point `inf`, expected u32"},
      {"-inf", "invalid type: floating point `-inf`, expected u32"},
      {"nan", "invalid type: floating point `NaN`, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
      {"1979-05-27", "invalid type: map, expected u32"},
      {"07:32:00", "invalid type: map, expected u32"},
      {"1979-05-27T07:32:00Z", "invalid type: map, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"q\\\"\\n\"", "invalid type: string \"q\\\"\\n\", expected u32"},
  };
  for (const auto& c : cases) {
    const auto f = fail(std::string("version = ") + c.value + "\n");
    EXPECT_EQ(f.message, c.message) << c.value;
    EXPECT_EQ(f.path, "version") << c.value;
    EXPECT_EQ(f.where, "1:11") << c.value;
  }
  EXPECT_EQ(read_ok("version = 4294967295").version, 4294967295u);
  EXPECT_EQ(read_ok("version = 0").version, 0u);
}

}  // namespace
}  // namespace oxbrow::config
