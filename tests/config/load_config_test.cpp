// The three loaders: stage order, version check and warning, and each loader's error wording.

#include <gtest/gtest.h>

#include <string>

#include "config/pipeline/load.hpp"

namespace oxbrow::config {
namespace {

// Both values are well-formed TOML strings, so reading succeeds and both failures come from
// validation. Two problems are the least that can show both the separator and the order.
const std::string kTwoProblems = "[timeouts]\nhandshake = \"x\"\nconnect = \"y\"\n";
// Each problem keeps its own "configuration error at" prefix, and "; " stands between them.
// Handshake comes first, as it does in the document.
const std::string kTwoProblemsText =
    "configuration error at timeouts.handshake: invalid duration: x; "
    "configuration error at timeouts.connect: invalid duration: y";
// Valid for validation, refused by compilation: validation does not look at reverse clients.
const std::string kCompileFailure = "[[reverse_clients]]\nid = \"c\"\nserver_addr = \"127.0.0.1:7000\"\n";
// The path names the client by its index in the array, not by its id "c".
const std::string kCompileFailureText =
    "configuration error at reverse_clients[0]: reverse client requires default_target_host and default_target_port";
const std::string kVersionWarning = "config version is omitted; add `version = 1` to make the schema contract explicit";

// Stating version 1 gives no warning, while leaving it out still loads but gives exactly one. An
// empty document is therefore a valid configuration for all three loaders, and only the variant
// that returns a pair can report the omission.
TEST(LoadConfig, VersionOneAndOmitted) {
  auto stated = load_config_with_warnings("version = 1\n");
  ASSERT_TRUE(stated) << stated.error();
  EXPECT_TRUE(stated->second.empty());
  EXPECT_EQ(stated->first.process.log_format, "text");

  auto omitted = load_config_with_warnings("");
  ASSERT_TRUE(omitted) << omitted.error();
  EXPECT_EQ(omitted->second, (std::vector<ConfigWarning>{{"version", kVersionWarning}}));
  EXPECT_TRUE(load_config_str(""));
  EXPECT_TRUE(load_config_toml(""));
}

// The document earns two warnings, one for the open bind without authentication and one for the
// missing version. The size is asserted first because the indexing below it would otherwise run
// past a shorter vector.
TEST(LoadConfig, VersionWarningComesAfterTheSecurityWarnings) {
  auto r = load_config_with_warnings(
      "[[listeners]]\nname = \"open\"\nbind = \"0.0.0.0:1080\"\nprotocols = [\"socks5\"]\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->second.size(), 2u);
  EXPECT_EQ(r->second[0].field, "listeners[0].bind");
  EXPECT_EQ(r->second[1], (ConfigWarning{"version", kVersionWarning}));
  ASSERT_EQ(r->first.listeners.size(), 1u);
}

// Version 0 is refused just like 2 and 3, so a stated zero is not taken for an omitted version.
// The rest of the document holds a validation problem and a compilation problem, and neither may
// appear in the error.
TEST(LoadConfig, UnsupportedVersionStopsEverythingElse) {
  for (uint32_t v : {0u, 2u, 3u}) {
    // An invalid listener after a wrong version is never looked at.
    const std::string doc = "version = " + std::to_string(v) +
                            "\n[[listeners]]\nname = \"l\"\nbind = \"x\"\nprotocols = []\n" + kCompileFailure;
    const std::string text = "unsupported config version: " + std::to_string(v);
    auto s = load_config_str(doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ConfigLoadError::unsupported_version(v));
    EXPECT_EQ(s.error().to_string(), text);
    auto w = load_config_with_warnings(doc);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), ConfigLoadError::unsupported_version(v));
    auto t = load_config_toml(doc);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), text);
  }
}

// The first number is below zero and the second is 2^32, one more than a uint32_t can hold; the
// third value is a string. None can become a version number, so the result is a parse error and
// not an unsupported version.
TEST(LoadConfig, VersionOutsideItsTypeIsAReadError) {
  for (const std::string doc : {"version = -1\n", "version = 4294967296\n", "version = \"1\"\n"}) {
    auto s = load_config_str(doc);
    ASSERT_FALSE(s) << doc;
    EXPECT_EQ(s.error().kind(), ConfigLoadError::Kind::Parse) << doc;
  }
}

TEST(LoadConfig, ValidationProblemsAreJoined) {
  auto s = load_config_str(kTwoProblems);
  ASSERT_FALSE(s);
  // The joined text becomes the message of one error whose path is "config". Its display thus has
  // an outer prefix before the prefixes of the single problems, whereas load_config_toml returns
  // the joined text without that outer one.
  EXPECT_EQ(s.error(), ConfigLoadError::invalid("config", kTwoProblemsText));
  EXPECT_EQ(s.error().to_string(), "configuration error at config: " + kTwoProblemsText);
  auto w = load_config_with_warnings(kTwoProblems);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ConfigLoadError::invalid("config", kTwoProblemsText));
  auto t = load_config_toml(kTwoProblems);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kTwoProblemsText);
}

// Unlike joined validation problems, this error is not wrapped under "config": its own path comes
// first, so all three loaders give the same text.
TEST(LoadConfig, CompilationErrorIsPassedOn) {
  auto s = load_config_str(kCompileFailure);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), kCompileFailureText);
  // The warnings gathered before compilation are dropped with it.
  auto w = load_config_with_warnings(kCompileFailure);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), kCompileFailureText);
  auto t = load_config_toml(kCompileFailure);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kCompileFailureText);
}

// Validation lets "ssr" through to compilation, which needs the [listeners.ssr] table.
TEST(LoadConfig, SsrListenerLoadsWithItsTable) {
  const std::string listener = "[[listeners]]\nname = \"s\"\nbind = \"127.0.0.1:0\"\nprotocols = [\"ssr\"]\n";
  auto loaded = load_config_str(listener + "[listeners.ssr]\nplugins = [\"origin\"]\nauth_prefix = \"p\"\n");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const ListenerSpec& spec = loaded->listeners.at(0);
  EXPECT_EQ(spec.protocols, std::vector<core::InboundProtocol>{core::InboundProtocol::Ssr});
  // The optional must hold a value before the dereferences below. The document names no method;
  // "ssr" is what compilation is expected to put there.
  ASSERT_TRUE(spec.shadowsocks);
  EXPECT_EQ(spec.shadowsocks->method, "ssr");
  EXPECT_EQ(spec.shadowsocks->plugins, std::vector<std::string>{"origin"});
  EXPECT_EQ(spec.shadowsocks->auth_prefix, "p");

  auto bare = load_config_str(listener);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(),
            "configuration error at listeners[0].ssr: ssr protocol requires an [listeners.ssr] section");
}

TEST(LoadConfig, ReaderErrorsCarryTheFiveLineDisplay) {
  const std::string doc = "version = 1\nbogus = 2\n";
  // The bad key is on the second line, and the five carets match the five letters of "bogus". This
  // head holds four of the five lines, so the wording of the last one is left open.
  const std::string head = "TOML parse error at line 2, column 1\n  |\n2 | bogus = 2\n  | ^^^^^\n";
  auto parsed = parse_config_document(doc);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), ConfigLoadError::Kind::Parse);

  auto s = load_config_str(doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ConfigLoadError::Kind::Parse);
  const std::string display = s.error().to_string();
  EXPECT_TRUE(display.starts_with("failed to parse TOML: " + head)) << display;
  EXPECT_NE(display.find("bogus"), std::string::npos) << display;
  EXPECT_TRUE(display.ends_with("\n")) << display;
  // Exactly the five lines after the prefix.
  EXPECT_EQ(std::count(display.begin(), display.end(), '\n'), 5) << display;

  auto t = load_config_toml(doc);
  ASSERT_FALSE(t);
  // load_config_toml leaves out the "failed to parse TOML: " prefix, so adding it back must give
  // the display of the other loader.
  EXPECT_EQ("failed to parse TOML: " + t.error(), display);

  auto syntax = load_config_toml("version = \n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 1")) << syntax.error();
}

// What a start or a reload shows of a broken document never holds a secret value.
TEST(LoadConfig, ErrorsNeverShowSecretValues) {
  const std::string docs[] = {
      "[admin]\nbind = \"127.0.0.1:9090\"\n[admin.auth]\nbearer_token = Hunter2Pw\n",
      "[admin]\nbind = \"127.0.0.1:9090\"\n[admin.auth]\nbearer_token = [\"Hunter2Pw\"]\n",
      "[admin]\nbind = \"127.0.0.1:9090\"\n[admin.auth]\nbearer_token = 4242424242\n",
  };
  for (const auto& doc : docs) {
    auto s = load_config_str(doc);
    ASSERT_FALSE(s);
    const std::string display = s.error().to_string();
    EXPECT_TRUE(display.starts_with("failed to parse TOML: TOML parse error at line 4")) << display;
    EXPECT_EQ(display.find("Hunter2Pw"), std::string::npos) << display;
    EXPECT_EQ(display.find("4242424242"), std::string::npos) << display;
    auto t = load_config_toml(doc);
    ASSERT_FALSE(t);
    EXPECT_EQ("failed to parse TOML: " + t.error(), display);
  }
}

TEST(LoadConfig, ByteOrderMarkIsIgnored) {
  // The last hex escape ends only because "v" is not a hex digit; a following letter from a to f
  // would be read as part of it.
  const std::string doc = "\xEF\xBB\xBFversion = 1\n[process]\nlog_level = \"debug\"\n";
  auto s = load_config_str(doc);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->process.log_level, "debug");
  auto t = load_config_toml(doc);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->process.log_level, "debug");
}

TEST(LoadConfig, EnvironmentReachesCompilation) {
  const std::string doc =
      "[[listeners]]\nname = \"l\"\nbind = \"127.0.0.1:1080\"\nprotocols = [\"socks5\"]\n"
      "[listeners.auth]\ntype = \"password\"\nusername = \"u\"\npassword_env = \"OXBROW_LOAD_TEST_PW\"\n";
  // The lookup is passed in, so the result does not depend on variables set in the process running
  // the test. An empty optional stands for an unset variable.
  const CompileEnv env{[](const std::string& name) -> std::optional<std::string> {
    if (name == "OXBROW_LOAD_TEST_PW") return std::string("pw");
    return std::nullopt;
  }};
  auto s = load_config_str(doc, env);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->listeners[0].auth->password, core::SecretString("pw"));
  // The same document fails once the lookup finds nothing, and the error names the variable that
  // must be set.
  auto unset = load_config_toml(doc, CompileEnv{[](const std::string&) { return std::optional<std::string>(); }});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(),
            "configuration error at listeners[0]: environment variable 'OXBROW_LOAD_TEST_PW' not set (referenced by "
            "auth_password_env)");
}

}  // namespace
}  // namespace oxbrow::config
