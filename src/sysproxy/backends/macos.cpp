/*
 * Reads the proxy settings of one macOS network service and builds the networksetup commands for
 * it. A getter's printed lines become a map of fields in networksetup_get_fields; read_getter
 * picks the address and switch from that map, and inspect_macos_proxy does so for the web, secure
 * web and SOCKS proxies in turn. The service name travels inside the backend text, from which
 * macos_service_of recovers it. The builders return commands without running them.
 */
#include "sysproxy/backends/macos.hpp"

#include "sysproxy/text.hpp"

namespace oxbrow::sysproxy {
namespace {

constexpr std::string_view kNetworksetup = "networksetup";

// One networksetup query and the names under which its address and its switch are kept in the
// record's values.
struct Getter {
  std::string_view verb;
  std::string_view address_value;
  std::string_view enabled_value;
};
constexpr Getter kWebGetter{"-getwebproxy", "http_proxy", kHttpEnabledValue};
constexpr Getter kSecureGetter{"-getsecurewebproxy", "https_proxy", kHttpsEnabledValue};
constexpr Getter kSocksGetter{"-getsocksfirewallproxy", "socks_proxy", kSocksEnabledValue};

// Copies the value out, so the result does not depend on the map staying alive.
std::optional<std::string> lookup(const ProxyValues& fields, std::string_view key) {
  if (const auto it = fields.find(std::string(key)); it != fields.end()) return it->second;
  return std::nullopt;
}

// Reads one getter into the record's values; the fields themselves for the caller.
core::Result<ProxyValues, std::string> read_getter(const CommandRunner& runner, std::string_view service,
                                                   const Getter& getter, std::optional<std::string>& address,
                                                   ProxyValues& values) {
  auto fields = networksetup_get_fields(runner, service, getter.verb);
  if (!fields) return core::unexpected(std::move(fields).error());
  // A getter that exits with a failure leaves address and values untouched and yields an empty
  // map, so the caller goes on to the next proxy.
  if (!*fields) return ProxyValues{};
  address = join_host_port(lookup(**fields, "Server"), lookup(**fields, "Port"));
  if (address) values.emplace(getter.address_value, *address);
  // Kept apart from the address, since a proxy that is switched off may still have a server worth
  // restoring.
  if (auto enabled = lookup(**fields, "Enabled")) values.emplace(getter.enabled_value, *enabled);
  return std::move(**fields);
}

// Appends two commands for a given address, the switch first and the server second. An absent
// address adds neither, so the commands leave that proxy alone.
void add_proxy_commands(std::vector<SystemCommand>& out, std::string_view switch_verb, std::string_view server_verb,
                        std::string_view service, const std::optional<std::string>& address) {
  if (!address) return;
  out.push_back(networksetup_command(switch_verb, service, "on"));
  out.push_back(networksetup_command(server_verb, service, *address));
}

}  // namespace

core::Result<std::vector<std::string>, std::string> list_network_services(const CommandRunner& runner) {
  const std::vector<std::string> args = {"-listallnetworkservices"};
  const auto output = runner.run(kNetworksetup, args);
  if (!output) return core::unexpected("failed to run networksetup: " + output.error().to_string());
  // Unlike the getters, a failing exit is an error here, with the tool's own error output as its
  // text: without a listing there is no service to read.
  if (!output->status.success()) return core::unexpected(decode_lossy(output->err));
  const std::string text = decode_lossy(output->out);
  const auto lines = split_lines(text);
  std::vector<std::string> services;
  // Starting at 1 skips the note, and empty output simply never enters the loop. A note followed
  // by "Wi-Fi" and "Ethernet" gives those two names in printed order, which
  // inspect_first_macos_service depends on.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (const auto name = trim(lines[i]); !name.empty()) services.emplace_back(name);
  }
  return services;
}

// Has three outcomes: an error when the tool cannot be run, an absent map when it exits with a
// failure, and otherwise a map, which may be empty.
core::Result<std::optional<ProxyValues>, std::string> networksetup_get_fields(const CommandRunner& runner,
                                                                               std::string_view service,
                                                                               std::string_view verb) {
  const std::vector<std::string> args = {std::string(verb), std::string(service)};
  const auto output = runner.run(kNetworksetup, args);
  if (!output) {
    return core::unexpected("failed to run networksetup " + std::string(verb) + ": " + output.error().to_string());
  }
  if (!output->status.success()) return std::optional<ProxyValues>();
  ProxyValues fields;
  const std::string text = decode_lossy(output->out);
  for (const auto line : split_lines(text)) {
    // The first colon splits the line, so an IPv6 value keeps its own: "Server: ::1" gives the key
    // "Server" and the value "::1". Lines without a colon are passed over.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto value = trim(line.substr(colon + 1));
    // Skipped before the insertion below, so a blank or "Off" line does not take the key's place
    // and a later line with the same key can still supply it. "No" is kept, which lets a disabled
    // switch be recorded.
    if (value.empty() || value == "Off") continue;
    fields.emplace(trim(line.substr(0, colon)), value);
  }
  return std::optional<ProxyValues>(std::move(fields));
}

// Runs the whole getter for a single field, so several fields of one getter are cheaper to take
// from networksetup_get_fields. An absent result means either a failed getter or a field that was
// not printed.
core::Result<std::optional<std::string>, std::string> networksetup_get_field(const CommandRunner& runner,
                                                                              std::string_view service,
                                                                              std::string_view verb,
                                                                              std::string_view field) {
  auto fields = networksetup_get_fields(runner, service, verb);
  if (!fields) return core::unexpected(std::move(fields).error());
  if (!*fields) return std::optional<std::string>();
  return lookup(**fields, field);
}

core::Result<SystemProxySettings, std::string> inspect_macos_proxy(const CommandRunner& runner,
                                                                   std::string_view service) {
  SystemProxySettings settings;
  // Carries the service name so that a restore can address the same service: "Wi-Fi" is stored as
  // "macos:networksetup:Wi-Fi".
  settings.backend = std::string(kMacosBackendPrefix) + std::string(service);
  // Held beyond its error check, unlike the two results below, because the bypass lookup further
  // down uses its fields.
  auto web = read_getter(runner, service, kWebGetter, settings.http, settings.values);
  if (!web) return core::unexpected(std::move(web).error());
  if (auto secure = read_getter(runner, service, kSecureGetter, settings.https, settings.values); !secure) {
    return core::unexpected(std::move(secure).error());
  }
  if (auto socks = read_getter(runner, service, kSocksGetter, settings.socks, settings.values); !socks) {
    return core::unexpected(std::move(socks).error());
  }
  settings.bypass = lookup(*web, "BypassDomains");
  if (settings.bypass) settings.values.emplace("no_proxy", *settings.bypass);
  return settings;
}

core::Result<SystemProxySettings, std::string> inspect_first_macos_service(const CommandRunner& runner) {
  auto services = list_network_services(runner);
  if (!services) return core::unexpected(std::move(services).error());
  // Also guards the front() call below, which must not be made on an empty list.
  if (services->empty()) return core::unexpected(std::string("networksetup lists no network service"));
  return inspect_macos_proxy(runner, services->front());
}

// The commands come out as web, secure web, SOCKS and then bypass, with up to seven in all;
// nothing given means an empty list.
std::vector<SystemCommand> macos_apply_commands(std::string_view service, const std::optional<std::string>& http,
                                                const std::optional<std::string>& https,
                                                const std::optional<std::string>& socks,
                                                const std::optional<std::string>& bypass) {
  std::vector<SystemCommand> out;
  add_proxy_commands(out, "-setwebproxy", "-setwebproxyservers", service, http);
  add_proxy_commands(out, "-setsecurewebproxy", "-setsecurewebproxyservers", service, https);
  add_proxy_commands(out, "-setsocksfirewallproxy", "-setsocksfirewallproxyserver", service, socks);
  if (bypass) out.push_back(networksetup_command("-setwebproxybypassdomains", service, *bypass));
  return out;
}

// Gives the same three commands whatever was set before, and none for servers or bypass domains.
std::vector<SystemCommand> macos_disable_commands(std::string_view service) {
  return {networksetup_command("-setwebproxy", service, "off"),
          networksetup_command("-setsecurewebproxy", service, "off"),
          networksetup_command("-setsocksfirewallproxy", service, "off")};
}

// The service name is a single argument, so a name with spaces needs no quoting.
SystemCommand networksetup_command(std::string_view verb, std::string_view service, std::string_view value) {
  return SystemCommand{std::string(kNetworksetup), {std::string(verb), std::string(service), std::string(value)}};
}

// The reverse of the text built in inspect_macos_proxy: "macos:networksetup:Wi-Fi" gives "Wi-Fi".
std::string macos_service_of(std::string_view backend) {
  if (backend.starts_with(kMacosBackendPrefix)) backend.remove_prefix(kMacosBackendPrefix.size());
  return std::string(backend);
}

}  // namespace oxbrow::sysproxy
