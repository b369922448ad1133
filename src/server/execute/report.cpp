/*
 * Gives the connection record its textual forms for logging and builds the record of a failed
 * handshake. Enum names come from tables indexed by the enumerator's value, and optional fields
 * are rendered as Some(...) or None.
 */
#include "server/execute/report.hpp"

#include <array>

#include <fmt/format.h>

namespace oxbrow::server {

namespace {

constexpr std::array<std::string_view, 7> kOutcomeNames = {
    "Completed", "ClientProtocolError", "AuthenticationFailed", "HandshakeTimedOut", "RouteFailed", "RelayFailed",
    "Cancelled",
};

// The order must follow FailureClass exactly, as the lookup has no range check: RouteTimeout has
// value 7 and so reads the eighth entry. An enumerator inserted in the middle needs its name at
// the same position.
constexpr std::array<std::string_view, 15> kFailureNames = {
    "Protocol",       "Authentication", "HandshakeTimeout",       "Dns",          "ConnectionRefused",
    "NetworkUnreachable", "HostUnreachable", "RouteTimeout",       "RouteHop",     "UpstreamAuthentication",
    "PolicyDenied",   "UpstreamUnavailable", "Relay",             "Cancelled",    "Internal",
};

}  // namespace

std::string_view debug_name(ConnectionOutcome outcome) noexcept {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::string_view debug_name(FailureClass failure) noexcept { return kFailureNames[static_cast<std::size_t>(failure)]; }

ExecutionReport handshake_failure_report(ConnectionOutcome outcome, FailureClass failure) {
  ExecutionReport report;
  report.route = "unknown";
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

std::string debug_text(std::optional<core::InboundProtocol> protocol) {
  if (!protocol) return "None";
  // Wrapping the name in an optional string selects the overload below, which adds the quotes.
  return debug_text(std::optional<std::string>(core::to_string(*protocol)));
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string quoted = "Some(\"";
  for (const char c : *text) {
    // Only quotes and backslashes are escaped, so a"b becomes Some("a\"b"); other characters are
    // copied unchanged.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\")";
  return quoted;
}

std::string debug_failure(std::optional<FailureClass> failure) {
  return failure ? fmt::format("Some({})", debug_name(*failure)) : std::string("None");
}

}  // namespace oxbrow::server
