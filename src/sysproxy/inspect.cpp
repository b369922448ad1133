/*
 * Takes a snapshot of the proxy settings in force before they are changed. inspect_system_proxy
 * first builds the tool table, which decides whether the GNOME or macOS reader runs. Where neither
 * applies, the environment variables stand in; a reader that fails leaves no settings at all. The
 * masked copy and the restoring commands are both derived from whatever was found, so they are
 * filled only after a successful read.
 */
#include "sysproxy/inspect.hpp"

#include <cstdlib>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "sysproxy/backends/linux.hpp"
#include "sysproxy/backends/macos.hpp"
#include "uri/uri.hpp"

namespace oxbrow::sysproxy {
namespace {

constexpr std::string_view kLogTarget = "oxbrow_system_proxy::inspect";

constexpr std::string_view kEnvironmentNames[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
};

// A variable that is set but empty still counts as found: an empty HTTP_PROXY hides a filled
// http_proxy and gives an empty text, not an absent one.
std::optional<std::string> first_of(const ProxyValues& values, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const auto it = values.find(name); it != values.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> redacted(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return uri::redact_uri(*value);
}

SystemProxySettings redact_settings(const SystemProxySettings& s) {
  // The initialisers follow the field order of SystemProxySettings, so a field added there needs
  // its place here too. Backend and bypass are copied unmasked.
  return SystemProxySettings{s.backend, redacted(s.http), redacted(s.https), redacted(s.socks), s.bypass,
                             redact_proxy_values(s.values)};
}

// Nothing when the platform has no reader or its tool is missing; else the reader's outcome.
std::optional<core::Result<SystemProxySettings, std::string>> read_platform(std::string_view platform,
                                                                            const ToolTable& tools,
                                                                            const CommandRunner& runner) {
  if (platform == kLinux && tool_available(tools, BackendCapability::GnomeInspect)) return inspect_gnome_proxy(runner);
  if (platform == kMacos && tool_available(tools, BackendCapability::MacosInspect)) {
    return inspect_first_macos_service(runner);
  }
  // Windows ends here whatever its table says, so its settings come from the environment.
  return std::nullopt;
}

std::vector<SystemCommand> preview_for(std::string_view platform, const SystemProxySettings& s) {
  if (platform == kMacos) return macos_apply_commands(macos_service_of(s.backend), s.http, s.https, s.socks, s.bypass);
  if (platform == kLinux) return gnome_apply_commands(s.http, s.https, s.socks, s.bypass);
  return {};
}

}  // namespace

SystemProxyInspection inspect_system_proxy(const CommandRunner& runner, std::string_view platform) {
  SystemProxyInspection inspection;
  inspection.platform = platform;
  // The lookup starts its own child processes and does not go through `runner`, so a substitute
  // runner has no effect on the table.
  inspection.tools = detect_system_proxy_tools(platform);
  if (auto read = read_platform(platform, inspection.tools, runner); !read) {
    inspection.previous = inspect_environment_proxy();
  } else if (*read) {
    inspection.previous = std::move(**read);
  } else {
    OXBROW_WARN(kLogTarget, "cannot read the current proxy settings", {"platform", platform},
                {"error", read->error()});
  }
  if (inspection.previous) {
    inspection.previous_redacted = redact_settings(*inspection.previous);
    // Built from the unmasked values, since masked credentials could not restore a working proxy;
    // print these commands through to_string.
    inspection.restore_preview = preview_for(platform, *inspection.previous);
  }
  // Judged from the table alone, so it can be true while `previous` is absent.
  inspection.apply_supported = apply_supported(platform, inspection.tools);
  return inspection;
}

SystemProxySettings inspect_environment_proxy() {
  SystemProxySettings settings;
  settings.backend = "environment";
  for (const std::string_view name : kEnvironmentNames) {
    // getenv needs a terminated string, which a string_view does not promise. No other thread may
    // change the environment during this loop.
    const char* value = std::getenv(std::string(name).c_str());
    // A skipped upper-case value never enters the map, so first_of falls through to the lower-case
    // one.
    if (value != nullptr && core::is_valid_utf8(value)) settings.values.emplace(name, value);
  }
  settings.http = first_of(settings.values, "HTTP_PROXY", "http_proxy");
  settings.https = first_of(settings.values, "HTTPS_PROXY", "https_proxy");
  settings.socks = first_of(settings.values, "ALL_PROXY", "all_proxy");
  settings.bypass = first_of(settings.values, "NO_PROXY", "no_proxy");
  return settings;
}

ProxyValues redact_proxy_values(const ProxyValues& values) {
  ProxyValues out;
  for (const auto& [name, value] : values) {
    // ASCII folding is enough: no other character lower-cases to a letter of "proxy".
    std::string folded = name;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only the folded copy is searched; the entry keeps its own spelling. NO_PROXY folds to
    // "no_proxy", so its value goes through redact_uri as well.
    out.emplace(name, folded.find("proxy") != std::string::npos ? uri::redact_uri(value) : value);
  }
  return out;
}

bool apply_supported(std::string_view platform, const ToolTable& tools) {
  if (platform == kLinux) return tool_available(tools, BackendCapability::GnomeApply);
  if (platform == kMacos) return tool_available(tools, BackendCapability::MacosApply);
  if (platform == kWindows) return tool_available(tools, BackendCapability::WindowsApply);
  return false;
}

}  // namespace oxbrow::sysproxy
