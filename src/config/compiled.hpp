#pragma once
// The runtime model a service is started and reloaded from: every default applied, every text
// parsed that the serving code needs parsed. It owns all it holds and is shared read-only once
// built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/pipeline/value_syntax.hpp"
#include "config/records/listener.hpp"
#include "core/dial.hpp"
#include "core/hop.hpp"
#include "core/ip.hpp"
#include "core/protocol.hpp"
#include "core/secret_string.hpp"
#include "core/target_addr.hpp"
#include "routing/matcher.hpp"
#include "routing/scheduler.hpp"
#include "routing/table.hpp"
#include "routing/upstream.hpp"

namespace oxbrow::config {

using TcpSocketAddr = boost::asio::ip::tcp::endpoint;
using UdpSocketAddr = boost::asio::ip::udp::endpoint;

// ---- process and timeouts -------------------------------------------------------------------

struct ProcessSettings {
  std::string log_format = "text";
  std::string log_level = "info";
  Duration shutdown_grace{30, 0};

  bool operator==(const ProcessSettings&) const = default;
};

struct TimeoutSettings {
  Duration handshake{10, 0};
  Duration connect{30, 0};

  bool operator==(const TimeoutSettings&) const = default;
};

// ---- listeners ------------------------------------------------------------------------------

enum class UdpMode : uint8_t { Socks5UdpAssociate, StandaloneVexoUdp, ShadowsocksUdp, UdpEcho, UdpFixedTarget };
// The configuration name: "socks5_udp_associate", "standalone_vexo_udp", "shadowsocks_udp",
// "echo", "fixed_target".
std::string_view to_string(UdpMode mode) noexcept;

struct UdpSettings {
  bool enabled = true;
  UdpMode mode = UdpMode::Socks5UdpAssociate;
  UdpSocketAddr bind{boost::asio::ip::address_v4::loopback(), 0};
  // Whether `bind` was written. When it was not, a SOCKS5 UDP association binds the loopback
  // address of its control connection's family instead, so that an IPv6 client can reach it.
  bool bind_written = false;
  std::optional<core::IpAddr> advertise;
  Duration idle_timeout{60, 0};
  Duration target_idle_timeout{30, 0};
  Duration upstream_connect_timeout{10, 0};
  UdpSocketAddr upstream_udp_bind{boost::asio::ip::address_v4::loopback(), 0};
  std::optional<core::TargetAddr> fixed_target;
  uint64_t max_associations = 1024;
  uint64_t max_targets_per_association = 64;
  uint64_t max_datagram_size = 65535;
  uint64_t max_associations_global = 1024;
  bool client_pin = true;
  bool allow_private_egress = true;

  // Exactly the defaults above.
  static UdpSettings defaults() { return UdpSettings{}; }
  bool operator==(const UdpSettings&) const = default;
};

struct ListenerTlsSpec {
  std::string cert_pem;
  core::SecretString key_pem;
  std::vector<std::string> alpn;

  bool operator==(const ListenerTlsSpec&) const = default;
};

struct TransparentSpec {
  std::string protocol = "redir";  // "redir" or "pf"
  bool enabled = false;

  bool operator==(const TransparentSpec&) const = default;
};

struct UnixSocketSpec {
  std::string path;
  uint32_t mode = 0660;
  bool unlink_existing = true;

  bool operator==(const UnixSocketSpec&) const = default;
};

struct ListenerSpec {
  std::string name;
  std::string bind;  // as written; the listener kind parses it
  // One per configured name, in order, duplicates kept; never H3, Quic or Reverse.
  std::vector<core::InboundProtocol> protocols;
  std::optional<bool> reuse_port;
  std::optional<uint32_t> connection_limit;
  // `password` holds the effective password; `password_env` is always absent.
  std::optional<AuthConfig> auth;
  std::optional<UdpSettings> udp;
  std::optional<ListenerTlsSpec> tls;
  std::optional<ShadowsocksListenerConfig> shadowsocks;
  std::optional<ListenerTrojanConfig> trojan;  // `fallback` stays text
  std::optional<TransparentSpec> transparent;
  std::optional<UnixSocketSpec> unix;
  std::optional<core::TargetAddr> fixed_target;
  std::optional<core::LocalBind> local_bind;  // read once, the text kept as written

  bool operator==(const ListenerSpec&) const = default;
};

// ---- upstreams and groups -------------------------------------------------------------------

using routing::HealthConfig;
using routing::HealthState;

struct H2Settings {
  uint32_t max_concurrent_streams = 100;
  uint32_t pool_size = 4;
  Duration idle_timeout{60, 0};
  Duration keepalive_interval{30, 0};
  Duration keepalive_timeout{10, 0};
  uint32_t stream_receive_window = 65535;
  uint32_t connection_receive_window = 65535;
  uint32_t max_frame_size = 16384;
  uint32_t max_header_list_size = 65535;

  bool operator==(const H2Settings&) const = default;
};

struct UpstreamSpec {
  std::string id;
  core::ProxyChain chain;
  HealthConfig health;
  // Absent exactly when the document has no `h2` table for this upstream.
  std::optional<H2Settings> h2;

  bool operator==(const UpstreamSpec&) const = default;
};

using routing::GroupFallback;
using routing::SchedulerKind;

struct UpstreamGroupSpec {
  routing::SharedText id;
  // As written: duplicates and unknown ids stay; the runtime looks them up.
  std::vector<std::string> members;
  SchedulerKind scheduler = SchedulerKind::RoundRobin;
  GroupFallback fallback = GroupFallback::Reject;
};

// ---- rules ----------------------------------------------------------------------------------

struct CompiledRule {
  routing::SharedText id;
  routing::Matcher matcher;
  routing::RouteAction action;
};

// ---- admin ----------------------------------------------------------------------------------

struct AdminBasicAuth {
  std::string user;
  core::SecretString password;

  bool operator==(const AdminBasicAuth&) const = default;
};

// Exactly one of the two is set.
struct AdminAuthSettings {
  std::optional<core::SecretString> bearer_token;
  std::optional<AdminBasicAuth> basic_auth;

  bool operator==(const AdminAuthSettings&) const = default;
};

struct PacSettings {
  std::string path = "/pac";
  std::string proxy;
  std::vector<std::string> direct_hosts;
  std::vector<std::string> direct_suffixes;
  bool direct_fallback = true;

  bool operator==(const PacSettings&) const = default;
};

struct StaticContentSpec {
  std::string path;
  std::string content_type = "text/plain";
  std::string body;

  bool operator==(const StaticContentSpec&) const = default;
};

struct AdminSettings {
  std::string bind = "127.0.0.1:9090";  // as written; the admin server parses it
  bool enabled = true;
  bool metrics = true;
  std::optional<AdminAuthSettings> auth;
  std::optional<PacSettings> pac;
  std::vector<StaticContentSpec> static_content;

  bool operator==(const AdminSettings&) const = default;
};

// ---- reverse tunnels ------------------------------------------------------------------------

struct ReverseServerTlsSpec {
  std::string cert_pem;
  core::SecretString key_pem;
  std::optional<core::SecretString> client_ca_pem;
  bool require_client_cert = false;

  bool operator==(const ReverseServerTlsSpec&) const = default;
};

struct ReverseServerSpec {
  std::string id;
  TcpSocketAddr control_bind;
  TcpSocketAddr external_bind;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  uint32_t max_streams_per_listener = 1024;
  uint64_t heartbeat_interval_ms = 300000;
  bool vexo_compat = false;
  std::optional<ReverseServerTlsSpec> tls;
  // No key sets it; always absent after compilation.
  std::optional<std::vector<TcpSocketAddr>> allow_bind;
  uint32_t max_control_connections = 256;
  uint32_t reserved_count = 1;
  uint32_t max_pending_external = 1024;

  bool operator==(const ReverseServerSpec&) const = default;
};

struct ReverseClientTlsSpec {
  std::string server_name;
  std::optional<std::string> ca_pem;  // absent: the built-in roots
  std::optional<std::string> client_cert_pem;
  std::optional<core::SecretString> client_key_pem;

  bool operator==(const ReverseClientTlsSpec&) const = default;
};

struct ReverseClientSpec {
  std::string id;
  TcpSocketAddr server_addr;
  std::optional<core::ProxyChain> backward_chain;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  uint64_t reconnect_initial_ms = 1000;
  uint64_t reconnect_max_ms = 30000;
  uint64_t heartbeat_interval_ms = 60000;
  uint32_t parallel_connections = 1;
  std::string default_target_host;  // as written
  uint16_t default_target_port = 0;
  // Set instead of the two above: the listener whose bound address, or socket path, is the
  // default target once the service has started.
  std::optional<std::string> default_target_listener;
  bool vexo_compat = false;
  std::optional<ReverseClientTlsSpec> tls;
  uint64_t reserved_timeout_ms = 5000;

  bool operator==(const ReverseClientSpec&) const = default;
};

// ---- the whole model ------------------------------------------------------------------------

struct CompiledConfig {
  ProcessSettings process;
  std::vector<ListenerSpec> listeners;
  std::vector<UpstreamSpec> upstreams;
  std::vector<UpstreamGroupSpec> groups;
  // The `rules` entries in order, then the rules made from `rules_file`.
  std::vector<CompiledRule> rules;
  std::vector<ReverseServerSpec> reverse_servers;
  std::vector<ReverseClientSpec> reverse_clients;
  std::optional<AdminSettings> admin;
  TimeoutSettings timeouts;
  // Unresolved: a named group is looked up when the routing table is built.
  routing::RouteAction default_action = routing::RouteAction::direct();
};

}  // namespace oxbrow::config
