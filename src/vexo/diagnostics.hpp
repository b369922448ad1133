#pragma once
// How each note of a vexo translation is classified for the user: a diagnostic code, a
// compatibility tier and what to do instead. Two fixed tables, keyed differently: the
// feature catalogue by the feature id of an unsupported feature, the option table by the
// category of a warning. Keys match byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/error.hpp"

namespace oxbrow::vexo {

enum class DiagnosticCode : uint8_t {
  UnsupportedProtocol,
  UnsupportedTransportWrapper,
  UnsupportedFlag,
  UnsupportedPlatform,
  UnsupportedSecuritySensitiveLegacyFeature,
  InvalidUriSyntax,
  InvalidChainComposition,
  MissingTarget,
  MissingCredential,
  InvalidCipherMethod,
  BindFailure,
  PrivilegeCapabilityMissing,
  ExternalDependencyMissing,
  RulefileError,
  InvalidRegexPattern,
  FancyRegexBackend,
  UriPreservedUnsupportedComponent,
  H2HandshakeFailure,
  H2ConnectRejected,
  H2StreamReset,
  H2GoawayReceived,
  H2PoolExhausted,
  H2FlowControlStall,
  H2AuthFailure,
  H2UnsupportedCleartext,
  H2TlsAlpnMismatch,
};

// "unsupported_protocol", "h2_tls_alpn_mismatch", ...
std::string_view diagnostic_code_name(DiagnosticCode code) noexcept;

struct Diagnostic {
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;
  std::optional<std::string> feature_id;
  // A tier name when present.
  std::optional<std::string> tier;
  std::string message;
  std::optional<std::string> suggestion;
  bool operator==(const Diagnostic&) const = default;
};

struct FeatureCatalogueEntry {
  std::string_view tier;
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;
  std::optional<std::string_view> suggestion;
  bool operator==(const FeatureCatalogueEntry&) const = default;
};

// Every id has an entry; one the catalogue does not list is "unsupported".
FeatureCatalogueEntry feature_catalogue_entry(std::string_view feature_id) noexcept;

// By the warning's category; the message is copied.
Diagnostic diagnostic_for_note(std::string_view message, std::string_view category);

Diagnostic diagnostic_for_error(CompatError error);

}  // namespace oxbrow::vexo
