/*
 * Turns translation warnings and CompatError values into Diagnostic records through two constant
 * tables. A warning is looked up by category in kNoteTable; an unsupported-feature error is looked
 * up by feature id in kCatalogue, and the other error kinds are mapped directly in a switch. Both
 * lookups fall back to UnsupportedFlag for a key they do not list, so a misspelt key gives a
 * vaguer diagnostic, not a failure. The tables hold views of string literals, which are copied
 * into owned strings when a Diagnostic is built.
 */
#include "vexo/diagnostics.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"

namespace oxbrow::vexo {
namespace {

using Code = DiagnosticCode;

// The debug and verbose suggestions name the log filter variable.
static_assert(std::string_view(core::log::kFilterEnvVar) == "OXBROW_LOG");

// Indexed by the numeric value of DiagnosticCode, so the order must follow the enum exactly:
// RulefileError has value 13 and its name stands at index 13. Inserting an enumerator in the
// middle means inserting its name at the same place. The array size must grow too; a size larger
// than the list compiles and leaves empty names at the end.
constexpr std::array<std::string_view, 26> kCodeNames = {
    "unsupported_protocol",
    "unsupported_transport_wrapper",
    "unsupported_flag",
    "unsupported_platform",
    "unsupported_security_sensitive_legacy_feature",
    "invalid_uri_syntax",
    "invalid_chain_composition",
    "missing_target",
    "missing_credential",
    "invalid_cipher_method",
    "bind_failure",
    "privilege_capability_missing",
    "external_dependency_missing",
    "rulefile_error",
    "invalid_regex_pattern",
    "fancy_regex_backend",
    "uri_preserved_unsupported_component",
    "h2_handshake_failure",
    "h2_connect_rejected",
    "h2_stream_reset",
    "h2_goaway_received",
    "h2_pool_exhausted",
    "h2_flow_control_stall",
    "h2_auth_failure",
    "h2_unsupported_cleartext",
    "h2_tls_alpn_mismatch",
};

// The four tier names, shared by both tables and copied as they stand into Diagnostic::tier.
constexpr std::string_view kUnsupported = "unsupported";
constexpr std::string_view kWithWarning = "compatible_with_warning";
constexpr std::string_view kNativeEquivalent = "native_equivalent";
constexpr std::string_view kNonParity = "intentional_non_parity";

// Suggestions used by more than one row, kept here so that the wording stays the same wherever it
// appears. kSysRestore, kAuthReuse and kChainHops serve both tables, so editing one of them
// changes warnings and errors alike.
constexpr std::string_view kViaToml = "configure this via oxbrow TOML";
constexpr std::string_view kUseAead = "use standard Shadowsocks (ss://) with AEAD methods";
constexpr std::string_view kSysRestore = "compatibility mode restores prior settings after --sys";
constexpr std::string_view kAuthReuse = "configure listener credentials to enable source-IP reuse";
constexpr std::string_view kUdpTransport = "use direct://, socks5://, or ss:// for UDP upstreams";
constexpr std::string_view kUdpSocks4 = "SOCKS4 does not support UDP; use socks5:// for UDP upstreams";
constexpr std::string_view kChainHops = "remove unsupported hops or use multi-r flag for alternatives";
constexpr std::string_view kRulesToml = "configure rules in oxbrow TOML [[rules]] with structured matchers";

// One catalogue row; the feature id is the lookup key and the entry is what callers receive by
// value.
struct CatalogueRow {
  std::string_view feature;
  FeatureCatalogueEntry entry;
};

// Ids are unique, so row order does not affect a lookup. The size must equal the number of rows: a
// spare row would have an empty id and would answer for an empty feature id ahead of
// kUnlistedFeature. A key may also occur in kNoteTable with different advice, as
// "chain-backward-composition" does, so a change here does not carry over to warnings.
constexpr std::array<CatalogueRow, 27> kCatalogue = {{
    {"daemon", {kUnsupported, Code::UnsupportedFlag, kViaToml}},
    {"scheme", {kUnsupported, Code::UnsupportedProtocol, "use a recognized protocol scheme"}},
    {"ssr-udp", {kNonParity, Code::UnsupportedSecuritySensitiveLegacyFeature, kUseAead}},
    {"ssr-listener", {kNonParity, Code::UnsupportedSecuritySensitiveLegacyFeature, kUseAead}},
    {"ssr-upstream", {kNonParity, Code::UnsupportedSecuritySensitiveLegacyFeature, kUseAead}},
    {"socks4-bind",
     {kUnsupported, Code::UnsupportedProtocol, "SOCKS4 BIND is not implemented; vexo also does not implement SOCKS4 BIND"}},
    {"socks5-bind",
     {kUnsupported, Code::UnsupportedProtocol, "SOCKS5 BIND is not implemented; vexo also does not implement SOCKS5 BIND"}},
    {"backward-tls", {kUnsupported, Code::UnsupportedFlag, kViaToml}},
    {"backward-jump-chain", {kUnsupported, Code::UnsupportedFlag, kViaToml}},
    {"system-proxy", {kWithWarning, Code::UnsupportedFlag, kSysRestore}},
    {"auth-timeout", {kWithWarning, Code::UnsupportedFlag, kAuthReuse}},
    {"ssh-listener",
     {kNonParity, Code::UnsupportedProtocol,
      "SSH is upstream-only; enable the ssh feature for vexo-compatible transport or use OpenSSH dynamic forwarding "
      "(ssh -D)"}},
    {"ssh-upstream", {kNonParity, Code::UnsupportedProtocol, "SSH upstream transport requires the optional ssh feature"}},
    {"udp-multihop",
     {kUnsupported, Code::UnsupportedProtocol, "UDP multi-hop chains are not supported; use single-hop upstreams"}},
    {"unix-upstream", {kUnsupported, Code::UnsupportedProtocol, std::nullopt}},
    {"redir-upstream", {kUnsupported, Code::UnsupportedProtocol, std::nullopt}},
    {"direct-listener", {kUnsupported, Code::UnsupportedProtocol, std::nullopt}},
    {"legacy-cipher",
     {kUnsupported, Code::InvalidCipherMethod,
      "enable the optional legacy-crypto feature or use an AEAD method: aes-128-gcm, aes-192-gcm, aes-256-gcm, "
      "chacha20-ietf-poly1305"}},
    {"trojan-listener",
     {kUnsupported, Code::UnsupportedProtocol, "Trojan listeners require TLS material via --ssl cert,key"}},
    {"trojan-no-password",
     {kUnsupported, Code::UnsupportedProtocol, "provide a password in the Trojan URI: trojan://password@host:port"}},
    {"udp-http-transport", {kUnsupported, Code::UnsupportedProtocol, kUdpTransport}},
    {"udp-https-transport", {kUnsupported, Code::UnsupportedProtocol, kUdpTransport}},
    {"udp-socks4-transport", {kUnsupported, Code::UnsupportedProtocol, kUdpSocks4}},
    {"udp-socks4a-transport", {kUnsupported, Code::UnsupportedProtocol, kUdpSocks4}},
    {"udp-trojan-transport",
     {kUnsupported, Code::UnsupportedProtocol, "Trojan does not support UDP; use direct://, socks5://, or ss://"}},
    {"chain-unsupported-hop", {kUnsupported, Code::UnsupportedProtocol, kChainHops}},
    {"chain-backward-composition", {kUnsupported, Code::UnsupportedProtocol, kChainHops}},
}};

// The answer for an id missing from the catalogue; it has a tier but no suggestion, since nothing
// specific is known about the feature.
constexpr FeatureCatalogueEntry kUnlistedFeature{kUnsupported, Code::UnsupportedFlag, std::nullopt};

// One warning row. The category is the key, while feature_id is the name reported to the user and
// may be shared: "rulefile-read", "rulefile-parse" and "rulefile-partial" all report "rulefile".
// An absent feature_id, tier or suggestion stays absent in the Diagnostic.
struct NoteRow {
  std::string_view category;
  std::optional<std::string_view> feature_id;
  std::optional<std::string_view> tier;
  Code code;
  std::optional<std::string_view> suggestion;
};

// The code alone does not tell how serious a note is: "reuse-port" and "unknown-flag" both carry
// UnsupportedFlag, yet one is a native equivalent and the other unsupported. The tier makes that
// difference.
constexpr std::array<NoteRow, 20> kNoteTable = {{
    {"log-file", "log", kWithWarning, Code::UnsupportedFlag, "redirect stderr with shell redirection for file logging"},
    {"scheduler", "scheduler", kWithWarning, Code::UnsupportedFlag, "use first-available, round-robin, or least-connections"},
    {"test-mode", "test", kNativeEquivalent, Code::UnsupportedFlag, "use 'oxbrow upstream test -c <config>'"},
    {"debug-mode", "debug", kWithWarning, Code::UnsupportedFlag,
     "Oxbrow selects debug-level default tracing; setting OXBROW_LOG explicitly overrides it"},
    {"reuse-port", "reuse", kNativeEquivalent, Code::UnsupportedFlag, "SO_REUSEPORT applied to listener sockets"},
    {"direct-mode", std::nullopt, kWithWarning, Code::MissingTarget, "add -r <upstream-uri> for proxied connections"},
    {"alive-check", "alive", kNativeEquivalent, Code::UnsupportedFlag, "configure health probes in oxbrow TOML"},
    {"pac-serving", "pac", kWithWarning, Code::UnsupportedFlag, "configure PAC serving in oxbrow TOML admin.pac block"},
    {"unknown-flag", std::nullopt, kUnsupported, Code::UnsupportedFlag, std::nullopt},
    {"verbose-mode", "verbose", kWithWarning, Code::UnsupportedFlag, "set OXBROW_LOG=debug for verbose output"},
    {"system-proxy", "sys", kWithWarning, Code::UnsupportedFlag, kSysRestore},
    {"auth-timeout", "auth", kWithWarning, Code::UnsupportedFlag, kAuthReuse},
    {"rulefile-read", "rulefile", kWithWarning, Code::RulefileError, kRulesToml},
    {"rulefile-parse", "rulefile", kWithWarning, Code::RulefileError, kRulesToml},
    {"rulefile-partial", "rulefile", kWithWarning, Code::RulefileError, kRulesToml},
    {"ul-no-listener", std::nullopt, kWithWarning, Code::MissingTarget, std::nullopt},
    {"credential-in-toml", std::nullopt, kWithWarning, Code::MissingCredential,
     "use secret sources or environment variables for credentials"},
    {"get-static-content", "get", kNativeEquivalent, Code::UnsupportedFlag,
     "configure the same PATH,FILE pair as static content in the Oxbrow admin server"},
    {"chain-unsupported-hop", "chain", kUnsupported, Code::UnsupportedProtocol, kChainHops},
    {"chain-backward-composition", "chain", kUnsupported, Code::UnsupportedProtocol,
     "use single-hop backward (+in) or split into separate -r flags"},
}};

// A Diagnostic owns its text, so a view is copied; absent stays absent instead of becoming an
// empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

// The code must be a declared enumerator, because its value is used as the index without a range
// check.
std::string_view diagnostic_code_name(DiagnosticCode code) noexcept {
  return kCodeNames[static_cast<std::size_t>(code)];
}

FeatureCatalogueEntry feature_catalogue_entry(std::string_view feature_id) noexcept {
  const auto* row = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                                 [&](const CatalogueRow& r) { return r.feature == feature_id; });
  return row == kCatalogue.end() ? kUnlistedFeature : row->entry;
}

// An unlisted category yields no tier at all, unlike an unlisted feature id, which is given the
// "unsupported" tier. A listed one takes everything but the message from its row: "pac-serving"
// gives feature "pac", tier "compatible_with_warning" and the admin.pac advice.
Diagnostic diagnostic_for_note(std::string_view message, std::string_view category) {
  const auto* row = std::find_if(kNoteTable.begin(), kNoteTable.end(),
                                 [&](const NoteRow& r) { return r.category == category; });
  if (row == kNoteTable.end()) return Diagnostic{Code::UnsupportedFlag, std::nullopt, std::nullopt, std::string(message), std::nullopt};
  return Diagnostic{row->code, owned(row->feature_id), owned(row->tier), std::string(message), owned(row->suggestion)};
}

Diagnostic diagnostic_for_error(CompatError error) {
  using K = CompatError::Kind;
  // A copy, so the cases below can move it into the Diagnostic while error.feature() stays
  // readable.
  std::string text = error.text();
  switch (error.kind()) {
    // text() is only the offending token, so the prefix is put back: token "foo" gives
    // "unsupported protocol: foo".
    case K::UnsupportedProtocol:
      return Diagnostic{Code::UnsupportedProtocol, std::nullopt, std::string(kUnsupported), "unsupported protocol: " + text,
                        "use http, socks4, socks5, trojan, or ss"};
    // The message is the error's text, which CompatError::to_string leaves out in favour of the
    // feature id. The id is kept even when the catalogue does not list it; "ssh-upstream", which
    // it does list, gets the "intentional_non_parity" tier and the advice about the ssh feature.
    case K::UnsupportedFeature: {
      const auto entry = feature_catalogue_entry(error.feature());
      return Diagnostic{entry.code, error.feature(), std::string(entry.tier), std::move(text), owned(entry.suggestion)};
    }
    // Bad arguments share the URI syntax code, and the text goes out without the prefix that
    // to_string would add, so the code is what tells the class of failure.
    case K::InvalidUri:
    case K::InvalidArgs:
      return Diagnostic{Code::InvalidUriSyntax, std::nullopt, std::nullopt, std::move(text), std::nullopt};
    case K::ConfigValidation:
      return Diagnostic{Code::InvalidChainComposition, std::nullopt, std::nullopt, std::move(text), std::nullopt};
    case K::MissingArgument:
      return Diagnostic{Code::MissingTarget, std::nullopt, std::nullopt, "missing required argument: " + text, std::nullopt};
  }
  // Each enumerator returns above, so only a value outside the enum gets here. Leaving out a
  // default case lets the compiler warn when a new kind is not handled.
  return Diagnostic{Code::UnsupportedFlag, std::nullopt, std::nullopt, std::move(text), std::nullopt};
}

}  // namespace oxbrow::vexo
