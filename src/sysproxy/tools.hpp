#pragma once
// Which proxy tools the machine offers: one table that tells inspection which reader it may
// use and apply whether it may proceed.

#include <string_view>
#include <utility>
#include <vector>

#include "sysproxy/platform.hpp"

namespace oxbrow::sysproxy {

enum class BackendCapability {
  EnvironmentInspect, MacosInspect, MacosApply, WindowsInspect, WindowsApply,
  GnomeInspect, GnomeApply, KdeInspect, KdeApply,
};

enum class ToolStatus { Available, Unsupported, Missing };

// Nine entries in the order of BackendCapability.
using ToolTable = std::vector<std::pair<BackendCapability, ToolStatus>>;

// Asks `which`, always through a real child process: Available only when it exits with 0.
ToolStatus tool_exists(std::string_view tool);

// Looks every tool up again (no caching). The Windows entries look `reg` up on a Windows
// build and are Unsupported elsewhere.
ToolTable detect_system_proxy_tools(std::string_view platform = kPlatform);

// Whether the first entry with this capability is Available.
bool tool_available(const ToolTable& tools, BackendCapability capability);

}  // namespace oxbrow::sysproxy
