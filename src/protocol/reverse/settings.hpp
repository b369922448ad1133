#pragma once
// The settings of one reverse-tunnel server, their start-up checks, and the TLS acceptor of
// its control connections.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "core/tcp_keepalive.hpp"
#include "protocol/reverse/error.hpp"
#include "tls/config.hpp"

namespace oxbrow::protocol::reverse {

using Endpoint = boost::asio::ip::tcp::endpoint;

struct ReverseServerTls {
  std::string cert;
  core::SecretString key;
  std::optional<std::string> client_ca;
  bool require_client_cert = false;

  core::Result<void, ReverseError> check_material() const;
};

struct ReverseServerSettings {
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<std::vector<Endpoint>> allow_bind;
  std::optional<ReverseServerTls> tls;
  Endpoint control_bind;
  std::optional<Endpoint> external_bind;
  std::uint64_t heartbeat_interval = 300000;
  std::uint32_t max_control_connections = 256;
  std::uint32_t max_streams_per_listener = 1024;
  std::uint32_t max_pending_external = 1024;
  // Bounds the TLS handshake and the credential line of each control connection; none: no limit.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Probes of the connection while it waits for an external client; no configuration key sets
  // them.
  core::KeepaliveProbes keepalive;

  // Both credentials configured (possibly empty).
  bool has_credentials() const noexcept { return auth_username && auth_password; }
  core::Result<void, ReverseError> validate() const;
};

// IPv4 127.0.0.0/8 or IPv6 ::1; an IPv4-mapped address is not loopback.
bool is_loopback(const Endpoint& address) noexcept;

core::Result<tls::SharedTlsServerConfig, ReverseError> build_server_tls_acceptor(const ReverseServerTls& material);

}  // namespace oxbrow::protocol::reverse
