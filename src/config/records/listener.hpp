/*
 * Holds the settings of one inbound endpoint as plain data, with no parsing, defaulting or
 * checking. ListenerConfig is the outer record and holds the others by value as optional members.
 * An empty optional keeps a key that was left out apart from one written as false, zero or an
 * empty string; members without optional cannot show that difference. Timeouts stay as text, so a
 * reader has to parse them before use.
 */
#pragma once
// Records of the `listeners` list and of a listener's sub-tables, as the document writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_string.hpp"

namespace oxbrow::config {

struct ListenerUdpConfig {
  std::optional<bool> enabled;
  std::optional<std::string> mode;
  std::optional<std::string> bind;
  std::optional<std::string> advertise;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> target_idle_timeout;
  std::optional<std::uint64_t> max_associations;
  std::optional<std::uint64_t> max_targets_per_association;
  std::optional<std::uint64_t> max_datagram_size;
  std::optional<bool> client_pin;
  std::optional<bool> allow_private_egress;
  std::optional<std::uint64_t> max_associations_global;
  std::optional<std::string> fixed_target;
  std::optional<std::string> upstream_connect_timeout;
  std::optional<std::string> upstream_udp_bind;

  bool operator==(const ListenerUdpConfig&) const = default;
};

struct AuthConfig {
  std::string type;
  std::optional<std::string> username;
  // Nothing here stops both this and password_env from being present, so the code that reads the
  // record has to settle which one applies.
  std::optional<core::SecretString> password;
  std::optional<std::string> password_env;

  bool operator==(const AuthConfig&) const = default;
};

struct ListenerTlsConfig {
  std::string cert;
  std::string key;  // a file path, not key material
  // An absent list and a present but empty one compare unequal.
  std::optional<std::vector<std::string>> alpn;

  bool operator==(const ListenerTlsConfig&) const = default;
};

struct ShadowsocksListenerConfig {
  std::string method;
  core::SecretString password;
  std::optional<std::string> auth_prefix;
  std::vector<std::string> plugins;  // empty when the key is absent

  bool operator==(const ShadowsocksListenerConfig&) const = default;
};

struct SsrListenerConfig {
  std::optional<std::string> auth_prefix;
  std::vector<std::string> plugins;  // empty when the key is absent

  bool operator==(const SsrListenerConfig&) const = default;
};

struct ListenerTrojanConfig {
  core::SecretString password;
  std::optional<std::string> fallback;

  bool operator==(const ListenerTrojanConfig&) const = default;
};

struct TransparentConfig {
  std::optional<bool> enabled;
  std::optional<std::string> protocol;

  bool operator==(const TransparentConfig&) const = default;
};

struct UnixListenerConfig {
  std::string path;
  std::optional<bool> unlink_existing;
  // A number, unlike the textual `mode` of ListenerUdpConfig.
  std::optional<std::uint32_t> mode;

  bool operator==(const UnixListenerConfig&) const = default;
};

struct ListenerConfig {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<bool> reuse_port;
  std::optional<std::uint32_t> connection_limit;
  std::optional<AuthConfig> auth;
  // Stored apart from `enabled` inside `udp`; the two may disagree, and the record keeps both as
  // given.
  std::optional<bool> udp_enabled;
  std::optional<ListenerUdpConfig> udp;
  std::optional<ListenerTlsConfig> tls;
  std::optional<ShadowsocksListenerConfig> shadowsocks;
  std::optional<SsrListenerConfig> ssr;
  std::optional<ListenerTrojanConfig> trojan;
  std::optional<TransparentConfig> transparent;
  std::optional<UnixListenerConfig> unix;
  std::optional<std::string> fixed_target;
  std::optional<std::string> local_bind;

  // Compares memberwise, nested records included, so a new field takes part without a change here,
  // provided its type has its own operator==.
  bool operator==(const ListenerConfig&) const = default;
};

}  // namespace oxbrow::config
