#pragma once
// The records passed between the readers of the current settings, the command builders and
// apply and restore.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sysproxy/command.hpp"

namespace oxbrow::sysproxy {

enum class ProxyKind { Http, Socks5 };

using ProxyValues = std::map<std::string, std::string>;

// What one reader found. An optional text may be present and empty, which differs from absent.
struct SystemProxySettings {
  std::string backend;  // "environment", "linux:gnome:gsettings", "macos:networksetup:" + service
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  std::optional<std::string> bypass;
  ProxyValues values;  // the raw values read, by the reader's own names

  bool operator==(const SystemProxySettings&) const = default;
};

struct SystemProxyChange {
  std::string platform;
  std::vector<SystemCommand> commands;  // in the order they run
  std::optional<std::string> service;   // the macOS network service
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  std::optional<std::string> bypass;
  std::optional<SystemProxySettings> previous;
};

// What is needed to undo one apply; made before the change's commands run.
struct AppliedSystemProxy {
  std::string applied_at;  // nanoseconds since the Unix epoch, "0" before it
  std::string platform;
  std::optional<std::string> service;
  std::optional<std::string> previous_http;
  std::optional<std::string> previous_https;
  std::optional<std::string> previous_socks;
  std::optional<std::string> previous_bypass;
  std::optional<bool> previous_enabled;  // the Windows "ProxyEnable" switch
  // GNOME: the mode, and the autoconfig URL in the printed form gsettings reads back as is.
  std::optional<std::string> previous_mode;
  std::optional<std::string> previous_autoconfig_url;
  // macOS: whether the service's web, secure web and SOCKS proxies were switched on.
  std::optional<bool> previous_http_enabled;
  std::optional<bool> previous_https_enabled;
  std::optional<bool> previous_socks_enabled;

  static AppliedSystemProxy create(std::string_view platform, std::optional<std::string> service,
                                   const SystemProxySettings& previous,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The commands that put the previous settings back on the record's platform.
  std::vector<SystemCommand> restore_commands() const;
  // Runs the restore list in order; the first command that cannot run or exits with a failure
  // ends it with "failed to restore '{command}': {error}".
  core::Result<void, std::string> restore(const CommandRunner& runner) const;

  bool operator==(const AppliedSystemProxy&) const = default;
};

}  // namespace oxbrow::sysproxy
