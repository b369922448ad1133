/*
 * Reads GNOME's proxy settings into a SystemProxySettings record and builds the gsettings commands
 * that change them. Reading goes through the runner: gsettings_print fetches one key,
 * gsettings_get strips its quotes, and inspect_gnome_proxy gathers the keys both into typed fields
 * and into the named values from which an applied record is later built. The builders run nothing;
 * they return commands in the order they are meant to run. The list parser and the item quoter
 * work in opposite directions, with the comma-separated bypass text between them.
 */
#include "sysproxy/backends/linux.hpp"

#include <array>

#include "core/host_port.hpp"
#include "core/target_addr.hpp"
#include "sysproxy/text.hpp"

namespace oxbrow::sysproxy {
namespace {

constexpr std::string_view kGsettings = "gsettings";

// Ties the gsettings schema of one scheme to the name its address gets among the record's values.
struct SchemeKeys {
  std::string_view schema;
  std::string_view value_name;
};
constexpr SchemeKeys kHttpKeys{"org.gnome.system.proxy.http", "http_proxy"};
constexpr SchemeKeys kHttpsKeys{"org.gnome.system.proxy.https", "https_proxy"};
constexpr SchemeKeys kSocksKeys{"org.gnome.system.proxy.socks", "socks_proxy"};

// Each argument is an element of its own, so a value with spaces, such as a printed array, needs
// no shell quoting.
SystemCommand set_command(std::string_view schema, std::string_view key, std::string_view value) {
  return SystemCommand{std::string(kGsettings), {"set", std::string(schema), std::string(key), std::string(value)}};
}

void add_address_commands(std::vector<SystemCommand>& out, std::string_view schema,
                          const std::optional<std::string>& address) {
  if (!address) return;
  const auto parsed = parse_host_port(*address);
  if (!parsed) return;
  out.push_back(set_command(schema, "host", parsed->first));
  out.push_back(set_command(schema, "port", std::to_string(parsed->second)));
}

std::string printed_array(std::string_view bypass) {
  std::string out = "[";
  std::size_t start = 0;
  for (;;) {
    const auto comma = bypass.find(',', start);
    if (start > 0) out += ", ";
    // For the last item comma is npos, and npos minus start still exceeds what is left, so substr
    // takes the rest of the text.
    out += quote_gsettings_item(bypass.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out + "]";
}

// Reads host and port of one scheme into its field and, when present, its value name.
core::Result<std::optional<std::string>, std::string> read_scheme(const CommandRunner& runner, const SchemeKeys& keys,
                                                                  ProxyValues& values) {
  // The two keys are read separately. An error here means gsettings could not be run; a key that
  // is merely unreadable comes back absent and is handed to join_host_port as such.
  auto host = gsettings_get(runner, keys.schema, "host");
  if (!host) return core::unexpected(std::move(host).error());
  auto port = gsettings_get(runner, keys.schema, "port");
  if (!port) return core::unexpected(std::move(port).error());
  auto address = join_host_port(*host, *port);
  if (address) values.emplace(keys.value_name, *address);
  return address;
}

}  // namespace

core::Result<std::optional<std::string>, std::string> gsettings_print(const CommandRunner& runner,
                                                                       std::string_view schema,
                                                                       std::string_view key) {
  const std::vector<std::string> args = {"get", std::string(schema), std::string(key)};
  const auto output = runner.run(kGsettings, args);
  if (!output) return core::unexpected("failed to run gsettings: " + output.error().to_string());
  // A failing exit counts as an absent value rather than an error, so one missing schema or key
  // does not end the whole inspection.
  if (!output->status.success()) return std::optional<std::string>();
  const std::string text(trim(decode_lossy(output->out)));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(text);
}

core::Result<std::optional<std::string>, std::string> gsettings_get(const CommandRunner& runner,
                                                                     std::string_view schema, std::string_view key) {
  auto printed = gsettings_print(runner, schema, key);
  if (!printed || !*printed) return printed;
  // A reference into the result: stripping the quotes below edits the value that is returned.
  std::string& text = **printed;
  if (text == "undefined") return std::optional<std::string>();
  // The size test keeps a lone quote from matching as both ends. 'manual' becomes manual, and ''
  // becomes a present but empty text, which callers can tell from an absent value. A printed list
  // starts with a bracket and passes unchanged.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return printed;
}

core::Result<SystemProxySettings, std::string> inspect_gnome_proxy(const CommandRunner& runner) {
  SystemProxySettings settings;
  settings.backend = kGnomeBackend;
  auto mode = gsettings_get(runner, kGnomeSchema, "mode");
  if (!mode) return core::unexpected(std::move(mode).error());
  // Stored even when the mode could not be read, then as empty text; AppliedSystemProxy::create
  // turns that back into no mode.
  settings.values.emplace(kModeValue, mode->value_or(""));

  auto http = read_scheme(runner, kHttpKeys, settings.values);
  if (!http) return core::unexpected(std::move(http).error());
  auto https = read_scheme(runner, kHttpsKeys, settings.values);
  if (!https) return core::unexpected(std::move(https).error());
  auto socks = read_scheme(runner, kSocksKeys, settings.values);
  if (!socks) return core::unexpected(std::move(socks).error());
  settings.http = std::move(*http);
  settings.https = std::move(*https);
  settings.socks = std::move(*socks);

  auto ignore = gsettings_get(runner, kGnomeSchema, "ignore-hosts");
  if (!ignore) return core::unexpected(std::move(ignore).error());
  // A printed [''] gives a present, empty bypass, which differs from a key that could not be read
  // and leaves the bypass absent.
  if (*ignore) {
    settings.bypass = parse_gsettings_list(**ignore);
    settings.values.emplace("no_proxy", *settings.bypass);
  }
  // Read in printed form, quotes included, so an empty URL arrives as two quote characters and is
  // still recorded; gsettings_get would reduce it to empty text.
  auto autoconfig = gsettings_print(runner, kGnomeSchema, "autoconfig-url");
  if (!autoconfig) return core::unexpected(std::move(autoconfig).error());
  if (*autoconfig) settings.values.emplace(kAutoconfigValue, **autoconfig);
  return settings;
}

std::vector<SystemCommand> gnome_apply_commands(const std::optional<std::string>& http,
                                                const std::optional<std::string>& https,
                                                const std::optional<std::string>& socks,
                                                const std::optional<std::string>& bypass) {
  std::vector<SystemCommand> out;
  // A bypass given alone does not touch the mode.
  if (http || https || socks) out.push_back(gnome_set_command("mode", "manual"));
  add_address_commands(out, kHttpKeys.schema, http);
  add_address_commands(out, kHttpsKeys.schema, https);
  add_address_commands(out, kSocksKeys.schema, socks);
  if (bypass) out.push_back(gnome_set_command("ignore-hosts", printed_array(*bypass)));
  return out;
}

std::vector<SystemCommand> gnome_disable_commands() { return {gnome_set_command("mode", "none")}; }

SystemCommand gnome_set_command(std::string_view key, std::string_view value) {
  return set_command(kGnomeSchema, key, value);
}

std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view address) {
  for (const std::string_view prefix : {"http://", "https://", "socks://", "socks5://"}) {
    if (address.starts_with(prefix)) {
      address.remove_prefix(prefix.size());
      // At most one prefix is removed; a second one would stay in the address and be judged by the
      // split.
      break;
    }
  }
  const auto split = core::split_host_port(address);
  if (split.fault != core::HostPortFault::None || !split.port) return std::nullopt;
  const auto number = core::parse_port(*split.port);
  if (!number) return std::nullopt;
  return std::pair{std::string(split.host), *number};
}

std::string parse_gsettings_list(std::string_view printed) {
  const std::string_view text = trim(printed);
  if (text.empty()) return {};
  // Text that is not a bracketed list is returned as it stands, trimmed. Past this line there are
  // at least two characters, so size() - 2 cannot wrap around.
  if (!text.starts_with('[') || text.size() == 1 || !text.ends_with(']')) return std::string(text);
  std::string joined;
  std::string item;
  bool in_quote = false;
  bool escaped = false;
  // Trims the collected item and drops it when empty, so the joined text has no leading or doubled
  // commas from blank elements.
  const auto finish_item = [&] {
    const std::string_view trimmed = trim(item);
    if (!trimmed.empty()) {
      if (!joined.empty()) joined += ',';
      joined += trimmed;
    }
    item.clear();
  };
  for (const char c : text.substr(1, text.size() - 2)) {
    // The character after a backslash is taken literally, so an escaped quote joins the item
    // instead of closing it: 'a\'b' gives a'b.
    if (escaped) {
      item += c;
      escaped = false;
    } else if (c == '\'') {
      in_quote = !in_quote;
    } else if (c == ',' && !in_quote) {
      finish_item();
    } else if (c == '\\' && in_quote) {
      escaped = true;
    } else {
      item += c;
    }
  }
  // The last item has no comma after it and would be lost without this call.
  finish_item();
  return joined;
}

// The item it's becomes 'it\'s'; without the escape the inner quote would end the element early.
std::string quote_gsettings_item(std::string_view item) {
  std::string out = "'";
  for (const char c : trim(item)) {
    // Backslashes too: gsettings reads them as escapes, and the reader above undoes both.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace oxbrow::sysproxy
