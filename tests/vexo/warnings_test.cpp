#include <gtest/gtest.h>

#include "vexo/warnings.hpp"

namespace oxbrow::vexo {
namespace {

TEST(TranslationNotes, WarningsAreClassifiedByCategory) {
  const auto known = TranslationNote::warning("log to file", "log-file");
  EXPECT_EQ(known.message, "log to file");
  EXPECT_EQ(known.category, "log-file");
  EXPECT_EQ(known.feature_id, "log");
  EXPECT_EQ(known.tier, "compatible_with_warning");
  EXPECT_EQ(known.suggestion, "redirect stderr with shell redirection for file logging");
  EXPECT_EQ(known.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_EQ(known.kind, NoteKind::Warning);
  EXPECT_FALSE(known.feature);

  const auto unknown = TranslationNote::warning("w", "never-heard-of");
  EXPECT_EQ(unknown.category, "never-heard-of");
  EXPECT_EQ(unknown.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_FALSE(unknown.feature_id || unknown.tier || unknown.suggestion);
}

TEST(TranslationNotes, UnsupportedFeaturesAreClassifiedByTheCatalogue) {
  const auto daemon = TranslationNote::unsupported("no daemon mode", "daemon");
  EXPECT_EQ(daemon.message, "no daemon mode");
  EXPECT_EQ(daemon.feature, "daemon");
  EXPECT_EQ(daemon.feature_id, "daemon");
  EXPECT_EQ(daemon.tier, "unsupported");
  EXPECT_EQ(daemon.code, DiagnosticCode::UnsupportedFlag);
  EXPECT_EQ(daemon.suggestion, "configure this via oxbrow TOML");
  EXPECT_EQ(daemon.kind, NoteKind::UnsupportedFeature);
  EXPECT_FALSE(daemon.category);

  const auto unix_upstream = TranslationNote::unsupported("u", "unix-upstream");
  EXPECT_EQ(unix_upstream.code, DiagnosticCode::UnsupportedProtocol);
  EXPECT_FALSE(unix_upstream.suggestion);
}

TEST(TranslationResultNotes, KeepTheirOrderInEveryView) {
  TranslationResult result;
  EXPECT_TRUE(result.ok());
  result.push_warning("log-file", "a")
      .push_unsupported("daemon", "b")
      .extend_warnings({{"c", "unknown-flag"}, {"d", "odd"}})
      .extend_unsupported({{"e", "ssh-upstream"}});
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.toml.empty());
  ASSERT_EQ(result.notes.size(), 5u);
  EXPECT_EQ(result.notes[2].message, "c");
  EXPECT_EQ(result.warnings(), (std::vector<TranslationWarning>{{"a", "log-file"}, {"c", "unknown-flag"}, {"d", "odd"}}));
  EXPECT_EQ(result.unsupported_features(), (std::vector<UnsupportedFeature>{{"b", "daemon"}, {"e", "ssh-upstream"}}));
  EXPECT_EQ(result.unsupported_features()[0].to_string(), "unsupported daemon: b");
}

TEST(TranslationResultNotes, MissingCategoryOrFeatureListsAsGeneralOrUnknown) {
  TranslationResult result;
  TranslationNote bare_warning;
  bare_warning.message = "w";
  TranslationNote bare_unsupported;
  bare_unsupported.message = "u";
  bare_unsupported.kind = NoteKind::UnsupportedFeature;
  result.notes = {bare_warning, bare_unsupported};
  EXPECT_EQ(result.warnings(), (std::vector<TranslationWarning>{{"w", "general"}}));
  EXPECT_EQ(result.unsupported_features(), (std::vector<UnsupportedFeature>{{"u", "unknown"}}));

  TranslationResult only_unsupported;
  only_unsupported.push_unsupported("daemon", "x");
  EXPECT_TRUE(only_unsupported.warnings().empty());
  TranslationResult only_warnings;
  only_warnings.push_warning("log-file", "x");
  EXPECT_TRUE(only_warnings.unsupported_features().empty());
  EXPECT_TRUE(only_warnings.ok());
}

TEST(LegacyStreamCiphers, NamesAndSuffixes) {
  struct Case {
    const char* method;
    bool legacy;
  };
  const std::vector<Case> cases = {
      {"rc4-md5", true},          {"RC4-MD5", true},           {"Aes-256-Cfb", true},
      {"chacha20-ietf!", true},   {"salsa20-py", true},        {"camellia-256-cfb-py!", true},
      {"table", true},            {"aes-128-cfb8", true},      {"xchacha20-ietf", true},
      {"rc4!-py", false},         {"rc4-md5-x", false},        {"rc4!!", false},
      {"aes-128-gcm", false},     {"aes-192-gcm", false},      {"aes-256-gcm", false},
      {"chacha20-ietf-poly1305", false}, {"", false},          {"-py", false},
      {"none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(is_legacy_stream_cipher(c.method), c.legacy);
  }
}

}  // namespace
}  // namespace oxbrow::vexo
