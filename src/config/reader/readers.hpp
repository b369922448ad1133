/*
 * Lets the readers call one another across source files. A table reader names its nested readers
 * as template arguments, so they must be declared before use, and these declarations make the
 * order of definitions within a source file irrelevant. The root reader takes a Table, whereas the
 * others take a Value and so can be applied to any element or nested entry.
 */
#pragma once
// The record and list readers of every table of the configuration document. Each takes one
// value of the parsed document and returns the record or the first reading error; the error
// carries a position and key path relative to that value, which enclosing readers complete.

#include <vector>

#include "config/reader/engine.hpp"
#include "config/records/config_file.hpp"

namespace oxbrow::config {

using reader::ReadResult;

// The root table of a parsed document.
ReadResult<ConfigFile> read_config_root(const toml::Table& root);

// From here on the readers share one shape: a const Value in, a ReadResult out. Keep it when
// adding one, because field and read_list receive these functions as template arguments.
ReadResult<ProcessConfig> deserialize_process_config(const toml::Value& value);
ReadResult<TimeoutConfig> deserialize_timeout_config(const toml::Value& value);
ReadResult<RoutingConfig> deserialize_routing_config(const toml::Value& value);

ReadResult<RuleConfig> deserialize_rule_config(const toml::Value& value);
// List readers return a vector inside one ReadResult, so a caller gets either the full list or a
// single error, not a partial list.
ReadResult<std::vector<RuleConfig>> deserialize_rule_config_list(const toml::Value& value);
ReadResult<MatchExprConfig> deserialize_match_expr_config(const toml::Value& value);
ReadResult<LeafMatcher> deserialize_leaf_matcher(const toml::Value& value);

// Calls the eight nested listener readers declared below, one for each nested table key.
ReadResult<ListenerConfig> deserialize_listener_config(const toml::Value& value);
ReadResult<std::vector<ListenerConfig>> deserialize_listener_config_list(const toml::Value& value);
// Reached through the udp key, which is separate from the listener's udp_enabled key.
ReadResult<ListenerUdpConfig> deserialize_listener_udp_config(const toml::Value& value);
// Serves the listener's auth key; the reverse readers take their credentials as plain keys
// instead.
ReadResult<AuthConfig> deserialize_auth_config(const toml::Value& value);
ReadResult<ListenerTlsConfig> deserialize_listener_tls_config(const toml::Value& value);
ReadResult<ShadowsocksListenerConfig> deserialize_shadowsocks_listener_config(const toml::Value& value);
ReadResult<SsrListenerConfig> deserialize_ssr_listener_config(const toml::Value& value);
ReadResult<ListenerTrojanConfig> deserialize_listener_trojan_config(const toml::Value& value);
ReadResult<TransparentConfig> deserialize_transparent_config(const toml::Value& value);
ReadResult<UnixListenerConfig> deserialize_unix_listener_config(const toml::Value& value);

ReadResult<UpstreamConfig> deserialize_upstream_config(const toml::Value& value);
ReadResult<std::vector<UpstreamConfig>> deserialize_upstream_config_list(const toml::Value& value);
ReadResult<HealthConfigToml> deserialize_health_config_toml(const toml::Value& value);
ReadResult<H2UpstreamConfig> deserialize_h2_upstream_config(const toml::Value& value);
ReadResult<UpstreamGroupConfig> deserialize_upstream_group_config(const toml::Value& value);
ReadResult<std::vector<UpstreamGroupConfig>> deserialize_upstream_group_config_list(
    const toml::Value& value);

ReadResult<AdminConfig> deserialize_admin_config(const toml::Value& value);
ReadResult<AdminAuthConfig> deserialize_admin_auth_config(const toml::Value& value);
ReadResult<AdminBasicAuthConfig> deserialize_admin_basic_auth_config(const toml::Value& value);
ReadResult<PacConfigToml> deserialize_pac_config_toml(const toml::Value& value);
ReadResult<StaticContentToml> deserialize_static_content_toml(const toml::Value& value);
ReadResult<std::vector<StaticContentToml>> deserialize_static_content_toml_list(
    const toml::Value& value);

ReadResult<ReverseServerConfig> deserialize_reverse_server_config(const toml::Value& value);
ReadResult<std::vector<ReverseServerConfig>> deserialize_reverse_server_config_list(
    const toml::Value& value);
// Used for the tls key of a reverse server, where cert and key are required.
ReadResult<ReverseServerTlsConfig> deserialize_reverse_server_tls_config(const toml::Value& value);
ReadResult<ReverseClientConfig> deserialize_reverse_client_config(const toml::Value& value);
ReadResult<std::vector<ReverseClientConfig>> deserialize_reverse_client_config_list(
    const toml::Value& value);
// Used for the tls key of a reverse client. It is a separate record from the server's because here
// server_name is the required key and the certificate pair is defaulted.
ReadResult<ReverseClientTlsConfig> deserialize_reverse_client_tls_config(const toml::Value& value);

}  // namespace oxbrow::config
