#pragma once
// The change to apply on a platform, built from the wanted settings and the inspected ones.

#include <optional>
#include <string>
#include <string_view>

#include "sysproxy/records.hpp"

namespace oxbrow::sysproxy {

// The platform's apply commands: reg on "windows", networksetup for the service (default
// "*Wi-Fi") on "macos", gsettings on "linux", none on any other text. Never fails.
SystemProxyChange build_system_proxy_change(std::string_view platform, const std::optional<std::string>& service,
                                            const std::optional<std::string>& http,
                                            const std::optional<std::string>& https,
                                            const std::optional<std::string>& socks,
                                            const std::optional<std::string>& bypass,
                                            const std::optional<SystemProxySettings>& previous);

}  // namespace oxbrow::sysproxy
