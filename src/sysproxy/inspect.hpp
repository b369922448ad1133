#pragma once
// Inspection of the current proxy settings before a change: the platform's reader, the proxy
// environment variables, and a copy with credentials masked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysproxy/command.hpp"
#include "sysproxy/platform.hpp"
#include "sysproxy/records.hpp"
#include "sysproxy/tools.hpp"

namespace oxbrow::sysproxy {

struct SystemProxyInspection {
  std::string platform;
  ToolTable tools;
  std::vector<SystemCommand> restore_preview;  // the commands that would set `previous` again
  std::optional<SystemProxySettings> previous;
  std::optional<SystemProxySettings> previous_redacted;  // present exactly when `previous` is
  bool apply_supported = false;
};

// Looks the tools up, then reads the settings with the platform's reader when its tool is
// there, else from the environment. A reader that fails is logged and leaves `previous`
// absent: its settings are not known, so nothing may be changed on the strength of the
// environment's values.
SystemProxyInspection inspect_system_proxy(const CommandRunner& runner, std::string_view platform = kPlatform);

// Reads HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY and
// no_proxy (values that are not UTF-8 skipped); the upper-case name wins. Never sets them.
SystemProxySettings inspect_environment_proxy();

// The same map with the values of every entry whose name holds "proxy" (in any case) masked.
ProxyValues redact_proxy_values(const ProxyValues& values);

// Whether the platform's own apply tool is there: GNOME on Linux (KDE is only detected),
// networksetup on macOS, reg on Windows.
bool apply_supported(std::string_view platform, const ToolTable& tools);

}  // namespace oxbrow::sysproxy
