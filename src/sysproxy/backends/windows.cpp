/*
 * Builds the `reg` command lines that write the per-user proxy values, without running them.
 */
#include "sysproxy/backends/windows.hpp"

namespace oxbrow::sysproxy {

std::string windows_proxy_server(const std::optional<std::string>& http, const std::optional<std::string>& https,
                                 const std::optional<std::string>& socks) {
  std::string out;
  const auto add = [&](std::string_view scheme, const std::optional<std::string>& address) {
    if (!address) return;
    // The separator goes before an entry, and only once there is text, so none leads or trails.
    if (!out.empty()) out += ';';
    out += scheme;
    out += '=';
    out += *address;
  };
  add("http", http);
  add("https", https);
  add("socks", socks);
  return out;
}

std::vector<SystemCommand> windows_apply_commands(const std::optional<std::string>& http,
                                                  const std::optional<std::string>& https,
                                                  const std::optional<std::string>& socks,
                                                  const std::optional<std::string>& bypass) {
  std::vector<SystemCommand> out;
  if (http || https || socks) {
    // The server list is written before the switch, so the proxy is not enabled while an older
    // list is still in place.
    out.push_back(reg_add_command("ProxyServer", "REG_SZ", windows_proxy_server(http, https, socks)));
    out.push_back(reg_add_command(kProxyEnableValue, "REG_DWORD", "1"));
  }
  if (bypass) out.push_back(reg_add_command("ProxyOverride", "REG_SZ", *bypass));
  return out;
}

// Clears the switch alone; the server list and the override stay in the registry.
std::vector<SystemCommand> windows_disable_commands() { return {reg_add_command(kProxyEnableValue, "REG_DWORD", "0")}; }

// "/f" overwrites an existing value without the confirmation prompt `reg` would otherwise show.
SystemCommand reg_add_command(std::string_view name, std::string_view type, std::string_view data) {
  return SystemCommand{"reg",
                       {"add", std::string(kInternetSettingsKey), "/v", std::string(name), "/t", std::string(type), "/d",
                        std::string(data), "/f"}};
}

}  // namespace oxbrow::sysproxy
