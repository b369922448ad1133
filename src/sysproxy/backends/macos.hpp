#pragma once
// macOS network service proxies through `networksetup`: the service listing, the reader of
// one service's settings and the builders of set commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sysproxy/command.hpp"
#include "sysproxy/records.hpp"

namespace oxbrow::sysproxy {

inline constexpr std::string_view kMacosBackendPrefix = "macos:networksetup:";
inline constexpr std::string_view kDefaultMacosService = "*Wi-Fi";

// Names under which the reader keeps each proxy's switch ("Yes" or "No" as printed).
inline constexpr std::string_view kHttpEnabledValue = "http_enabled";
inline constexpr std::string_view kHttpsEnabledValue = "https_enabled";
inline constexpr std::string_view kSocksEnabledValue = "socks_enabled";

// Every line after the first (a note), trimmed, empty ones dropped.
core::Result<std::vector<std::string>, std::string> list_network_services(const CommandRunner& runner);

// One getter's "Key: value" lines: for each key the first value that is neither empty nor
// "Off". Absent when the getter exits with a failure.
core::Result<std::optional<ProxyValues>, std::string> networksetup_get_fields(const CommandRunner& runner,
                                                                               std::string_view service,
                                                                               std::string_view verb);

core::Result<std::optional<std::string>, std::string> networksetup_get_field(const CommandRunner& runner,
                                                                              std::string_view service,
                                                                              std::string_view verb,
                                                                              std::string_view field);

// Each proxy's server with its port (an IPv6 server in brackets) and its switch, and the
// bypass domains, of one service.
core::Result<SystemProxySettings, std::string> inspect_macos_proxy(const CommandRunner& runner,
                                                                   std::string_view service);

// Lists the services and reads the first; an empty listing is a failure.
core::Result<SystemProxySettings, std::string> inspect_first_macos_service(const CommandRunner& runner);

std::vector<SystemCommand> macos_apply_commands(std::string_view service, const std::optional<std::string>& http,
                                                const std::optional<std::string>& https,
                                                const std::optional<std::string>& socks,
                                                const std::optional<std::string>& bypass);

// The web, secure web and SOCKS proxies of the service switched off.
std::vector<SystemCommand> macos_disable_commands(std::string_view service);

SystemCommand networksetup_command(std::string_view verb, std::string_view service, std::string_view value);

// The service a "macos:networksetup:" backend text names; another text is taken whole.
std::string macos_service_of(std::string_view backend);

}  // namespace oxbrow::sysproxy
