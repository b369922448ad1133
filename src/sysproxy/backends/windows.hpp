#pragma once
// Windows per-user Internet Settings written with the registry tool `reg`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysproxy/command.hpp"

namespace oxbrow::sysproxy {

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kProxyEnableValue = "ProxyEnable";

// "ProxyServer" with the per-scheme list and "ProxyEnable" 1 when any address is given, then
// "ProxyOverride" when a bypass is given.
std::vector<SystemCommand> windows_apply_commands(const std::optional<std::string>& http,
                                                  const std::optional<std::string>& https,
                                                  const std::optional<std::string>& socks,
                                                  const std::optional<std::string>& bypass);

// "http=...;https=...;socks=..." of the given addresses, in that order; empty when none is.
std::string windows_proxy_server(const std::optional<std::string>& http, const std::optional<std::string>& https,
                                 const std::optional<std::string>& socks);

// The single command setting "ProxyEnable" to 0.
std::vector<SystemCommand> windows_disable_commands();

// "reg add {key} /v {name} /t {type} /d {data} /f".
SystemCommand reg_add_command(std::string_view name, std::string_view type, std::string_view data);

}  // namespace oxbrow::sysproxy
