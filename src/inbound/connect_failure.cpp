/*
 * Turns the core's connect and chain errors into one ConnectFailure value that can be copied,
 * stored and labelled for metrics. A direct error becomes a plain kind or an Io failure carrying
 * text. A chain error tied to a hop wraps such a failure as its cause, so the detail stays
 * reachable beneath the hop index.
 */
#include "inbound/connect_failure.hpp"

#include "core/ip.hpp"

namespace oxbrow::inbound {

ConnectFailure ConnectFailure::hop(std::size_t index, ConnectFailure cause) {
  ConnectFailure f(Kind::Hop);
  f.hop_ = index;
  f.cause_ = std::make_unique<ConnectFailure>(std::move(cause));
  return f;
}

ConnectFailure ConnectFailure::io(std::string message) {
  ConnectFailure f(Kind::Io);
  f.message_ = std::move(message);
  return f;
}

// Clones the cause recursively, so the copies share nothing and can be destroyed in either order.
ConnectFailure::ConnectFailure(const ConnectFailure& other)
    : kind_(other.kind_),
      hop_(other.hop_),
      cause_(other.cause_ ? std::make_unique<ConnectFailure>(*other.cause_) : nullptr),
      message_(other.message_) {}

ConnectFailure& ConnectFailure::operator=(const ConnectFailure& other) {
  // The full copy is built before the move assignment, so if copying throws, the target keeps its
  // old value.
  if (this != &other) *this = ConnectFailure(other);
  return *this;
}

ConnectFailure ConnectFailure::from_connect_error(const core::ConnectError& error) {
  using K = core::ConnectError::Kind;
  switch (error.kind()) {
    case K::Refused: return Kind::ConnectionRefused;
    case K::TimedOut: return Kind::Timeout;
    case K::Dns: return Kind::Dns;
    case K::Tls: return io("TLS handshake failed");
    case K::ReservedTarget: return io("reserved target: " + core::format_ip(error.ip()));
    case K::Io: return io(error.io_error() ? error.io_error()->to_string() : std::string());
  }
  return io(error.to_string());
}

ConnectFailure ConnectFailure::from_chain_error(const core::ChainError& error) {
  using K = core::ChainError::Kind;
  switch (error.kind()) {
    // A refused connect at hop 1 becomes Hop with index 1 and a ConnectionRefused cause; its own
    // label is "handshake", while the cause's label is "connection_refused".
    case K::HopConnect: return hop(error.hop(), from_connect_error(*error.connect_error()));
    case K::HopHandshake: return hop(error.hop(), io(error.handshake_error()->to_string()));
    case K::EmptyChain: return io("empty chain");
    case K::InvalidChain: return io("invalid chain: " + error.text());
  }
  return io(error.to_string());
}

std::string_view ConnectFailure::reason_label() const noexcept {
  switch (kind_) {
    case Kind::Timeout: return "timeout";
    case Kind::ConnectionRefused: return "connection_refused";
    case Kind::NetworkUnreachable: return "network_unreachable";
    case Kind::HostUnreachable: return "host_unreachable";
    case Kind::Dns: return "dns";
    case Kind::AuthFailed: return "auth_failed";
    case Kind::PolicyDenied: return "policy_denied";
    case Kind::UpstreamUnavailable: return "upstream_unavailable";
    case Kind::Hop: return "handshake";
    case Kind::Io: return "io";
  }
  return {};
}

}  // namespace oxbrow::inbound
