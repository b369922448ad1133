#pragma once
// The reverse-tunnel client: dials the server's control address, optionally under TLS, sends
// its credential line, reads the acknowledgement, then connects its target and relays one
// stream. It dials again at once after a clean session and with a doubling back-off after a
// failure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "core/stream.hpp"
#include "core/tcp_keepalive.hpp"
#include "protocol/reverse/error.hpp"
#include "protocol/reverse/settings.hpp"
#include "protocol/reverse/telemetry.hpp"
#include "tls/config.hpp"

namespace oxbrow::protocol::reverse {

struct RouteTarget {
  std::string host;  // an IPv6 address without brackets, or the path of a Unix socket
  std::uint16_t port = 0;
  bool unix_socket = false;
  bool operator==(const RouteTarget&) const = default;
};

// Connects to `target`: over TCP through `resolver`, or to its Unix socket.
boost::asio::awaitable<core::Result<core::BoxedStream, core::ConnectError>> dial_target(RouteTarget target,
                                                                                        const core::Resolver& resolver);

// Where the stream of a session goes: asked once per session, right after the acknowledgement.
class ReverseRoutePolicy {
 public:
  virtual ~ReverseRoutePolicy() = default;
  // The target, or the reason it may not be reached.
  virtual core::Result<RouteTarget, std::string> resolve() const = 0;
};

// The configured pair, or "no default target configured" when either half is missing.
class DefaultTarget final : public ReverseRoutePolicy {
 public:
  DefaultTarget(std::optional<std::string> host, std::optional<std::uint16_t> port)
      : host_(std::move(host)), port_(port) {}
  core::Result<RouteTarget, std::string> resolve() const override;

 private:
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
};

struct ReverseClientTlsSettings {
  std::string server_name;
  std::optional<std::string> ca;  // absent: the built-in roots
  std::optional<std::string> client_cert;
  std::optional<core::SecretString> client_key;
};

struct ReverseClientSettings {
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<std::string> default_target_host;
  std::optional<ReverseClientTlsSettings> tls;
  Endpoint server_addr;
  std::uint64_t reconnect_initial = 1000;
  std::uint64_t reconnect_max = 30000;
  std::uint64_t heartbeat_interval = 60000;
  std::uint64_t target_connect_timeout = 0;  // 0: 30000 ms
  std::optional<std::uint16_t> default_target_port;
  // Bounds the TLS handshake, the credential line and the wait for the acknowledgement; none:
  // no limit.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Probes of the connection while it waits for an external client; no configuration key sets
  // them.
  core::KeepaliveProbes keepalive;
};

// The doubling wait between failed attempts: it starts at `initial`, doubles after each wait up
// to `max` and returns to `initial` after a success. A zero delay is taken as 1 ms so that a
// failing peer is never redialled in a tight loop.
class Backoff {
 public:
  Backoff(std::uint64_t initial_ms, std::uint64_t max_ms) noexcept;
  std::uint64_t current_ms() const noexcept { return current_; }
  void grow() noexcept;
  void reset() noexcept { current_ = initial_; }

 private:
  std::uint64_t initial_;
  std::uint64_t max_;
  std::uint64_t current_;
};

// The TLS configuration of one run, shared by all its sessions.
struct ClientTls {
  tls::SharedTlsClientConfig config;
  std::string server_name;
};

core::Result<ClientTls, ReverseError> build_client_tls(const ReverseClientTlsSettings& settings);

class ReverseClient {
 public:
  explicit ReverseClient(ReverseClientSettings settings, const core::Clock& clock = core::steady_clock(),
                         const core::Resolver& resolver = core::system_resolver());

  void set_telemetry(std::shared_ptr<TunnelTelemetry> telemetry) { telemetry_ = std::move(telemetry); }
  void set_resolver(std::shared_ptr<const ReverseRoutePolicy> policy) { policy_ = std::move(policy); }
  const ReverseClientSettings& settings() const noexcept { return settings_; }

  // Sessions one after another; ends only when the TLS configuration cannot be built.
  boost::asio::awaitable<core::Result<void, ReverseError>> run();
  boost::asio::awaitable<core::Result<void, ReverseError>> run_session(const std::optional<ClientTls>& tls);

 private:
  // TLS when configured, the credential line, then the acknowledgement.
  boost::asio::awaitable<core::Result<core::BoxedStream, ReverseError>> open_control(core::BoxedStream control,
                                                                                   const std::optional<ClientTls>& tls);
  boost::asio::awaitable<core::Result<void, ReverseError>> serve_stream(core::BoxedStream control);

  ReverseClientSettings settings_;
  const core::Clock* clock_;
  const core::Resolver* resolver_;
  std::shared_ptr<TunnelTelemetry> telemetry_;
  std::shared_ptr<const ReverseRoutePolicy> policy_;
};

// The I/O error a failed connect stands for, without a second "IO error: " prefix.
core::IoError io_error_of(const core::ConnectError& error);

}  // namespace oxbrow::protocol::reverse
