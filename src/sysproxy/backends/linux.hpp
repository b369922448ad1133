#pragma once
// GNOME proxy settings through `gsettings` and the "org.gnome.system.proxy" schemas: the
// reader of the current settings and the builders of set commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "sysproxy/command.hpp"
#include "sysproxy/records.hpp"

namespace oxbrow::sysproxy {

inline constexpr std::string_view kGnomeBackend = "linux:gnome:gsettings";
inline constexpr std::string_view kGnomeSchema = "org.gnome.system.proxy";

// Names under which the reader keeps what it read.
inline constexpr std::string_view kModeValue = "mode";
inline constexpr std::string_view kAutoconfigValue = "autoconfig_url";  // printed form, quotes kept

// The value as gsettings prints it, trimmed; absent when the get exits with a failure or
// prints nothing. Fails only when gsettings cannot be run.
core::Result<std::optional<std::string>, std::string> gsettings_print(const CommandRunner& runner,
                                                                       std::string_view schema,
                                                                       std::string_view key);

// The printed value without its enclosing single quotes (nothing inside unescaped); absent as
// above or when printed as "undefined".
core::Result<std::optional<std::string>, std::string> gsettings_get(const CommandRunner& runner,
                                                                     std::string_view schema, std::string_view key);

// Reads the mode, the host and port of every scheme, the ignored hosts and the autoconfig
// URL, whatever the mode: a restore must put back keys the apply overwrites even while the
// proxy is off.
core::Result<SystemProxySettings, std::string> inspect_gnome_proxy(const CommandRunner& runner);

// "mode" "manual" when any address is given, the host and port of each given address that
// parses, then "ignore-hosts" when a bypass is given.
std::vector<SystemCommand> gnome_apply_commands(const std::optional<std::string>& http,
                                                const std::optional<std::string>& https,
                                                const std::optional<std::string>& socks,
                                                const std::optional<std::string>& bypass);

// The single command setting "mode" to "none".
std::vector<SystemCommand> gnome_disable_commands();

SystemCommand gnome_set_command(std::string_view key, std::string_view value);

// An address (optionally after "http://", "https://", "socks://" or "socks5://") as host and
// port; an IPv6 host must be in brackets.
std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view address);

// The printed form of a string array as a comma-separated text.
std::string parse_gsettings_list(std::string_view printed);

// One item as a quoted array element: trimmed, backslashes and single quotes escaped.
std::string quote_gsettings_item(std::string_view item);

}  // namespace oxbrow::sysproxy
