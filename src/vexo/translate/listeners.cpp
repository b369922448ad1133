// Each -l URI becomes a native listener, a reverse-tunnel server for vexo's backward mode,
// or nothing and notes that say why.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "vexo/names.hpp"
#include "vexo/native_chain.hpp"
#include "vexo/translate/phases.hpp"

namespace oxbrow::vexo::translate {
namespace {

// Compared with the URI's scheme, not its protocol tokens, to choose between a reverse server and
// a listener.
constexpr std::array<std::string_view, 4> kReverseServerSchemes = {"listen", "rebind", "backward", "bind"};
// Accepted without conditions; check_tokens judges the other tokens one by one.
constexpr std::array<std::string_view, 9> kPlainListenerTokens = {"http", "https", "socks4", "socks4a", "socks5",
                                                                  "h2",   "h3",    "quic",   "echo"};

std::string plaintext_credentials(std::string_view what, std::string_view id) {
  return fmt::format("{} '{}' has plaintext credentials in generated TOML", what, id);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// Two listeners cannot share an address, and the vexo backward protocol needs both: backward
// clients keep dialling the address of the URI, so external clients move to the next port.
std::string external_bind_beside(const VexoUri& uri) {
  // Port 0 has no neighbour to move to, so both binds get the same text.
  if (uri.port == 0) return endpoint_bind_text(uri);
  VexoUri moved = uri;
  // Port 8080 moves to 8081. Port 65535 has no successor and steps back to 65534.
  moved.port = uri.port == 65535 ? uri.port - 1 : uri.port + 1;
  return endpoint_bind_text(moved);
}

void add_reverse_server(BuildState& s, const VexoUri& uri, std::size_t i) {
  NativeReverseServer server;
  server.id = fmt::format("vexo-reverse-server-{}", i);
  server.control_bind = endpoint_bind_text(uri);
  server.external_bind = external_bind_beside(uri);
  server.auth_username = uri.username;
  server.auth_password = uri.password;
  server.vexo_compat = true;
  // With port 0 the two texts are equal, so there is no split to report.
  if (server.external_bind != server.control_bind) {
    s.out.notes.push_warning(
        "reverse-proxy-warning",
        fmt::format("Reverse server '{}' cannot serve backward channels and external clients on one address: backward "
                    "clients connect to {}, external clients to {}",
                    server.id, server.control_bind, server.external_bind));
  }
  // A password written alone, with an empty user name, is written out all the same.
  if (server.auth_password) {
    s.out.notes.push_warning("credential-in-toml", plaintext_credentials("Reverse server", server.id));
  }
  s.out.document.reverse_servers.push_back(std::move(server));
}

// Writes debug lines only; no note is made and the verdict of check_tokens does not change. The
// caller passes the redacted display of the URI, so keep it that way when adding a branch.
void log_accepted(std::string_view token, const std::string& r) {
  if (token == "ss" || token == "shadowsocks") {
    OXBROW_DEBUG(kLogTarget, fmt::format("shadowsocks listener '{}' accepted (explicit protocol mode)", r));
  } else if (token == "unix") {
    OXBROW_DEBUG(kLogTarget, fmt::format("unix socket listener '{}' accepted (unix socket mode)", r));
  } else if (token == "redir") {
    OXBROW_DEBUG(kLogTarget, fmt::format("redir listener '{}' accepted (transparent proxy mode)", r));
  } else if (token == "trojan") {
    OXBROW_DEBUG(kLogTarget, fmt::format("Trojan listener '{}' accepted (TLS required)", r));
  }
}

// Notes every token the engine cannot listen with; true when all were accepted.
bool check_tokens(BuildState& s, const VexoUri& uri, const std::string& r) {
  bool accepted = true;
  // Ties the note to the verdict, so a token cannot be refused without a reason being recorded.
  // The loop carries on after a refusal: a URI with both ssh and direct tokens gets two notes in
  // one pass.
  const auto refuse = [&](std::string_view feature, std::string message) {
    s.out.notes.push_unsupported(feature, std::move(message));
    accepted = false;
  };
  for (const auto& token : uri.protocols) {
    // raw and tunnel pass only with a fixed target; without one they drop through to the last
    // branch and are refused there.
    const bool fixed_raw = (token == "raw" || token == "tunnel") && uri.fixed_target;
    if (is_listed(kPlainListenerTokens, token) || fixed_raw) continue;
    if (token == "ws" || token == "wss") {
      if (!uri.fixed_target) {
        refuse("listener-fixed-target",
               fmt::format("{} listener '{}' requires a fixed target such as ws{{target}}://:port", token, r));
      }
    } else if (token == "ss" || token == "shadowsocks" || token == "unix" || token == "redir" || token == "trojan") {
      log_accepted(token, r);
    } else if (token == "ssr") {
      // A returned message means refusal; an empty optional lets the token pass.
      if (auto message = check_ssr_plugins(uri.plugins)) refuse("plugin", std::move(*message));
    } else if (token == "httponly") {
      refuse("unsupported-role",
             fmt::format("httponly listener '{}' is unsupported: httponly is an upstream request adapter only", r));
    } else if (token == "ssh") {
      refuse("ssh-listener", fmt::format("SSH listener '{}': SSH transport is not supported", r));
    } else if (token == "direct") {
      refuse("direct-listener", fmt::format("Direct listener '{}': 'direct' is not a valid listener protocol", r));
    } else {
      refuse("scheme", fmt::format("unknown scheme '{}' in listener URI", token));
    }
  }
  return accepted;
}

// Maps an accepted token to the name written in the native document. Several tokens share one
// name, and what sets them apart is stored elsewhere: TLS in the listener's tls member, and the
// unix and redir details in tables that apply_scheme_members fills. Tokens not named here keep
// their own text.
std::string native_protocol(std::string_view token) {
  if (token == "ss" || token == "shadowsocks") return "shadowsocks";
  if (token == "ws" || token == "wss") return "websocket";
  if (token == "socks4a") return "socks4";
  if (token == "unix") return "socks5";
  if (token == "https" || token == "redir") return "http";
  if (token == "tunnel") return "raw";
  return std::string(token);
}

// Expects names that have been through native_protocol, which is why "ss" need not be listed
// beside "shadowsocks".
bool is_non_sniffable(const std::string& name) { return name == "trojan" || name == "ssr" || name == "shadowsocks"; }

void apply_listener_tls(BuildState& s, const VexoUri& uri, const std::string& r, NativeListener& l) {
  // The wss scheme counts as a request for TLS even when the URI's tls flag is not set.
  if (!uri.tls && uri.scheme != "wss") return;
  if (!s.tls) {
    s.out.notes.push_unsupported("tls-listener-cert", fmt::format("TLS listener '{}' requires --ssl CERT,KEY", r));
    return;
  }
  // A copy, so the ALPN changes below touch this listener and not the shared material in the
  // state.
  l.tls = *s.tls;
  if (l.protocols.size() == 1 && l.protocols.front() == "h2") l.tls->alpn = std::vector<std::string>{"h2"};
  const bool only_h3 = l.protocols.size() == 1 && l.protocols.front() == "h3";
  if (only_h3 || contains(l.protocols, "quic")) l.tls->alpn.reset();
}

// Needs the listener's name and TLS to be set already: the notes quote the name, and the trojan
// branch tests the TLS member. The branches go by the URI's scheme and exclude each other, so a
// listener gets at most one of the trojan, shadowsocks, ssr and auth tables.
void apply_scheme_members(BuildState& s, const VexoUri& uri, const std::string& r, NativeListener& l) {
  auto& notes = s.out.notes;
  if (uri.scheme == "trojan") {
    if (!l.tls) {
      notes.push_unsupported("trojan-tls-config",
                             fmt::format("Trojan listener '{}': TLS is required; provide --ssl CERT,KEY with the vexo "
                                         "compatibility command",
                                         l.name));
    }
    // Checked apart from TLS, so a trojan URI that lacks both gets both notes.
    if (!uri.password) {
      notes.push_unsupported("trojan-no-password", fmt::format("Trojan listener '{}': password is required", r));
    } else {
      l.trojan = NativeTrojan{*uri.password};
      notes.push_warning("credential-in-toml", plaintext_credentials("Listener", l.name));
    }
  } else if (uri.scheme == "ss" || uri.scheme == "shadowsocks") {
    // In a Shadowsocks URI the user name holds the cipher method. With no method there is nothing
    // to check or write.
    if (!has_user_name(uri)) return;
    if (is_legacy_stream_cipher(*uri.username)) {
      notes.push_unsupported("legacy-cipher",
                             fmt::format("Shadowsocks listener '{}': legacy stream cipher method '{}' requires the "
                                         "optional legacy-crypto feature; use an AEAD method otherwise",
                                         r, *uri.username));
    }
    if (uri.password) {
      l.shadowsocks = NativeShadowsocks{*uri.username, *uri.password};
      notes.push_warning("credential-in-toml", plaintext_credentials("Listener", l.name));
    }
  } else if (uri.scheme == "ssr") {
    NativeSsr ssr{uri.fragment, {}};
    // Only the names of the plugins are carried over.
    for (const auto& p : uri.plugins) ssr.plugins.push_back(p.name);
    l.ssr = std::move(ssr);
  } else if (has_user_name(uri) && uri.password) {
    l.auth = NativeListenerAuth{"password", uri.username, uri.password};
    notes.push_warning("credential-in-toml", plaintext_credentials("Listener", l.name));
  }
  // These two tests stand outside the chain above because their tables come on top of auth: a unix
  // URI with user name and password gets both an auth and a unix table.
  if (uri.scheme == "redir") l.transparent = NativeTransparent{true, "redir"};
  if (uri.scheme == "unix") l.unix = NativeUnix{uri.unix_path.value_or("/tmp/oxbrow.sock"), false};
}

// Builds one listener and pushes it only at the very end, so a URI refused on the way leaves notes
// but no half-filled entry in the document. The position in the list becomes part of the name.
void add_listener(BuildState& s, const VexoUri& uri, std::size_t i, bool has_remotes) {
  const std::string r = uri.redacted_display();
  if (!check_tokens(s, uri, r)) return;
  NativeListener l;
  for (const auto& token : uri.protocols) l.protocols.push_back(native_protocol(token));
  // Runs on the mapped names. A single shadowsocks protocol passes because nothing has to be told
  // apart; http with ss is refused because the connection's first bytes would have to decide
  // between them.
  if (l.protocols.size() > 1 && std::ranges::any_of(l.protocols, is_non_sniffable)) {
    s.out.notes.push_unsupported(
        "mixed-listener",
        fmt::format("mixed listener '{}' includes a non-sniffable protocol; use only http+socks4+socks5", r));
    return;
  }
  // Catches plugins on URIs without an ssr token. A bad plugin on an ssr token has already
  // returned through check_tokens, so it is not noted twice.
  if (auto message = check_ssr_plugins(uri.plugins)) {
    s.out.notes.push_unsupported("plugin", std::move(*message));
    return;
  }
  l.name = fmt::format("vexo-local-{}", i);
  l.bind = endpoint_bind_text(uri);
  if (s.reuse) l.reuse_port = true;
  l.fixed_target = uri.fixed_target;
  l.local_bind = uri.local_bind;
  // TLS goes before the scheme members, because the trojan branch reads the result.
  apply_listener_tls(s, uri, r, l);
  apply_scheme_members(s, uri, r, l);
  // The parsed chains, not the -r texts: a caller may hand chains with no -r on its command line.
  if (!has_remotes && s.args.udp_remotes.empty()) {
    s.out.notes.push_warning("direct-mode", fmt::format("Listener '{}' has no upstream; traffic will be direct", l.name));
  }
  s.out.document.listeners.push_back(std::move(l));
}

// With --ssl every listener serves TLS, whatever its URI asked for.
void apply_ssl_everywhere(BuildState& s) {
  if (!s.tls) return;
  // Counts entries in the document's listener list, so a command line with reverse servers alone
  // also gets this warning.
  if (s.out.document.listeners.empty()) {
    s.out.notes.push_warning("ssl-no-listener",
                             "--ssl specified but no compatible TCP listener was generated; cert/key are recorded as a "
                             "no-op");
    return;
  }
  for (auto& l : s.out.document.listeners) {
    // Replaces whatever apply_listener_tls set, including its ALPN choice, so with --ssl the
    // values chosen here are the final ones. h2 is tested first: a listener with both h2 and
    // websocket offers only "h2".
    l.tls = *s.tls;
    if (contains(l.protocols, "h2")) {
      l.tls->alpn = std::vector<std::string>{"h2"};
    } else if (contains(l.protocols, "websocket")) {
      l.tls->alpn = std::vector<std::string>{"http/1.1"};
    }
  }
}

}  // namespace

// Must run after apply_options, which fills in the TLS material and the reuse flag. Reverse
// servers and listeners share one count: for http, bind and socks5 URIs in that order, the
// identifiers are vexo-local-0, vexo-reverse-server-1 and vexo-local-2.
void translate_listeners(BuildState& s, const std::vector<VexoUri>& listeners, const std::vector<VexoChain>& chains) {
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& uri = listeners[i];
    if (is_listed(kReverseServerSchemes, uri.scheme)) {
      add_reverse_server(s, uri, i);
    } else {
      add_listener(s, uri, i, !chains.empty());
    }
  }
  // Comes after the loop because it needs the full list, both to see whether it is empty and to
  // set TLS on each entry.
  apply_ssl_everywhere(s);
}

}  // namespace oxbrow::vexo::translate
