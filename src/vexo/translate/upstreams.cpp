// Each -r chain becomes a native upstream with its route entry, a reverse-tunnel client for
// vexo's backward role, or nothing and notes; each -ur chain a UDP upstream. The last -ul
// value gives the UDP settings of the first listener.

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "uri/syntax.hpp"
#include "vexo/names.hpp"
#include "vexo/native_chain.hpp"
#include "vexo/redact.hpp"
#include "vexo/regex_compat.hpp"
#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo::translate {
namespace {

// Compared with the whole scheme of a hop, which is its protocol tokens joined by '+' in the order
// written. That is why "quic+http" and "http+quic" each need an entry. Modifiers are not part of
// the scheme, so "http+tls" is looked up as "http".
constexpr std::array<std::string_view, 21> kUpstreamSchemes = {
    "http", "https", "httponly", "socks4", "socks4a", "socks5",    "ss",        "shadowsocks", "ssr", "trojan", "h2",
    "h3",   "quic",  "quic+http", "http+quic", "ws",   "wss", "raw", "tunnel",      "unix",      "direct"};

std::optional<NativeHealth> health(const BuildState& s) {
  if (!s.health_interval) return std::nullopt;
  return NativeHealth{*s.health_interval};
}

// The host and port of a "host:port" or "[v6]:port" bind text.
std::pair<std::string, uint16_t> split_bind(std::string_view bind) {
  // The last colon is the one before the port, so "[::1]:1080" splits into "[::1]" and 1080. An
  // IPv6 address must therefore have its brackets here. Without a colon the whole text becomes the
  // host.
  const auto colon = bind.rfind(':');
  std::string_view host = bind.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  // from_chars leaves port untouched when it finds no digits or a value above 65535, so 0 stands
  // for a missing, unreadable or literally zero port.
  if (colon != std::string_view::npos) std::from_chars(bind.data() + colon + 1, bind.data() + bind.size(), port);
  return {std::string(host), port};
}

// The streams of a backward channel are served by the first local listener, as vexo serves them
// with its own -l: at the address its bind fixes, a wildcard by its loopback. A port 0 or a
// socket path is known only once the listener is bound, so then the client names the listener
// and the service resolves it at start. Without a listener nothing could serve them.
PhaseResult set_default_target(const BuildState& s, const VexoChain& chain, NativeReverseClient& client) {
  // Reads the listeners already in the document, so they must be translated before the upstreams.
  // The error ends the whole translation, unlike a note, which lets the next chain go on.
  if (s.out.document.listeners.empty()) {
    return core::unexpected(CompatError::invalid_args(
        fmt::format("backward upstream '{}' needs a local listener to serve its channels; add one with -l",
                    chain.hops.front().redacted_display())));
  }
  const NativeListener& local = s.out.document.listeners.front();
  auto [host, port] = split_bind(loopback_for_wildcard(local.bind));
  if (local.unix || port == 0) {
    client.default_target_listener = local.name;
  } else {
    client.default_target_host = std::move(host);
    client.default_target_port = port;
  }
  return {};
}

PhaseResult add_reverse_client(BuildState& s, const VexoChain& chain, std::size_t k) {
  const auto& hops = chain.hops;
  // Credentials come from the last hop that is not "direct": for hops A, B, direct they are those
  // of B. The first hop stands in when every hop is direct, so the pointer is never null.
  const VexoUri* credential_hop = &hops.front();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (it->scheme != "direct") {
      credential_hop = &*it;
      break;
    }
  }
  // The ssl flag is set by "ssl" and "secure" but not by a plain "tls". The note does not stop the
  // client from being built below.
  if (std::ranges::any_of(hops, [](const VexoUri& h) { return h.ssl; })) {
    s.out.notes.push_unsupported("backward-tls", fmt::format("Backward upstream '{}': TLS on backward connections is "
                                                             "not supported",
                                                             hops.front().redacted_display()));
  }
  NativeReverseClient client;
  client.id = fmt::format("vexo-reverse-client-{}", k);
  // Hosts are stored without IPv6 brackets, so they are put back before the port is appended;
  // otherwise the port would run into the address.
  client.server_addr = fmt::format("{}:{}", uri::bracket_ipv6_host(hops.front().host), hops.front().port);
  client.server_uri = native_chain_text(hops);
  client.auth_username = credential_hop->username;
  client.auth_password = credential_hop->password;
  // Each "in" of each hop counts as one connection. "http+in+in" as the sole backward hop gives 2,
  // which is written out; a sum of 1 leaves the field unset.
  uint32_t backward = 0;
  for (const auto& hop : hops) backward += hop.backward_num;
  if (backward >= 2) client.parallel_connections = backward;
  // Returns before the client is pushed, so a failure leaves no half-filled client in the
  // document.
  if (auto target = set_default_target(s, chain, client); !target) return target;
  client.vexo_compat = true;
  // The warning names the client by its id and must be written before the push, which moves the id
  // away.
  if (client.auth_password) {
    s.out.notes.push_warning("credential-in-toml",
                             fmt::format("Reverse client '{}' has plaintext credentials in generated TOML", client.id));
  }
  s.out.document.reverse_clients.push_back(std::move(client));
  return {};
}

// Notes every problem of every hop; true when there was none.
bool check_hops(BuildState& s, const VexoChain& chain) {
  bool accepted = true;
  // Clears the result but does not leave the loop, so one run reports the problems of all hops and
  // not just the first.
  const auto refuse = [&](std::string_view feature, std::string message) {
    s.out.notes.push_unsupported(feature, std::move(message));
    accepted = false;
  };
  for (const auto& hop : chain.hops) {
    // Notes can reach the user, so they quote the display form, which hides the credentials.
    const std::string r = hop.redacted_display();
    if (hop.local_bind) {
      if (hop.scheme == "unix") {
        refuse("local-bind", fmt::format("local bind '{}' cannot be applied to Unix upstream '{}'", *hop.local_bind, r));
      } else if (!core::parse_ip(*hop.local_bind)) {
        refuse("local-bind", fmt::format("local bind '{}' must be an IP address for upstream '{}'", *hop.local_bind, r));
      }
    }
    if (auto message = check_ssr_plugins(hop.plugins)) refuse("plugin", std::move(*message));
    // The bind and plugin checks above have already run, so a hop with a listed scheme can still
    // be refused. Names that the URI parser accepts but this list lacks, such as "echo" or "bind",
    // end in the last branch below.
    if (is_listed(kUpstreamSchemes, hop.scheme)) continue;
    if (hop.scheme == "ssh") {
      refuse("ssh-upstream", fmt::format("SSH upstream '{}': SSH transport is not supported", r));
    } else if (hop.scheme == "redir") {
      refuse("redir-upstream",
             fmt::format("Redir upstream '{}': transparent proxy redirect is not supported as upstream", r));
    } else {
      refuse("scheme", fmt::format("unknown scheme '{}' in upstream URI", hop.scheme));
    }
  }
  return accepted;
}

// The note for the first hop that cannot carry UDP; none when every hop can.
std::optional<std::pair<std::string_view, std::string>> refused_udp_hop(const VexoChain& chain) {
  // Stops at the first hop it refuses, where check_hops goes through them all, so a UDP chain gets
  // at most one note. Tests compare the whole joined scheme. The feature names returned are string
  // literals, so the string_view in the pair stays valid after the return.
  for (const auto& hop : chain.hops) {
    const std::string& scheme = hop.scheme;
    const std::string r = hop.redacted_display();
    if (scheme == "socks5" || scheme == "ss" || scheme == "shadowsocks") continue;
    if (scheme == "http" || scheme == "https") {
      return std::pair{"udp-http-transport",
                       fmt::format("HTTP/HTTPS UDP upstream '{}': HTTP CONNECT does not support UDP relay; use "
                                   "direct://, socks5://, or ss:// for UDP upstreams",
                                   r)};
    }
    if (scheme == "socks4" || scheme == "socks4a") {
      return std::pair{"udp-socks4-transport",
                       fmt::format("SOCKS4 UDP upstream '{}': SOCKS4 does not support UDP relay; use socks5:// for UDP "
                                   "upstreams",
                                   r)};
    }
    if (scheme == "trojan") {
      return std::pair{"udp-trojan-transport",
                       fmt::format("Trojan UDP upstream '{}': Trojan does not support UDP relay; use direct://, "
                                   "socks5://, or ss://",
                                   r)};
    }
    if (scheme == "ssr") {
      return std::pair{"ssr-udp",
                       fmt::format("ShadowsocksR (SSR) UDP upstream '{}': only bounded SSR TCP framing/plugins are "
                                   "supported; SSR UDP is not implemented",
                                   r)};
    }
    static constexpr std::array<std::string_view, 7> kTcpOnly = {"h2", "h3", "ws", "wss", "raw", "quic", "tunnel"};
    if (is_listed(kTcpOnly, scheme)) {
      return std::pair{"unsupported-role",
                       fmt::format("{} UDP upstream '{}' is recognized but only supports TCP", scheme, r)};
    }
    return std::pair{"scheme", fmt::format("unknown scheme '{}' in UDP upstream URI", scheme)};
  }
  return std::nullopt;
}

}  // namespace

std::string loopback_for_wildcard(const std::string& bind) {
  auto [host, port] = split_bind(bind);
  if (host == "0.0.0.0") return fmt::format("127.0.0.1:{}", port);
  if (host == "::") return fmt::format("[::1]:{}", port);
  return bind;
}

core::Result<RouteEntry, CompatError> route_entry(BuildState& s, std::string upstream_id, const VexoUri& first_hop,
                                                  uint64_t index) {
  // Without a rule, a query or a rules file the entry keeps an empty pattern and source.
  RouteEntry entry{std::move(upstream_id), std::nullopt, {}, index};
  // A rule wins over a bare query, and either wins over a rules file. Both arms are members of
  // first_hop, so the reference binds without a copy.
  if (const auto& rule = first_hop.rule ? first_hop.rule : first_hop.query) {
    std::string_view t = *rule;
    // One enclosing pair of braces is dropped, so "{a|b}" is read as "a|b". The size test keeps a
    // lone brace from counting as both ends.
    if (t.size() > 1 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    // The group makes '^' hold for every alternative: "a|b" becomes "^(?:a|b)", whereas "^a|b"
    // would anchor only the a.
    entry.pattern = fmt::format("^(?:{})", t);
    entry.source = fmt::format("inline:{}", index);
  } else if (first_hop.rules_file) {
    auto patterns = translate_rule_file(*first_hop.rules_file, s.out.notes);
    // A rule file that cannot be translated ends the translation instead of leaving a route with
    // no pattern.
    if (!patterns) return core::unexpected(std::move(patterns).error());
    entry.pattern = patterns_to_regex(*patterns);
    entry.source = "file:" + *first_hop.rules_file;
  }
  return entry;
}

PhaseResult translate_upstreams(BuildState& s, const std::vector<VexoChain>& chains) {
  // The ids use the position of the chain, counting those that give no upstream. With a backward
  // chain in the middle of three, the ids are vexo-upstream-0, vexo-reverse-client-1 and
  // vexo-upstream-2.
  for (std::size_t k = 0; k < chains.size(); ++k) {
    const auto& chain = chains[k];
    if (chain.hops.empty()) return core::unexpected(CompatError::invalid_args("remote URI contains no proxy hop"));
    // One inbound hop anywhere makes the whole chain a reverse client. The test comes before
    // check_hops, so the upstream rules are not applied to backward chains.
    if (std::ranges::any_of(chain.hops, [](const VexoUri& h) { return h.inbound; })) {
      if (auto added = add_reverse_client(s, chain, k); !added) return added;
      continue;
    }
    // The reasons are already in the notes; the chain is dropped and the next one is tried.
    if (!check_hops(s, chain)) continue;
    NativeUpstream upstream{fmt::format("vexo-upstream-{}", k), native_chain_text(chain.hops), health(s)};
    // Takes its own copy of the id before the upstream is moved. Both pushes wait for this to
    // succeed, so no upstream is added without its route entry.
    auto entry = route_entry(s, upstream.id, chain.hops.front(), k);
    if (!entry) return core::unexpected(std::move(entry).error());
    s.out.document.upstreams.push_back(std::move(upstream));
    s.tcp_routes.push_back(std::move(*entry));
  }
  return {};
}

PhaseResult translate_udp_listener(BuildState& s) {
  if (!s.last_udp_listener) return {};
  const std::string& v = *s.last_udp_listener;
  std::optional<VexoUri> uri;
  // A value without "://" is a plain bind address: uri stays empty and the mode stays
  // "standalone_vexo_udp".
  if (v.find("://") != std::string::npos) {
    auto parsed = parse_vexo_uri(v);
    if (!parsed) return core::unexpected(std::move(parsed).error());
    uri = std::move(*parsed);
  }
  NativeListenerUdp udp{"standalone_vexo_udp", listen_bind_text(v), std::nullopt};
  // This relies on the listeners having been translated already; run earlier, it would find none
  // and add the default one beside them.
  if (s.out.document.listeners.empty()) {
    NativeListener l;
    l.name = "vexo-local-0";
    l.bind = "0.0.0.0:1080";
    l.protocols = {"socks5"};
    if (s.reuse) l.reuse_port = true;
    l.udp = std::move(udp);
    s.out.document.listeners.push_back(std::move(l));
    s.out.notes.push_warning("ul-no-listener",
                             "-ul specified without a compatible -l listener; added default SOCKS5 listener on :1080");
    return {};
  }
  if (uri && (uri->scheme == "raw" || uri->scheme == "tunnel")) {
    if (!uri->fixed_target) {
      return core::unexpected(CompatError::invalid_uri("UDP fixed-target listener requires a brace target"));
    }
    udp.mode = "fixed_target";
    udp.fixed_target = uri->fixed_target;
  } else if (uri && uri->scheme == "echo") {
    udp.mode = "echo";
  }
  // Replaces any UDP settings the first listener already had.
  s.out.document.listeners.front().udp = std::move(udp);
  return {};
}

PhaseResult translate_udp_upstreams(BuildState& s) {
  const auto& values = s.args.udp_remotes;
  for (std::size_t j = 0; j < values.size(); ++j) {
    const auto& v = values[j];
    auto chain = parse_vexo_chain(v);
    if (!chain) {
      // The raw value may hold credentials, so the error quotes its redacted form.
      return core::unexpected(CompatError::invalid_args(
          fmt::format("invalid UDP remote URI '{}': {}", redact_vexo_text(v), chain.error().to_string())));
    }
    if (chain->hops.empty()) {
      return core::unexpected(
          CompatError::invalid_args(fmt::format("invalid UDP remote URI '{}': no proxy hop", redact_vexo_text(v))));
    }
    if (auto refused = refused_udp_hop(*chain)) {
      s.out.notes.push_unsupported(refused->first, std::move(refused->second));
      // The index still advances, so later UDP upstreams keep the number of their own argument.
      continue;
    }
    NativeUpstream upstream{fmt::format("vexo-udp-upstream-{}", j), native_chain_text(chain->hops), health(s)};
    auto entry = route_entry(s, upstream.id, chain->hops.front(), j);
    if (!entry) return core::unexpected(std::move(entry).error());
    s.out.document.upstreams.push_back(std::move(upstream));
    // UDP routes have their own list, and their index counts from 0 apart from the TCP routes.
    s.udp_routes.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace oxbrow::vexo::translate
