/*
 * Joins the platform backends to the records: one function picks the backend that turns wanted
 * addresses into commands, the other condenses inspected settings into the record a restore works
 * from. The inspected values are looked up by the same name constants the readers store them
 * under, so a renamed constant has to change on both sides. Neither function runs a command.
 */
#include "sysproxy/change.hpp"

#include "sysproxy/backends/linux.hpp"
#include "sysproxy/backends/macos.hpp"
#include "sysproxy/backends/windows.hpp"
#include "sysproxy/platform.hpp"

namespace oxbrow::sysproxy {
namespace {

std::optional<std::string> value_of(const ProxyValues& values, std::string_view name) {
  if (const auto it = values.find(std::string(name)); it != values.end()) return it->second;
  return std::nullopt;
}

// Has three results: absent when the value was not recorded, true when it equals the given "on"
// text, and false for other text. With "Yes" as that text, "No" gives false.
std::optional<bool> switch_of(const ProxyValues& values, std::string_view name, std::string_view on) {
  const auto value = value_of(values, name);
  if (!value) return std::nullopt;
  return *value == on;
}

// One second after the epoch gives "1000000000"; the epoch itself and earlier times give "0", so
// the text never carries a minus sign.
std::string nanos_since_epoch(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return nanos > 0 ? std::to_string(nanos) : "0";
}

}  // namespace

SystemProxyChange build_system_proxy_change(std::string_view platform, const std::optional<std::string>& service,
                                            const std::optional<std::string>& http,
                                            const std::optional<std::string>& https,
                                            const std::optional<std::string>& socks,
                                            const std::optional<std::string>& bypass,
                                            const std::optional<SystemProxySettings>& previous) {
  // Filled by position, so the order must match the members of SystemProxyChange. The commands
  // start empty and stay so for an unknown platform.
  SystemProxyChange change{std::string(platform), {}, service, http, https, socks, bypass, previous};
  if (platform == kWindows) {
    change.commands = windows_apply_commands(http, https, socks, bypass);
  } else if (platform == kMacos) {
    // The default service goes into the commands alone; change.service keeps what the caller
    // passed, even when that is absent.
    change.commands = macos_apply_commands(service.value_or(std::string(kDefaultMacosService)), http, https, socks, bypass);
  } else if (platform == kLinux) {
    change.commands = gnome_apply_commands(http, https, socks, bypass);
  }
  return change;
}

AppliedSystemProxy AppliedSystemProxy::create(std::string_view platform, std::optional<std::string> service,
                                              const SystemProxySettings& previous,
                                              std::chrono::system_clock::time_point now) {
  AppliedSystemProxy record;
  record.applied_at = nanos_since_epoch(now);
  record.platform = platform;
  record.service = std::move(service);
  record.previous_http = previous.http;
  record.previous_https = previous.https;
  record.previous_socks = previous.socks;
  record.previous_bypass = previous.bypass;
  // Values a platform's reader does not store stay absent in the record: settings from the GNOME
  // reader give a mode but no switches, those from the macOS reader give switches but no mode.
  record.previous_enabled = switch_of(previous.values, kProxyEnableValue, "1");
  record.previous_mode = value_of(previous.values, kModeValue);
  // The GNOME reader stores empty text for a mode it could not read, and that must not pass for a
  // mode to restore.
  if (record.previous_mode && record.previous_mode->empty()) record.previous_mode.reset();
  // Still in printed form with its quotes, so an empty URL is recorded as two quote characters and
  // remains distinct from an absent one.
  record.previous_autoconfig_url = value_of(previous.values, kAutoconfigValue);
  record.previous_http_enabled = switch_of(previous.values, kHttpEnabledValue, "Yes");
  record.previous_https_enabled = switch_of(previous.values, kHttpsEnabledValue, "Yes");
  record.previous_socks_enabled = switch_of(previous.values, kSocksEnabledValue, "Yes");
  return record;
}

}  // namespace oxbrow::sysproxy
