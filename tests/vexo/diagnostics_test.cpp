#include <gtest/gtest.h>

#include "vexo/diagnostics.hpp"

namespace oxbrow::vexo {
namespace {

using C = DiagnosticCode;
using std::nullopt;

TEST(DiagnosticCodeNames, AllTwentySixInOrder) {
  const std::vector<std::string_view> names = {
      "unsupported_protocol", "unsupported_transport_wrapper", "unsupported_flag", "unsupported_platform",
      "unsupported_security_sensitive_legacy_feature", "invalid_uri_syntax", "invalid_chain_composition",
      "missing_target", "missing_credential", "invalid_cipher_method", "bind_failure", "privilege_capability_missing",
      "external_dependency_missing", "rulefile_error", "invalid_regex_pattern", "fancy_regex_backend",
      "uri_preserved_unsupported_component", "h2_handshake_failure", "h2_connect_rejected", "h2_stream_reset",
      "h2_goaway_received", "h2_pool_exhausted", "h2_flow_control_stall", "h2_auth_failure",
      "h2_unsupported_cleartext", "h2_tls_alpn_mismatch"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(diagnostic_code_name(static_cast<DiagnosticCode>(i)), names[i]);
  }
  EXPECT_EQ(static_cast<int>(C::H2TlsAlpnMismatch), 25);
}

TEST(FeatureCatalogue, EntriesByFeatureId) {
  struct Case {
    const char* feature;
    FeatureCatalogueEntry entry;
  };
  const char* aead = "use standard Shadowsocks (ss://) with AEAD methods";
  const char* hops = "remove unsupported hops or use multi-r flag for alternatives";
  const std::vector<Case> cases = {
      {"daemon", {"unsupported", C::UnsupportedFlag, "configure this via oxbrow TOML"}},
      {"scheme", {"unsupported", C::UnsupportedProtocol, "use a recognized protocol scheme"}},
      {"ssr-udp", {"intentional_non_parity", C::UnsupportedSecuritySensitiveLegacyFeature, aead}},
      {"ssr-upstream", {"intentional_non_parity", C::UnsupportedSecuritySensitiveLegacyFeature, aead}},
      {"socks5-bind",
       {"unsupported", C::UnsupportedProtocol, "SOCKS5 BIND is not implemented; vexo also does not implement SOCKS5 BIND"}},
      {"system-proxy",
       {"compatible_with_warning", C::UnsupportedFlag, "compatibility mode restores prior settings after --sys"}},
      {"auth-timeout",
       {"compatible_with_warning", C::UnsupportedFlag, "configure listener credentials to enable source-IP reuse"}},
      {"ssh-upstream",
       {"intentional_non_parity", C::UnsupportedProtocol, "SSH upstream transport requires the optional ssh feature"}},
      {"unix-upstream", {"unsupported", C::UnsupportedProtocol, nullopt}},
      {"direct-listener", {"unsupported", C::UnsupportedProtocol, nullopt}},
      {"legacy-cipher",
       {"unsupported", C::InvalidCipherMethod,
        "enable the optional legacy-crypto feature or use an AEAD method: aes-128-gcm, aes-192-gcm, aes-256-gcm, "
        "chacha20-ietf-poly1305"}},
      {"udp-https-transport",
       {"unsupported", C::UnsupportedProtocol, "use direct://, socks5://, or ss:// for UDP upstreams"}},
      {"udp-socks4a-transport",
       {"unsupported", C::UnsupportedProtocol, "SOCKS4 does not support UDP; use socks5:// for UDP upstreams"}},
      {"chain-backward-composition", {"unsupported", C::UnsupportedProtocol, hops}},
      // Warning categories, case or spacing variants and the empty id are not catalogue keys.
      {"log-file", {"unsupported", C::UnsupportedFlag, nullopt}},
      {"Daemon", {"unsupported", C::UnsupportedFlag, nullopt}},
      {"daemon ", {"unsupported", C::UnsupportedFlag, nullopt}},
      {"", {"unsupported", C::UnsupportedFlag, nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    EXPECT_EQ(feature_catalogue_entry(c.feature), c.entry);
  }
}

TEST(DiagnosticForNote, OptionTableByCategory) {
  struct Case {
    const char* category;
    Diagnostic expected;
  };
  const char* rules = "configure rules in oxbrow TOML [[rules]] with structured matchers";
  const std::vector<Case> cases = {
      {"log-file",
       {C::UnsupportedFlag, "log", "compatible_with_warning", "m", "redirect stderr with shell redirection for file logging"}},
      {"test-mode", {C::UnsupportedFlag, "test", "native_equivalent", "m", "use 'oxbrow upstream test -c <config>'"}},
      {"debug-mode",
       {C::UnsupportedFlag, "debug", "compatible_with_warning", "m",
        "Oxbrow selects debug-level default tracing; setting OXBROW_LOG explicitly overrides it"}},
      {"verbose-mode",
       {C::UnsupportedFlag, "verbose", "compatible_with_warning", "m", "set OXBROW_LOG=debug for verbose output"}},
      {"direct-mode",
       {C::MissingTarget, nullopt, "compatible_with_warning", "m", "add -r <upstream-uri> for proxied connections"}},
      {"unknown-flag", {C::UnsupportedFlag, nullopt, "unsupported", "m", nullopt}},
      {"system-proxy",
       {C::UnsupportedFlag, "sys", "compatible_with_warning", "m", "compatibility mode restores prior settings after --sys"}},
      {"rulefile-partial", {C::RulefileError, "rulefile", "compatible_with_warning", "m", rules}},
      {"ul-no-listener", {C::MissingTarget, nullopt, "compatible_with_warning", "m", nullopt}},
      {"credential-in-toml",
       {C::MissingCredential, nullopt, "compatible_with_warning", "m",
        "use secret sources or environment variables for credentials"}},
      {"get-static-content",
       {C::UnsupportedFlag, "get", "native_equivalent", "m",
        "configure the same PATH,FILE pair as static content in the Oxbrow admin server"}},
      {"chain-unsupported-hop",
       {C::UnsupportedProtocol, "chain", "unsupported", "m", "remove unsupported hops or use multi-r flag for alternatives"}},
      {"chain-backward-composition",
       {C::UnsupportedProtocol, "chain", "unsupported", "m", "use single-hop backward (+in) or split into separate -r flags"}},
      // Catalogue keys, unlisted categories and near misses fall to the default.
      {"daemon", {C::UnsupportedFlag, nullopt, nullopt, "m", nullopt}},
      {"ssl-no-listener", {C::UnsupportedFlag, nullopt, nullopt, "m", nullopt}},
      {"Log-file", {C::UnsupportedFlag, nullopt, nullopt, "m", nullopt}},
      {"", {C::UnsupportedFlag, nullopt, nullopt, "m", nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(diagnostic_for_note("m", c.category), c.expected);
  }
}

TEST(DiagnosticForError, ByVariant) {
  struct Case {
    CompatError error;
    Diagnostic expected;
  };
  const std::vector<Case> cases = {
      {CompatError::unsupported_protocol("gopher"),
       {C::UnsupportedProtocol, nullopt, "unsupported", "unsupported protocol: gopher",
        "use http, socks4, socks5, trojan, or ss"}},
      {CompatError::unsupported_feature("no daemon", "daemon"),
       {C::UnsupportedFlag, "daemon", "unsupported", "no daemon", "configure this via oxbrow TOML"}},
      {CompatError::unsupported_feature("ssh", "ssh-upstream"),
       {C::UnsupportedProtocol, "ssh-upstream", "intentional_non_parity", "ssh",
        "SSH upstream transport requires the optional ssh feature"}},
      {CompatError::unsupported_feature("x", "unlisted"), {C::UnsupportedFlag, "unlisted", "unsupported", "x", nullopt}},
      {CompatError::invalid_uri("bad"), {C::InvalidUriSyntax, nullopt, nullopt, "bad", nullopt}},
      {CompatError::invalid_args("args"), {C::InvalidUriSyntax, nullopt, nullopt, "args", nullopt}},
      {CompatError::config_validation("v"), {C::InvalidChainComposition, nullopt, nullopt, "v", nullopt}},
      {CompatError::missing_argument("-l requires a value"),
       {C::MissingTarget, nullopt, nullopt, "missing required argument: -l requires a value", nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(diagnostic_for_error(c.error), c.expected);
  }
}

}  // namespace
}  // namespace oxbrow::vexo
