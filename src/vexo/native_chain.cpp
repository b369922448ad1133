/*
 * Converts parsed vexo hops to native ones by writing them out as text and parsing that text again
 * with the native chain parser. native_chain_from_vexo runs its refusals first, then joins the
 * output of native_hop_uri for each hop and hands it to uri::parse_chain. The text builders do no
 * checking themselves: called directly, they also produce text for hops that the chain conversion
 * would refuse. The bind helpers at the end are independent of that path.
 */
#include "vexo/native_chain.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/ip.hpp"
#include "uri/syntax.hpp"
#include "uri/uri.hpp"

namespace oxbrow::vexo {
namespace {

constexpr std::string_view kWildcard = "0.0.0.0";

// The first three schemes imply TLS and ignore the hop's tls flag. The others get "+tls" from the
// flag, so "socks4a" with tls set becomes "socks4+tls".
std::string native_scheme(const VexoUri& hop) {
  if (hop.scheme == "https") return "http+tls";
  if (hop.scheme == "h2") return "h2+tls";
  if (hop.scheme == "wss") return "ws+tls";
  const std::string base = hop.scheme == "socks4a" ? "socks4" : hop.scheme;
  return hop.tls ? base + "+tls" : base;
}

// Both parts must be present, otherwise nothing is written. An empty user name yields the password
// alone, "secret@". Encoding keeps separators inside a value from splitting the URI: user "a" with
// password "p@1" gives "a:p%401@".
std::string credentials(const VexoUri& hop) {
  if (!hop.username || !hop.password) return {};
  const std::string password = percent_encode_userinfo(hop.password->expose());
  if (hop.username->empty()) return password + "@";
  return percent_encode_userinfo(*hop.username) + ":" + password + "@";
}

// The query keeps the rule only: QUIC hops used to be marked insecure here, but the native
// side verifies every certificate.
std::string query(const VexoUri& hop) { return hop.rule ? "?rule=" + *hop.rule : std::string(); }

// A fragment that spelled the credentials ("#user:pass") is a secret; the native URI already
// carries the credentials in its user information.
bool fragment_is_credentials(const VexoUri& hop) {
  // Without both credentials on the hop there is nothing to compare, so the fragment counts as
  // ordinary text and is kept.
  if (!hop.fragment || !hop.username || !hop.password) return false;
  const auto split = uri::split_credentials(*hop.fragment);
  return split.user == *hop.username && split.password == hop.password->expose();
}

std::string fragment(const VexoUri& hop) {
  if (!hop.fragment || hop.scheme == "ssh" || fragment_is_credentials(hop)) return {};
  return "#" + *hop.fragment;
}

bool is_address_literal(std::string_view text) { return core::parse_ip(text).has_value(); }

bool is_unsupported_role(std::string_view scheme) { return scheme == "direct" || scheme == "redir" || scheme == "ssh"; }

core::Unexpected<CompatError> refuse(std::string message, std::string feature) {
  return core::unexpected(CompatError::unsupported_feature(std::move(message), std::move(feature)));
}

// Checks what the native text could not express. The order decides which problem is reported when
// a hop has several: local bind, then plugin options, then scheme.
core::Result<void, CompatError> check_hop(const VexoUri& hop) {
  if (hop.local_bind && !is_address_literal(*hop.local_bind)) {
    return refuse(fmt::format("local bind '{}' must be an IP address for upstream '{}'", *hop.local_bind,
                              hop.redacted_display()),
                  "local-bind");
  }
  if (auto message = check_ssr_plugins(hop.plugins)) return refuse(std::move(*message), "plugin");
  // Accepted by their whole scheme name, ahead of the test below, which demands a single protocol
  // and a known keyword.
  if (hop.scheme == "unix" || hop.scheme == "quic+http" || hop.scheme == "http+quic") return {};
  if (hop.protocols.size() == 1 &&
      (uri::protocol_from_keyword(hop.protocols.front()).has_value() || hop.protocols.front() == "https")) {
    return {};
  }
  return refuse(fmt::format("unknown scheme '{}' in upstream URI", hop.scheme), "scheme");
}

}  // namespace

std::string native_hop_uri(const VexoUri& hop) {
  if (hop.scheme == "unix") return "unix://" + hop.unix_path.value_or("");
  std::string out = native_scheme(hop) + "://" + credentials(hop);
  // A fixed target takes the place of host and port. IPv6 hosts need brackets so that their colons
  // stay distinct from the one before the port.
  out += hop.fixed_target ? *hop.fixed_target : fmt::format("{}:{}", uri::bracket_ipv6_host(hop.host), hop.port);
  if (!hop.plugins.empty()) {
    out += "/";
    // Plugins "a" and "b" become "/,a,b". Only names are written; check_hop has already refused
    // options on the chain path.
    for (const auto& p : hop.plugins) out += "," + p.name;
  }
  out += query(hop);
  if (hop.local_bind) out += "@" + *hop.local_bind;
  return out + fragment(hop);
}

std::string native_chain_text(const std::vector<VexoUri>& hops) {
  std::string out;
  for (const auto& hop : hops) {
    // A hop's text contains at least "://", so an empty string reliably means that no hop has been
    // written yet.
    if (!out.empty()) out += "__";
    out += native_hop_uri(hop);
  }
  return out;
}

// Backward roles are refused before unsupported ones, and both before the per-hop checks, so the
// feature tag reported for a chain with several problems follows that order.
core::Result<core::ProxyChain, CompatError> native_chain_from_vexo(const VexoChain& chain) {
  for (const auto& hop : chain.hops) {
    if (hop.inbound) {
      return refuse(fmt::format("vexo chain '{}' uses a backward (+in) role which cannot execute outbound",
                                chain.redacted_display()),
                    "backward-upstream");
    }
  }
  // Gathers the roles of the whole chain so that one message names them all, in hop order and with
  // repeats.
  std::string roles;
  for (const auto& hop : chain.hops) {
    if (!is_unsupported_role(hop.scheme)) continue;
    if (!roles.empty()) roles += ", ";
    roles += hop.scheme;
  }
  if (!roles.empty()) {
    return refuse(fmt::format("vexo chain '{}' contains unsupported hop role(s): {}", chain.redacted_display(), roles),
                  "chain-unsupported-hop");
  }
  for (const auto& hop : chain.hops) {
    if (auto checked = check_hop(hop); !checked) return core::unexpected(std::move(checked).error());
  }
  auto parsed = uri::parse_chain(native_chain_text(chain.hops));
  if (!parsed) {
    return core::unexpected(CompatError::config_validation(
        fmt::format("native chain parse failed for '{}': {}", chain.redacted_display(), parsed.error().to_string())));
  }
  return std::move(*parsed);
}

std::optional<std::string> check_ssr_plugins(const std::vector<VexoPlugin>& plugins) {
  for (const auto& p : plugins) {
    if (p.args) {
      return fmt::format("vexo plugin '{}' options are not supported by the bounded compatibility implementation",
                         p.name);
    }
  }
  return std::nullopt;
}

std::string percent_encode_userinfo(std::string_view text) { return core::percent_encode(text); }

std::string endpoint_bind_text(const VexoUri& uri) {
  if (uri.host.empty()) return fmt::format("{}:{}", kWildcard, uri.port);
  return fmt::format("{}:{}", uri::bracket_ipv6_host(uri.host), uri.port);
}

std::string listen_bind_text(std::string_view value) {
  // Tested first because a URI also contains a colon and would otherwise be returned unchanged as
  // "host:port" further down.
  if (value.find("://") != std::string_view::npos) {
    auto parsed = parse_vexo_uri(value);
    if (!parsed) return std::string(kWildcard) + ":0";
    return endpoint_bind_text(*parsed);
  }
  // Port 0 asks the system to pick a free port at bind time.
  if (value.empty() || value == ":") return std::string(kWildcard) + ":0";
  if (value.front() == ':') return std::string(kWildcard) + std::string(value);
  if (value.find(':') != std::string_view::npos) return std::string(value);
  return std::string(kWildcard) + ":" + std::string(value);
}

}  // namespace oxbrow::vexo
