#pragma once
// One vexo URI: protocol and modifier tokens joined by '+', "://", optional credentials,
// the endpoint (or a fixed target in braces), a path with a local bind address and
// ShadowsocksR plugin names, a rule query and a fragment; or "unix://" and a socket path.
// Parsing is pure: no I/O, no name resolution. It checks syntax and protocol names only;
// whether the protocols can be served together is for the translation to decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "vexo/error.hpp"

namespace oxbrow::vexo {

struct VexoPlugin {
  std::string name;
  // Present, possibly empty, when the item has '='.
  std::optional<std::string> args;
  bool operator==(const VexoPlugin&) const = default;
};

struct VexoUri {
  // The protocol tokens without modifiers, braces removed, joined by '+'.
  std::string scheme;
  // Without IPv6 brackets; empty when none is written and for a Unix-socket URI.
  std::string host;
  std::vector<std::string> protocols;
  // "in", "tls", "ssl" or "secure", as written.
  std::vector<std::string> modifiers;
  std::vector<VexoPlugin> plugins;
  // The whole parsed input, hops after the first and text after ';' included.
  std::string raw;
  // The user name and password are present together.
  std::optional<std::string> username;
  std::optional<core::SecretString> password;
  std::optional<std::string> rule;
  std::optional<std::string> rules_file;
  // The whole query, kept only when it gives neither a rule nor a rules file.
  std::optional<std::string> query;
  // Always beginning with '/'; only for a Unix-socket URI.
  std::optional<std::string> unix_path;
  std::optional<std::string> local_bind;
  // "host:port", braces removed.
  std::optional<std::string> fixed_target;
  std::optional<std::string> fragment;
  uint32_t backward_num = 0;
  // 0 when there is none.
  uint16_t port = 0;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;

  // The URI written back with its credentials as "****:****@"; the password, fragment,
  // plugin arguments and the raw text never appear. Modifiers come after the protocols in
  // the order tls, ssl, in ("secure" shows as tls+ssl).
  std::string redacted_display() const;
  bool operator==(const VexoUri&) const = default;
};

struct UriQuery {
  std::optional<std::string> rule;
  std::optional<std::string> rules_file;
  std::optional<std::string> query;
  bool operator==(const UriQuery&) const = default;
};

struct PluginPath {
  std::optional<std::string> local_bind;
  std::vector<VexoPlugin> plugins;
  bool operator==(const PluginPath&) const = default;
};

struct UriEndpoint {
  std::string host;
  uint16_t port = 0;
  bool has_port = false;
  bool operator==(const UriEndpoint&) const = default;
};

core::Result<VexoUri, CompatError> parse_vexo_uri(std::string_view text);

// The last non-empty "rule" and "rules_file" values; the whole query when it gives neither.
UriQuery parse_uri_query(std::string_view query);

// "@bind,plugin,..." or "prefix/@bind,plugin,...", else plugin names after leading '/'.
PluginPath parse_plugin_path(std::optional<std::string_view> path);

core::Result<UriEndpoint, CompatError> parse_uri_endpoint(std::string_view text);

// 22 for "ssh", none for "unix" and "direct", 8080 for any other scheme text.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) noexcept;

}  // namespace oxbrow::vexo
