/*
 * Turns the text of one vexo URI into a VexoUri and writes such a value back with its credentials
 * masked. parse_vexo_uri picks the first hop, cuts off the fragment, the query and the scheme in
 * that order, and hands the pieces to helpers that fill one VexoUri. The scheme has to be read
 * before the endpoint, because the default port depends on it and a fixed target may already have
 * been taken from it. The first error ends the parse and the partly filled value is dropped. The
 * query and plugin splitters cannot report an error; their callers judge what they return.
 */
#include "vexo/uri.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "uri/syntax.hpp"
#include "uri/uri.hpp"
#include "vexo/chain.hpp"
#include "vexo/names.hpp"
#include "vexo/redact.hpp"

namespace oxbrow::vexo {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Names vexo accepts that have no hop protocol of their own.
constexpr std::array<std::string_view, 8> kNamesWithoutKind = {"echo",   "bind",   "https",  "redir",
                                                               "direct", "listen", "rebind", "backward"};
// The protocols that may be written as "name{target}" in the scheme; a brace after another name is
// an error.
constexpr std::array<std::string_view, 5> kFixedTargetNames = {"ws", "h2", "raw", "wss", "tunnel"};
// The error for an unknown plugin prints this list in this order.
constexpr std::array<std::string_view, 6> kPluginNames = {"plain",         "origin",        "http_simple",
                                                          "tls1.2_ticket_auth", "verify_simple", "verify_deflate"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

core::Unexpected<CompatError> invalid(std::string text) { return core::unexpected(CompatError::invalid_uri(std::move(text))); }

bool is_accepted_protocol(std::string_view name) {
  return uri::protocol_from_keyword(name).has_value() || is_listed(kNamesWithoutKind, name);
}

// A text holding "__" is a chain: only its first hop is read. Otherwise ';' ends the URI.
core::Result<std::string, CompatError> select_uri_text(std::string_view input) {
  if (input.find("__") != std::string_view::npos) {
    auto hops = split_vexo_hops(input);
    if (!hops) return core::unexpected(std::move(hops).error());
    return std::move(hops->front());
  }
  // Without a ';' find gives npos and substr keeps the whole text.
  return std::string(input.substr(0, input.find(';')));
}

// Cuts the scheme at '+' outside braces; empty tokens are kept for the caller to refuse.
core::Result<std::vector<std::string_view>, CompatError> scheme_tokens(std::string_view scheme) {
  // The tokens are views into the caller's text and must not outlive it.
  std::vector<std::string_view> tokens;
  bool in_braces = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    switch (scheme[i]) {
      case '{':
        if (in_braces) return invalid("nested fixed-target braces are not valid");
        in_braces = true;
        break;
      case '}':
        if (!in_braces) return invalid("unmatched fixed-target brace");
        in_braces = false;
        break;
      case '+':
        // A '+' inside braces belongs to the target and does not cut. "tunnel{a:1}+tls" gives
        // "tunnel{a:1}" and "tls".
        if (!in_braces) {
          tokens.push_back(scheme.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  if (in_braces) return invalid("unterminated fixed-target brace");
  // Runs even when nothing is left, so the result has at least one token. "http+" gives "http" and
  // an empty token, which read_scheme refuses.
  tokens.push_back(scheme.substr(start));
  return tokens;
}

// "name{target}": records the target and returns the name.
core::Result<std::string_view, CompatError> take_token_target(std::string_view token, VexoUri& out) {
  // The caller has already found a '{' in the token, so open is a valid position and back() has a
  // character to read. A brace at position 0 means there is no name.
  const auto open = token.find('{');
  if (open == 0 || token.back() != '}') return invalid("malformed fixed-target protocol token");
  // The 2 stands for the two braces: "tunnel{h:53}" has 12 characters and its brace at 6, so 12 -
  // 6 - 2 = 4 characters are taken from position 7.
  const std::string_view target = token.substr(open + 1, token.size() - open - 2);
  // scheme_tokens lets one brace pair follow another, so "ws{a}{b}" gets this far with the target
  // "a}{b" and is refused here.
  if (target.empty() || target.find_first_of("{}") != std::string_view::npos) {
    return invalid("fixed-target protocol token has an empty or malformed target");
  }
  const std::string_view name = token.substr(0, open);
  if (!is_listed(kFixedTargetNames, name)) return invalid(fmt::format("fixed target is not supported on '{}'", name));
  if (out.fixed_target) return invalid("URI contains more than one fixed-target protocol token");
  // Whether the target is a usable host and port is checked later, in read_endpoint_rest.
  out.fixed_target = std::string(target);
  return name;
}

void add_modifier(std::string_view modifier, VexoUri& out) {
  out.modifiers.emplace_back(modifier);
  // Repeats are counted, so "http+in+in" ends with backward_num 2.
  if (modifier == "in") {
    ++out.backward_num;
    out.inbound = true;
  } else {
    out.tls = true;
    // "ssl" and "secure" set both flags, "tls" just the first.
    if (modifier != "tls") out.ssl = true;
  }
}

core::Result<void, CompatError> read_scheme(std::string_view scheme_text, VexoUri& out) {
  auto tokens = scheme_tokens(scheme_text);
  if (!tokens) return core::unexpected(std::move(tokens).error());
  // Modifiers may stand anywhere among the protocols: "tls+http" and "http+tls" both end with the
  // scheme "http".
  for (std::string_view token : *tokens) {
    std::string_view name = token;
    if (token.find('{') != std::string_view::npos) {
      auto taken = take_token_target(token, out);
      if (!taken) return core::unexpected(std::move(taken).error());
      name = *taken;
    }
    if (name.empty()) return invalid("empty protocol or modifier in scheme");
    if (name == "in" || name == "tls" || name == "ssl" || name == "secure") {
      add_modifier(name, out);
    } else {
      out.protocols.emplace_back(name);
    }
  }
  if (out.protocols.empty()) return invalid("URI scheme has no protocol");
  out.scheme = fmt::format("{}", fmt::join(out.protocols, "+"));
  // "wss" implies TLS without being recorded as a modifier, and it leaves ssl unset.
  if (contains(out.protocols, "wss")) out.tls = true;
  // Names are checked after the whole scheme has been read, so a brace or empty-token error is
  // reported before an unknown protocol.
  for (const auto& protocol : out.protocols) {
    if (!is_accepted_protocol(protocol)) return core::unexpected(CompatError::unsupported_protocol(protocol));
  }
  return {};
}

void read_unix_rest(std::string_view rest, VexoUri& out) {
  out.unix_path = rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
}

// The authority's host part, with a fixed target in braces taken out of it.
core::Result<std::string_view, CompatError> endpoint_text(std::string_view host_part, VexoUri& out) {
  if (!host_part.empty() && host_part.front() == '{') {
    // The shortest valid form has one character between the braces, so "{" and "{}" both fail.
    if (host_part.size() < 3 || host_part.back() != '}') return invalid("fixed target braces are malformed or empty");
    if (out.fixed_target) return invalid("fixed target is specified both in the protocol and endpoint");
    const std::string_view target = host_part.substr(1, host_part.size() - 2);
    out.fixed_target = std::string(target);
    return target;
  }
  if (host_part.find_first_of("{}") != std::string_view::npos) return invalid("fixed target braces are malformed");
  return host_part;
}

core::Result<void, CompatError> check_fixed_target(std::string_view target) {
  auto endpoint = parse_uri_endpoint(target);
  if (!endpoint) return core::unexpected(std::move(endpoint).error());
  // has_port is tested and not the port number, because a missing port is also given as 0.
  if (endpoint->host.empty() || !endpoint->has_port) return invalid("fixed target must contain a non-empty host and port");
  return {};
}

core::Result<void, CompatError> read_plugins(std::optional<std::string_view> path, VexoUri& out) {
  auto [local_bind, plugins] = parse_plugin_path(path);
  for (const auto& plugin : plugins) {
    // All names are checked before out is changed; one unknown plugin refuses the URI.
    if (!is_listed(kPluginNames, plugin.name)) {
      return invalid(fmt::format("unknown vexo plugin '{}'; existing plugins: {}", plugin.name, fmt::join(kPluginNames, ", ")));
    }
  }
  out.local_bind = std::move(local_bind);
  out.plugins = std::move(plugins);
  return {};
}

void set_credentials(std::string_view userinfo, VexoUri& out) {
  // User name and password are set together, which lets redacted_display test the user name alone.
  const auto parts = uri::split_credentials(userinfo);
  out.username = parts.user;
  out.password = core::SecretString(parts.password);
}

core::Result<void, CompatError> read_endpoint_rest(std::string_view rest, const std::optional<std::string_view>& fragment,
                                                   VexoUri& out) {
  // The separator is dropped, so for "h:1/@b" the path is "@b". parse_plugin_path has a case for a
  // leading '@' for this reason.
  const auto [authority, path] = uri::split_once_outside_brackets(rest, '/');
  std::optional<std::string_view> userinfo;
  std::string_view host_part = authority;
  // Cutting at the last '@' keeps one inside the password: "u:p@x@h:1" gives the userinfo "u:p@x"
  // and the host part "h:1".
  if (const auto at = uri::last_at_outside_closed_brackets(authority)) {
    userinfo = authority.substr(0, *at);
    host_part = authority.substr(*at + 1);
  }
  auto endpoint_source = endpoint_text(host_part, out);
  if (!endpoint_source) return core::unexpected(std::move(endpoint_source).error());
  // By now the target may have come from the scheme or from the endpoint, so one check covers
  // both.
  if (out.fixed_target) {
    if (auto checked = check_fixed_target(*out.fixed_target); !checked) return checked;
  }
  auto endpoint = parse_uri_endpoint(*endpoint_source);
  if (!endpoint) return core::unexpected(std::move(endpoint).error());
  out.host = std::move(endpoint->host);
  if (endpoint->has_port) {
    out.port = endpoint->port;
  } else if (!out.host.empty()) {
    out.port = default_port_for_scheme(out.scheme).value_or(0);
  }
  if (auto plugins = read_plugins(path, out); !plugins) return plugins;
  if (userinfo) {
    set_credentials(*userinfo, out);
  } else if (fragment && !fragment->empty()) {
    set_credentials(*fragment, out);
  }
  return {};
}

}  // namespace

core::Result<VexoUri, CompatError> parse_vexo_uri(std::string_view input) {
  auto selected = select_uri_text(input);
  if (!selected) return core::unexpected(std::move(selected).error());
  // The views below point into the string held by selected, so it must live until the end; what
  // goes into out is copied.
  const std::string_view text = *selected;
  // The fragment is cut first, so a '?' inside it does not start a query.
  const auto [before_fragment, fragment] = uri::split_once_outside_brackets(text, '#');
  const auto [before_query, query] = uri::split_once_outside_brackets(before_fragment, '?');
  // Searched after the query is cut off, so a "://" inside a rule is not taken for the separator.
  const auto sep = before_query.find(kSchemeSeparator);
  if (sep == std::string_view::npos) return invalid("missing scheme in URI: " + redact_vexo_text(input));
  const std::string_view rest = before_query.substr(sep + kSchemeSeparator.size());

  VexoUri out;
  // Holds the credentials as typed, so it is not fit for messages.
  out.raw = std::string(input);
  if (auto scheme = read_scheme(before_query.substr(0, sep), out); !scheme) return core::unexpected(std::move(scheme).error());
  if (out.scheme == "unix") {
    if (rest.empty()) return invalid("unix:// URI requires a path (e.g. unix:///tmp/socket)");
    // Credentials, bind and plugins are not read for a socket path. A '#' or '?' has already ended
    // the path by now.
    read_unix_rest(rest, out);
  } else if (auto endpoint = read_endpoint_rest(rest, fragment, out); !endpoint) {
    return core::unexpected(std::move(endpoint).error());
  }
  if (query) {
    auto parsed = parse_uri_query(*query);
    out.rule = std::move(parsed.rule);
    out.rules_file = std::move(parsed.rules_file);
    out.query = std::move(parsed.query);
  }
  if (fragment) out.fragment = std::string(*fragment);
  return out;
}

UriQuery parse_uri_query(std::string_view query) {
  UriQuery out;
  std::string_view items = query;
  // The exit is tested after the item is handled, so the last item, which has no '&' behind it, is
  // still read.
  for (;;) {
    const auto amp = items.find('&');
    const std::string_view item = items.substr(0, amp);
    // An item without '=' or with nothing after it is skipped. The first '=' splits, so "rule=a=b"
    // has the value "a=b". Values are kept as written, with no percent-decoding.
    if (const auto eq = item.find('='); eq != std::string_view::npos && eq + 1 < item.size()) {
      const std::string_view key = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      if (key == "rule") out.rule = std::string(value);
      if (key == "rules_file") out.rules_file = std::string(value);
    }
    if (amp == std::string_view::npos) break;
    items.remove_prefix(amp + 1);
  }
  // "rule=" alone gives no rule, so the text "rule=" is itself kept as the query.
  if (!out.rule && !out.rules_file && !query.empty()) out.query = std::string(query);
  return out;
}

PluginPath parse_plugin_path(std::optional<std::string_view> path) {
  PluginPath out;
  if (!path) return out;
  std::string_view plugin_text;
  std::optional<std::string_view> bind_text;
  if (!path->empty() && path->front() == '@') {
    bind_text = path->substr(1);
  } else if (const auto marker = path->find("/@"); marker != std::string_view::npos) {
    bind_text = path->substr(marker + 2);
  }
  if (bind_text) {
    const auto comma = bind_text->find(',');
    // A lone "@" gives an empty bind, which differs from having none.
    out.local_bind = std::string(bind_text->substr(0, comma));
    if (comma != std::string_view::npos) plugin_text = bind_text->substr(comma + 1);
  } else {
    // For a path of slashes alone the search gives npos; min turns it into the size, so substr
    // returns an empty text instead of throwing.
    plugin_text = path->substr(std::min(path->find_first_not_of('/'), path->size()));
  }
  while (!plugin_text.empty()) {
    const auto comma = plugin_text.find(',');
    const std::string_view item = plugin_text.substr(0, comma);
    // Empty items, as in "a,,b", are passed over.
    if (!item.empty()) {
      const auto eq = item.find('=');
      out.plugins.push_back(VexoPlugin{std::string(item.substr(0, eq)),
                                       eq == std::string_view::npos ? std::nullopt
                                                                    : std::optional<std::string>(item.substr(eq + 1))});
    }
    if (comma == std::string_view::npos) break;
    plugin_text.remove_prefix(comma + 1);
  }
  return out;
}

core::Result<UriEndpoint, CompatError> parse_uri_endpoint(std::string_view text) {
  auto endpoint = uri::parse_endpoint(text);
  if (!endpoint) return invalid(std::move(endpoint).error().message);
  return UriEndpoint{std::move(endpoint->host), endpoint->port.value_or(0), endpoint->port.has_value()};
}

std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) noexcept {
  if (scheme == "ssh") return 22;
  if (scheme == "unix" || scheme == "direct") return std::nullopt;
  return 8080;
}

std::string VexoUri::redacted_display() const {
  if (scheme == "unix") {
    if (!unix_path) return "unix://****";
    return "unix://" + unix_path->substr(0, unix_path->rfind('/') + 1) + "****";
  }
  // A value filled in by hand may have a scheme but no protocol list.
  std::vector<std::string> parts = protocols.empty() ? std::vector<std::string>{scheme} : protocols;
  if (tls && !contains(parts, "tls") && !contains(parts, "wss")) parts.emplace_back("tls");
  if (ssl && !contains(parts, "ssl")) parts.emplace_back("ssl");
  // At least one "in" is shown for an inbound URI, even when its count is 0.
  if (inbound) parts.insert(parts.end(), std::max<uint32_t>(backward_num, 1), "in");

  std::string out = fmt::format("{}://", fmt::join(parts, "+"));
  if (username) out += "****:****@";
  if (fixed_target) {
    out += "{" + *fixed_target + "}";
  } else {
    out += fmt::format("{}:{}", uri::bracket_ipv6_host(host), port);
  }
  if (rule) out += "?rule=" + *rule;
  if (rules_file) out += "?rules_file=" + *rules_file;
  if (query) out += "?" + *query;
  // The bind and plugins come after the query, so the result is for reading and cannot in general
  // be parsed back: "/@" would then be part of the query.
  if (local_bind) out += "/@" + *local_bind;
  if (!plugins.empty()) {
    out += ",";
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      if (i > 0) out += ",";
      out += plugins[i].name;
    }
  }
  return out;
}

}  // namespace oxbrow::vexo
