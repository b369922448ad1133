#pragma once
// Records of the `reverse_servers` and `reverse_clients` lists.

#include <cstdint>
#include <optional>
#include <string>

#include "core/secret_string.hpp"

namespace oxbrow::config {

struct ReverseServerTlsConfig {
  std::string cert;
  std::string key;  // a file path, not key material
  std::optional<std::string> client_ca;
  bool require_client_cert = false;

  bool operator==(const ReverseServerTlsConfig&) const = default;
};

struct ReverseServerConfig {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::uint32_t> max_streams;
  std::optional<std::string> heartbeat_interval;
  bool vexo_compat = false;
  std::optional<ReverseServerTlsConfig> tls;

  bool operator==(const ReverseServerConfig&) const = default;
};

struct ReverseClientTlsConfig {
  std::optional<std::string> ca;
  std::string server_name;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;

  bool operator==(const ReverseClientTlsConfig&) const = default;
};

struct ReverseClientConfig {
  std::string id;
  std::string server_addr;
  std::optional<std::string> server_uri;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<std::string> auth_password_env;
  std::optional<std::string> reconnect_initial;
  std::optional<std::string> reconnect_max;
  std::optional<std::string> heartbeat_interval;
  std::optional<std::uint32_t> parallel_connections;
  std::optional<std::string> default_target_host;
  std::optional<std::uint16_t> default_target_port;
  bool vexo_compat = false;
  std::optional<ReverseClientTlsConfig> tls;
  // In place of default_target_host and default_target_port: the name of a listener of the
  // service, whose address as bound at start (or socket path) is the default target.
  std::optional<std::string> default_target_listener;

  bool operator==(const ReverseClientConfig&) const = default;
};

}  // namespace oxbrow::config
