#pragma once
// The record of one finished client connection: how it was served, how it ended and why.
// Request execution produces it for every accepted request; the connection handler builds it
// itself when the handshake fails, logs it and hands it to the metrics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.hpp"
#include "metrics/sink.hpp"
#include "routing/table.hpp"

namespace oxbrow::server {

using metrics::ConnectionOutcome;

enum class FailureClass : uint8_t {
  Protocol, Authentication, HandshakeTimeout, Dns, ConnectionRefused, NetworkUnreachable, HostUnreachable,
  RouteTimeout, RouteHop, UpstreamAuthentication, PolicyDenied, UpstreamUnavailable, Relay, Cancelled, Internal,
};

// The variant names ("Completed", "RouteTimeout").
std::string_view debug_name(ConnectionOutcome outcome) noexcept;
std::string_view debug_name(FailureClass failure) noexcept;

struct ExecutionReport {
  // A route label ("direct", "upstream(g/u)") or a fixed label ("reject", "error", "echo", ...).
  std::string route;
  std::optional<core::InboundProtocol> protocol;
  // Host, colon, port; an IPv6 host in square brackets.
  std::optional<std::string> target;
  std::optional<std::string> rule;
  std::optional<std::string> upstream_group;
  std::optional<std::string> upstream;
  // Client towards target, and target towards client.
  uint64_t bytes_upstream = 0;
  uint64_t bytes_downstream = 0;
  std::optional<routing::SelectionMode> selection_reason;
  ConnectionOutcome outcome = ConnectionOutcome::Completed;
  std::optional<FailureClass> failure;

  // What the metrics sink counts of it.
  metrics::ConnectionReport metrics_report() const noexcept { return {outcome, bytes_upstream, bytes_downstream}; }
};

// The record of a connection that ended before any request was accepted: route "unknown".
ExecutionReport handshake_failure_report(ConnectionOutcome outcome, FailureClass failure);

// Debug forms of the completion event's fields: Some("text") or None; Some(Variant) or None.
std::string debug_text(const std::optional<std::string>& text);
std::string debug_text(std::optional<core::InboundProtocol> protocol);
std::string debug_failure(std::optional<FailureClass> failure);

}  // namespace oxbrow::server
