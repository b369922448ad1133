#pragma once
// The part of the native configuration document that a vexo translation can produce, and
// its one writer. The same records always give the same text, byte for byte, and every key
// written is one the configuration reader expects in that table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_string.hpp"

namespace oxbrow::vexo {

struct NativeListenerAuth {
  std::string type;
  std::optional<std::string> username;
  std::optional<core::SecretString> password;
  bool operator==(const NativeListenerAuth&) const = default;
};

struct NativeListenerUdp {
  std::optional<std::string> mode;
  std::optional<std::string> bind;
  std::optional<std::string> fixed_target;
  bool operator==(const NativeListenerUdp&) const = default;
};

struct NativeShadowsocks {
  std::string method;
  core::SecretString password;
  bool operator==(const NativeShadowsocks&) const = default;
};

struct NativeSsr {
  std::optional<std::string> auth_prefix;
  // Not written when empty.
  std::vector<std::string> plugins;
  bool operator==(const NativeSsr&) const = default;
};

struct NativeTrojan {
  core::SecretString password;
  bool operator==(const NativeTrojan&) const = default;
};

struct NativeTransparent {
  bool enabled = false;
  std::string protocol;
  bool operator==(const NativeTransparent&) const = default;
};

struct NativeUnix {
  std::string path;
  bool unlink_existing = false;
  bool operator==(const NativeUnix&) const = default;
};

struct NativeListenerTls {
  std::string cert;
  std::optional<std::string> key;
  // Written whenever present, also when empty.
  std::optional<std::vector<std::string>> alpn;
  bool operator==(const NativeListenerTls&) const = default;
};

struct NativeListener {
  std::string name;
  std::string bind;
  std::vector<std::string> protocols;
  std::optional<bool> reuse_port;
  std::optional<NativeListenerAuth> auth;
  std::optional<NativeListenerUdp> udp;
  std::optional<NativeShadowsocks> shadowsocks;
  std::optional<NativeSsr> ssr;
  std::optional<NativeTrojan> trojan;
  std::optional<NativeTransparent> transparent;
  std::optional<NativeUnix> unix;
  std::optional<NativeListenerTls> tls;
  std::optional<std::string> fixed_target;
  std::optional<std::string> local_bind;
  bool operator==(const NativeListener&) const = default;
};

struct NativeHealth {
  std::string interval;
  bool operator==(const NativeHealth&) const = default;
};

struct NativeUpstream {
  std::string id;
  std::string uri;
  std::optional<NativeHealth> health;
  bool operator==(const NativeUpstream&) const = default;
};

struct NativeUpstreamGroup {
  std::string id;
  std::string scheduler;
  std::vector<std::string> members;
  std::string fallback;
  bool operator==(const NativeUpstreamGroup&) const = default;
};

struct NativeMatchExpr {
  std::optional<std::string> transport;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  // Not written when empty.
  std::vector<NativeMatchExpr> any_of;
  bool operator==(const NativeMatchExpr&) const = default;
};

struct NativeRule {
  std::string id;
  bool any = false;
  // Not written when empty.
  std::string upstream_group;
  std::optional<bool> direct;
  std::optional<NativeMatchExpr> match;
  std::optional<std::string> host_regex;
  std::optional<std::string> reject;
  bool operator==(const NativeRule&) const = default;
};

struct NativeReverseServer {
  std::string id;
  std::string control_bind;
  std::string external_bind;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  bool vexo_compat = false;
  bool operator==(const NativeReverseServer&) const = default;
};

struct NativeReverseClient {
  std::string id;
  std::string server_addr;
  std::optional<std::string> server_uri;
  std::optional<std::string> auth_username;
  std::optional<core::SecretString> auth_password;
  std::optional<uint32_t> parallel_connections;
  // Where each stream of the backward channel goes: the address of the local listener that
  // serves it, or, where that is known only once the listener is bound, the listener's name.
  std::optional<std::string> default_target_host;
  std::optional<uint16_t> default_target_port;
  std::optional<std::string> default_target_listener;
  bool vexo_compat = false;
  bool operator==(const NativeReverseClient&) const = default;
};

struct NativePac {
  std::optional<std::string> path;
  std::optional<std::string> proxy;
  std::optional<bool> direct_fallback;
  bool operator==(const NativePac&) const = default;
};

struct NativeStaticContent {
  std::string path;
  std::string body;
  bool operator==(const NativeStaticContent&) const = default;
};

struct NativeAdmin {
  // Always written, possibly as an empty table.
  NativePac pac;
  // Not written when empty.
  std::vector<NativeStaticContent> static_content;
  bool operator==(const NativeAdmin&) const = default;
};

struct NativeDocument {
  uint32_t version = 1;
  // Written as an empty array when empty; the other lists are left out.
  std::vector<NativeListener> listeners;
  std::vector<NativeUpstream> upstreams;
  std::vector<NativeUpstreamGroup> upstream_groups;
  std::vector<NativeRule> rules;
  std::vector<NativeReverseServer> reverse_servers;
  std::vector<NativeReverseClient> reverse_clients;
  std::optional<NativeAdmin> admin;
  bool operator==(const NativeDocument&) const = default;
};

// The whole document as TOML: one table per record, key lines before sub-table headers,
// one empty line before every header, arrays of two or more strings one element a line.
// Every record field has a TOML value, so writing cannot fail.
std::string serialize_native_document(const NativeDocument& document);

}  // namespace oxbrow::vexo
