/*
 * Compiles one listener entry into its runtime spec. Protocol names are resolved first because the
 * ssr and UDP checks depend on the resulting list. The TLS, transparent, unix, fixed target and
 * authentication sections follow, each compiled only when present, and plain fields are copied
 * last, once nothing can fail. The spec is built locally and returned only on success. The entry's
 * position goes into error paths, so an unreadable certificate of the third listener is reported
 * at listeners[2].tls.cert.
 */
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"
#include "config/compile/tls_proof.hpp"

namespace oxbrow::config {
namespace {

using detail::fail;
using core::InboundProtocol;

bool serves(const std::vector<InboundProtocol>& protocols, InboundProtocol p) {
  for (auto q : protocols) {
    if (q == p) return true;
  }
  return false;
}

CompileResult<void> check_ssr_plugins(const ListenerConfig& l, const std::string& P) {
  static constexpr std::array<std::string_view, 6> kPlugins = {
      "plain", "origin", "http_simple", "tls1.2_ticket_auth", "verify_simple", "verify_deflate"};
  // compile_listener calls this only when the listener serves Ssr, which is why a missing section
  // is an error.
  if (!l.ssr) return fail(P + ".ssr", "ssr protocol requires an [listeners.ssr] section");
  for (std::size_t j = 0; j < l.ssr->plugins.size(); ++j) {
    bool known = false;
    // Names must match exactly, case included. With plugins plain and foo on the first listener
    // the error is at listeners[0].ssr.plugins[1]; an empty list passes.
    for (auto name : kPlugins) known = known || name == l.ssr->plugins[j];
    if (!known) {
      return fail(fmt::format("{}.ssr.plugins[{}]", P, j),
                  "unknown vexo plugin; expected plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, or "
                  "verify_deflate");
    }
  }
  return {};
}

// Which UDP settings the listener gets, from `udp_enabled` and the `udp` table.
CompileResult<std::optional<UdpSettings>> select_udp(const ListenerConfig& l, const std::vector<InboundProtocol>& protocols,
                                                     const std::string& P) {
  if (!l.udp) {
    // Without a udp table the flag alone decides: absent or false gives no UDP settings, true
    // gives the defaults but requires socks5.
    if (!l.udp_enabled || !*l.udp_enabled) return std::optional<UdpSettings>();
    if (!serves(protocols, InboundProtocol::Socks5)) return fail(P, "udp_enabled = true requires socks5 protocol");
    return std::optional<UdpSettings>(UdpSettings::defaults());
  }
  // An absent enabled in the table counts as true, so udp_enabled = false beside a table without
  // that key is a conflict. With enabled = false in the table the two agree, and the table is
  // still compiled.
  if (l.udp_enabled && !*l.udp_enabled && l.udp->enabled.value_or(true)) {
    return fail(P, "udp_enabled = false conflicts with [listeners.udp] enabled = true");
  }
  auto udp = compile_listener_udp(*l.udp, protocols, P);
  if (!udp) return core::unexpected(std::move(udp).error());
  return std::optional<UdpSettings>(std::move(*udp));
}

// The Shadowsocks UDP mode needs the listener's own `shadowsocks` table, not one made from `ssr`.
CompileResult<void> check_shadowsocks_udp(const ListenerConfig& l, const std::string& P) {
  if (!l.shadowsocks) {
    return fail(P, "shadowsocks_udp mode requires [listeners.shadowsocks] section with method and password");
  }
  if (l.shadowsocks->method.empty()) return fail(P + ".shadowsocks.method", "shadowsocks method must not be empty");
  if (l.shadowsocks->password.empty()) {
    return fail(P + ".shadowsocks.password", "shadowsocks password must not be empty");
  }
  return {};
}

// Reads both files and proves them together before building the result, so a returned spec holds a
// certificate and key that passed prove_server_tls. The contents are stored, not the paths, so
// later changes on disk do not reach this spec.
CompileResult<ListenerTlsSpec> compile_listener_tls(const ListenerTlsConfig& tls, const std::string& P,
                                                     const CompileEnv& env) {
  auto cert = detail::read_whole_file(tls.cert);
  if (!cert) return fail(P + ".tls.cert", "failed to read cert file: " + cert.error());
  auto key = detail::read_secret_file(tls.key);
  if (!key) return fail(P + ".tls.key", "failed to read key file: " + key.error());
  detail::ServerTlsMaterial material;
  material.cert_pem = *cert;
  material.key_pem = key->expose();
  // Points into the tls argument, or is null when no ALPN list is configured; the returned spec
  // holds an empty list in that case.
  material.alpn = tls.alpn ? &*tls.alpn : nullptr;
  if (auto proof = detail::prove_server_tls(material); !proof) {
    // The proof's text may quote what was read from the files, so file_detail reduces the message
    // to "invalid TLS config" when env forbids quoting.
    return fail(P + ".tls", detail::file_detail(env, "invalid TLS config", proof.error()));
  }
  return ListenerTlsSpec{std::move(*cert), std::move(*key), tls.alpn.value_or(std::vector<std::string>{})};
}

CompileResult<TransparentSpec> compile_transparent(const TransparentConfig& t) {
  const std::string protocol = t.protocol.value_or("redir");
  // The name is checked even when the section is disabled, which it is unless enabled is set.
  if (protocol != "redir" && protocol != "pf") {
    return fail("transparent.protocol",
                fmt::format("unknown transparent protocol '{}'; expected 'redir' or 'pf'", protocol));
  }
  return TransparentSpec{protocol, t.enabled.value_or(false)};
}

CompileResult<UnixSocketSpec> compile_unix(const UnixListenerConfig& u) {
  // Trailing separators name no further component: "run/" is the bare name "run".
  std::string_view text = u.path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // After trimming, run/x.sock has the parent run and /x.sock the parent /, so both pass; x.sock,
  // an empty path and / are refused. Only the text is examined, not whether the directory exists.
  const std::filesystem::path path(text);
  // A bare file name or the root alone has no usable parent directory.
  if (!path.has_parent_path() || path.parent_path().empty() || path == path.root_path()) {
    return fail("unix.path", "socket path must be absolute or have a valid parent directory: " + u.path);
  }
  // The path is kept as written, trailing separators included. The default mode is octal: read and
  // write for owner and group, nothing for others.
  return UnixSocketSpec{u.path, u.mode.value_or(0660), u.unlink_existing.value_or(true)};
}

}  // namespace

CompileResult<core::InboundProtocol> parse_inbound_protocol(std::string_view name) {
  struct Entry {
    std::string_view name;
    InboundProtocol protocol;
  };
  // Several names share a protocol, so a list of http and httponly yields Http twice;
  // compile_listener keeps such duplicates.
  static constexpr std::array<Entry, 14> kNames = {{
      {"http", InboundProtocol::Http}, {"httponly", InboundProtocol::Http},
      {"socks4", InboundProtocol::Socks4}, {"socks5", InboundProtocol::Socks5},
      {"shadowsocks", InboundProtocol::Shadowsocks}, {"ssr", InboundProtocol::Ssr},
      {"trojan", InboundProtocol::Trojan}, {"h2", InboundProtocol::H2},
      {"ws", InboundProtocol::WebSocket}, {"wss", InboundProtocol::WebSocket},
      {"websocket", InboundProtocol::WebSocket}, {"raw", InboundProtocol::Raw},
      {"tunnel", InboundProtocol::Raw}, {"echo", InboundProtocol::Echo},
  }};
  for (const auto& e : kNames) {
    if (e.name == name) return e.protocol;
  }
  // This name and the next fail as an unknown one would; they are tested apart to give a more
  // specific message.
  if (name == "h3") return fail("protocols", "HTTP/3 requires the optional 'quic' feature");
  if (name == "quic") return fail("protocols", "QUIC requires the optional 'quic' feature");
  return fail("protocols", fmt::format("unknown protocol: {}", name));
}

CompileResult<AuthConfig> compile_listener_auth(const std::string& entry_path, const AuthConfig& auth,
                                                const CompileEnv& env) {
  auto password = resolve_secret(auth.password, auth.password_env, entry_path, env.env);
  if (!password) return core::unexpected(std::move(password).error());
  // An empty password would let anyone in who sends the user name.
  if (*password && (*password)->empty()) return fail(entry_path, "auth password must not be empty");
  // A password that resolves to nothing stays absent and is no error here.
  return AuthConfig{auth.type, auth.username, std::move(*password), std::nullopt};
}

std::optional<ShadowsocksListenerConfig> merge_shadowsocks_settings(
    std::optional<ShadowsocksListenerConfig> shadowsocks, const ListenerConfig& listener) {
  // An explicit shadowsocks table wins whole; ssr is consulted only when there is none, and the
  // two are not mixed.
  if (shadowsocks) return shadowsocks;
  if (!listener.ssr) return std::nullopt;
  // The derived settings carry an empty password, so they could not pass check_shadowsocks_udp,
  // which is given the listener itself instead.
  return ShadowsocksListenerConfig{"ssr", core::SecretString(), listener.ssr->auth_prefix, listener.ssr->plugins};
}

CompileResult<ListenerSpec> compile_listener(const ListenerConfig& l, std::size_t position, const CompileEnv& env) {
  const std::string P = fmt::format("listeners[{}]", position);
  ListenerSpec spec;

  for (const auto& name : l.protocols) {
    auto protocol = parse_inbound_protocol(name);
    if (!protocol) return core::unexpected(std::move(protocol).error());
    spec.protocols.push_back(*protocol);
  }
  if (spec.protocols.empty()) return fail(P, "protocols must not be empty");

  if (serves(spec.protocols, InboundProtocol::Ssr)) {
    if (auto ssr = check_ssr_plugins(l, P); !ssr) return core::unexpected(std::move(ssr).error());
  }

  auto udp = select_udp(l, spec.protocols, P);
  if (!udp) return core::unexpected(std::move(udp).error());
  // A listener without UDP settings, or with them disabled, needs no shadowsocks table even if the
  // mode asks for one.
  if (*udp && udp->value().enabled && udp->value().mode == UdpMode::ShadowsocksUdp) {
    if (auto ss = check_shadowsocks_udp(l, P); !ss) return core::unexpected(std::move(ss).error());
  }
  spec.udp = std::move(*udp);

  if (l.tls) {
    auto tls = compile_listener_tls(*l.tls, P, env);
    if (!tls) return core::unexpected(std::move(tls).error());
    spec.tls = std::move(*tls);
  }
  if (l.transparent) {
    auto transparent = compile_transparent(*l.transparent);
    if (!transparent) return core::unexpected(std::move(transparent).error());
    spec.transparent = std::move(*transparent);
  }
  if (l.unix) {
    auto unix_socket = compile_unix(*l.unix);
    if (!unix_socket) return core::unexpected(std::move(unix_socket).error());
    spec.unix = std::move(*unix_socket);
  }
  if (l.fixed_target) {
    auto target = core::TargetAddr::parse(*l.fixed_target);
    if (!target) return fail(P + ".fixed_target", target.error());
    spec.fixed_target = std::move(*target);
  }
  if (l.auth) {
    auto auth = compile_listener_auth(P, *l.auth, env);
    if (!auth) return core::unexpected(std::move(auth).error());
    spec.auth = std::move(*auth);
  }

  spec.name = l.name;
  spec.bind = l.bind;
  spec.reuse_port = l.reuse_port;
  spec.connection_limit = l.connection_limit;
  spec.shadowsocks = merge_shadowsocks_settings(l.shadowsocks, l);
  spec.trojan = l.trojan;
  spec.local_bind = l.local_bind;
  return spec;
}

}  // namespace oxbrow::config
