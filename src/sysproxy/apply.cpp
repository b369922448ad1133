/*
 * Changes the system proxy through lists of platform commands and can put the earlier state back.
 * Applying inspects the current settings, builds the change, makes a record of the earlier state
 * and only then runs the commands; if one fails, the record is restored at once. After a success
 * the caller keeps the record, which a later restore turns into commands for its platform. Saved
 * values pass check_restorable on both paths, before any change is made from them.
 */
#include "sysproxy/apply.hpp"

#include <algorithm>
#include <vector>

#include "core/hop.hpp"
#include "core/ip.hpp"
#include "sysproxy/backends/linux.hpp"
#include "sysproxy/backends/macos.hpp"
#include "sysproxy/backends/windows.hpp"
#include "sysproxy/change.hpp"
#include "sysproxy/inspect.hpp"
#include "sysproxy/text.hpp"
#include "uri/uri.hpp"

namespace oxbrow::sysproxy {
namespace {

// Standard error with every argument that holds credentials shown masked, as in the display.
std::string masked_stderr(const SystemCommand& command, std::string err) {
  for (const auto& arg : command.args) {
    const std::string shown = uri::redact_uri(arg);
    // An argument that redaction leaves unchanged has nothing to mask, and an empty one would
    // match at every position.
    if (shown == arg || arg.empty()) continue;
    // The search goes on behind the inserted text, so a masked form that contains the argument is
    // not replaced again and the loop ends.
    for (auto at = err.find(arg); at != std::string::npos; at = err.find(arg, at + shown.size())) {
      err.replace(at, arg.size(), shown);
    }
  }
  return err;
}

// Why a command did not do its work, or nothing when it did: it could not run, or it exited
// with a failure (then its standard error follows the status).
std::optional<std::string> run_step(const CommandRunner& runner, const SystemCommand& command) {
  const auto output = runner.run(command);
  if (!output) return output.error().to_string();
  if (output->status.success()) return std::nullopt;
  std::string why = output->status.to_string();
  const std::string err(trim(masked_stderr(command, decode_lossy(output->err))));
  if (!err.empty()) why += ": " + err;
  return why;
}

// Stops at the first failure and leaves the effects of earlier commands in place; undoing them is
// up to the caller. The verb only words the error, as in "failed to restore".
core::Result<void, std::string> run_all(const std::vector<SystemCommand>& commands, const CommandRunner& runner,
                                        std::string_view verb) {
  for (const auto& command : commands) {
    if (auto why = run_step(runner, command)) {
      return core::unexpected(fmt::format("failed to {} '{}': {}", verb, command.to_string(), *why));
    }
  }
  return {};
}

bool has_control(std::string_view text) {
  // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names, would
  // otherwise be negative and count as control characters.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A leading '-' could be read as an option by the command that receives the address. Empty text
// passes.
bool safe_address(std::string_view text) {
  constexpr std::string_view kRefused = " \t'\"`";
  return !has_control(text) && !text.starts_with('-') && text.find_first_of(kRefused) == std::string_view::npos;
}

// Accepts only a to z, enough for modes such as "manual" and "none"; empty text fails.
bool safe_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

core::Result<void, std::string> refuse(std::string_view what, std::string_view value) {
  return core::unexpected(fmt::format(
      "refusing the saved proxy {} '{}': spaces, quotes, line breaks and a leading '-' are not accepted", what,
      uri::redact_uri(value)));
}

// Starts from the disabled state, so a record without addresses leaves the proxy off. With an
// address, the server text is rebuilt from all three, and an unknown earlier switch counts as on;
// a saved false brings the server back without the enabling command.
std::vector<SystemCommand> windows_restore(const AppliedSystemProxy& r) {
  auto out = windows_disable_commands();
  if (r.previous_http || r.previous_https || r.previous_socks) {
    out.push_back(reg_add_command("ProxyServer", "REG_SZ",
                                  windows_proxy_server(r.previous_http, r.previous_https, r.previous_socks)));
    if (r.previous_enabled.value_or(true)) out.push_back(reg_add_command(kProxyEnableValue, "REG_DWORD", "1"));
  }
  return out;
}

// A proxy that was configured but off gets its server back and stays off.
void macos_restore_proxy(std::vector<SystemCommand>& out, std::string_view switch_verb, std::string_view server_verb,
                         std::string_view service, const std::optional<std::string>& address,
                         std::optional<bool> enabled) {
  // Without an address nothing is added, and the disable commands queued earlier by macos_restore
  // stand.
  if (!address || address->empty()) return;
  if (enabled.value_or(true)) out.push_back(networksetup_command(switch_verb, service, "on"));
  out.push_back(networksetup_command(server_verb, service, *address));
}

std::vector<SystemCommand> macos_restore(const AppliedSystemProxy& r) {
  // A record that names no service is restored on the default one.
  const std::string service = r.service.value_or(std::string(kDefaultMacosService));
  auto out = macos_disable_commands(service);
  macos_restore_proxy(out, "-setwebproxy", "-setwebproxyservers", service, r.previous_http, r.previous_http_enabled);
  macos_restore_proxy(out, "-setsecurewebproxy", "-setsecurewebproxyservers", service, r.previous_https,
                      r.previous_https_enabled);
  macos_restore_proxy(out, "-setsocksfirewallproxy", "-setsocksfirewallproxyserver", service, r.previous_socks,
                      r.previous_socks_enabled);
  return out;
}

std::vector<SystemCommand> gnome_restore(const AppliedSystemProxy& r) {
  auto out = gnome_disable_commands();
  const bool any_address = r.previous_http || r.previous_https || r.previous_socks;
  if (any_address) {
    auto apply = gnome_apply_commands(r.previous_http, r.previous_https, r.previous_socks, r.previous_bypass);
    out.insert(out.end(), apply.begin(), apply.end());
  }
  // Passed on exactly as saved, including the quotes that check_restorable requires at its start.
  if (r.previous_autoconfig_url) out.push_back(gnome_set_command("autoconfig-url", *r.previous_autoconfig_url));
  // The mode the commands queued so far leave behind, so a further one is added only for a
  // difference. A saved "auto" is set last in either case; a saved "manual" adds nothing when
  // there was an address, but is set explicitly when there was none.
  const std::string_view mode_so_far = any_address ? "manual" : "none";
  if (r.previous_mode && *r.previous_mode != mode_so_far) out.push_back(gnome_set_command("mode", *r.previous_mode));
  return out;
}

}  // namespace

std::vector<SystemCommand> AppliedSystemProxy::restore_commands() const {
  if (platform == kWindows) return windows_restore(*this);
  if (platform == kMacos) return macos_restore(*this);
  if (platform == kLinux) return gnome_restore(*this);
  // An unknown platform gives no commands, so restore then succeeds without doing anything.
  return {};
}

core::Result<void, std::string> AppliedSystemProxy::restore(const CommandRunner& runner) const {
  if (auto checked = check_restorable(*this); !checked) return checked;
  return run_all(restore_commands(), runner, "restore");
}

core::Result<void, std::string> check_restorable(const AppliedSystemProxy& r) {
  const std::pair<std::string_view, const std::optional<std::string>*> addresses[] = {
      {"http address", &r.previous_http}, {"https address", &r.previous_https}, {"socks address", &r.previous_socks}};
  for (const auto& [what, value] : addresses) {
    if (*value && !safe_address(**value)) return refuse(what, **value);
  }
  if (r.previous_bypass && has_control(*r.previous_bypass)) return refuse("bypass list", *r.previous_bypass);
  // Service names may contain spaces, so this test is looser than the one for addresses.
  if (r.service && (has_control(*r.service) || r.service->starts_with('-'))) return refuse("network service", *r.service);
  if (r.previous_mode && !safe_word(*r.previous_mode)) return refuse("mode", *r.previous_mode);
  if (const auto& url = r.previous_autoconfig_url;
      url && (has_control(*url) || !(url->starts_with('\'') || url->starts_with('"')))) {
    return refuse("autoconfig URL", *url);
  }
  return {};
}

core::Result<void, std::string> run_apply_commands(const SystemProxyChange& change, const CommandRunner& runner) {
  return run_all(change.commands, runner, "execute");
}

std::string proxy_address_text(const boost::asio::ip::tcp::endpoint& address) {
  // An IPv6 host is bracketed to keep its own colons apart from the one before the port.
  return core::bracket_ipv6_host(core::format_ip(address.address())) + ":" + std::to_string(address.port());
}

core::Result<AppliedSystemProxy, std::string> apply_system_proxy_with_rollback(
    ProxyKind kind, const boost::asio::ip::tcp::endpoint& address, const CommandRunner& runner,
    std::string_view platform) {
  const SystemProxyInspection inspection = inspect_system_proxy(runner, platform);
  if (!inspection.apply_supported) {
    return core::unexpected(fmt::format("system proxy apply is unavailable on platform '{}'", platform));
  }
  // Without the earlier settings there would be nothing to roll back to, so the apply ends here.
  if (!inspection.previous) return core::unexpected(std::string("unable to inspect current system proxy settings"));
  const SystemProxySettings& previous = *inspection.previous;

  const std::string text = proxy_address_text(address);
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  if (kind == ProxyKind::Http) {
    // One HTTP proxy serves both plain and secure traffic; the SOCKS kind sets only its own
    // address.
    http = https = text;
  } else {
    socks = text;
  }
  // The service read is the one changed, so that its own settings are what a restore puts back.
  std::optional<std::string> service;
  if (platform == kMacos && previous.backend.starts_with(kMacosBackendPrefix)) {
    service = macos_service_of(previous.backend);
  }
  const SystemProxyChange change =
      build_system_proxy_change(platform, service, http, https, socks, std::nullopt, previous);
  // Uses the service named by the finished change, so that a restore acts on the same one.
  AppliedSystemProxy record = AppliedSystemProxy::create(platform, change.service, previous);
  // Has to come before the commands run: an earlier state that restore would refuse stops the
  // apply while nothing has changed yet.
  if (auto checked = check_restorable(record); !checked) return core::unexpected(std::move(checked).error());

  auto applied = run_apply_commands(change, runner);
  if (applied) return record;
  // Restores the whole record, however many commands ran before the failure. The caller gets the
  // original error, with the rollback's own error appended if that fails too.
  auto rolled_back = record.restore(runner);
  if (rolled_back) return core::unexpected(std::move(applied).error());
  return core::unexpected(applied.error() + "; rollback failed: " + rolled_back.error());
}

void restore_applied_system_proxy(std::optional<AppliedSystemProxy>& slot) {
  // Emptying the slot first makes a second call do nothing. The outcome of the restore is dropped,
  // so callers learn nothing of a failure.
  std::optional<AppliedSystemProxy> taken = std::exchange(slot, std::nullopt);
  if (taken) (void)taken->restore(SystemCommandRunner());
}

}  // namespace oxbrow::sysproxy
