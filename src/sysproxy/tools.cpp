/*
 * Builds the capability table from the exit status of `which`, waiting for one child process per
 * lookup; the table is then queried through tool_available.
 */
#include "sysproxy/tools.hpp"

#include <algorithm>
#include <string>

#include "sysproxy/command.hpp"

namespace oxbrow::sysproxy {

ToolStatus tool_exists(std::string_view tool) {
  const std::string args[] = {std::string(tool)};
  const auto output = SystemCommandRunner().run("which", args);
  // A failure to start `which` itself counts as Missing, the same as a non-zero exit.
  return output && output->status.success() ? ToolStatus::Available : ToolStatus::Missing;
}

ToolTable detect_system_proxy_tools(std::string_view platform) {
  using C = BackendCapability;
  // Looked up once for both Windows entries. The other tools are asked for on every platform, so a
  // Linux run makes six lookups: networksetup, gsettings and kwriteconfig5, twice each.
  const ToolStatus windows = platform == kWindows ? tool_exists("reg") : ToolStatus::Unsupported;
  ToolTable table;
  table.reserve(9);
  table.emplace_back(C::EnvironmentInspect, ToolStatus::Available);
  table.emplace_back(C::MacosInspect, tool_exists("networksetup"));
  table.emplace_back(C::MacosApply, tool_exists("networksetup"));
  table.emplace_back(C::WindowsInspect, windows);
  table.emplace_back(C::WindowsApply, windows);
  table.emplace_back(C::GnomeInspect, tool_exists("gsettings"));
  table.emplace_back(C::GnomeApply, tool_exists("gsettings"));
  table.emplace_back(C::KdeInspect, tool_exists("kwriteconfig5"));
  table.emplace_back(C::KdeApply, tool_exists("kwriteconfig5"));
  return table;
}

bool tool_available(const ToolTable& tools, BackendCapability capability) {
  const auto it = std::find_if(tools.begin(), tools.end(), [&](const auto& e) { return e.first == capability; });
  // A capability that is not in the table counts as unavailable.
  return it != tools.end() && it->second == ToolStatus::Available;
}

}  // namespace oxbrow::sysproxy
