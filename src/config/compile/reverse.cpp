/*
 * Compiles reverse server and reverse client entries into specs that hold parsed addresses,
 * resolved passwords and the bytes of their TLS files. Both entry points stop at the first failure
 * and prefix errors with a path built from the entry's position, such as reverse_servers[0]. TLS
 * comes last among the checks, so certificate files are opened only once the rest of the entry is
 * accepted. The bytes are tried out by the proof functions before they are kept. A client may also
 * name a listener as its target, which is looked up among the listeners already compiled.
 */
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"
#include "config/compile/tls_proof.hpp"
#include "core/socket_address.hpp"
#include "uri/uri.hpp"

namespace oxbrow::config {
namespace {

using detail::fail;

constexpr std::string_view kVexoTls =
    "reverse TLS is not supported with vexo_compat (wire must remain byte-compatible plaintext)";

CompileResult<TcpSocketAddr> socket_address(const std::string& text, const std::string& field) {
  auto parsed = core::parse_socket_address(text);
  if (!parsed) return fail(field, "invalid socket address: " + text);
  return *parsed;
}

// The fallback is already in milliseconds and is returned as it is. Duration{} merely fills the
// helper's fallback parameter, because the text is known to be present by then.
CompileResult<uint64_t> millis_or(const std::optional<std::string>& text, uint64_t fallback_ms, const std::string& field) {
  if (!text) return fallback_ms;
  auto d = detail::duration_or(text, Duration{}, field);
  if (!d) return core::unexpected(std::move(d).error());
  return detail::whole_millis(*d);
}

// Requiring client certificates without a CA is refused before a file is opened. The reverse is
// allowed: a client_ca without the flag is read, proved and kept.
CompileResult<ReverseServerTlsSpec> compile_server_tls(const ReverseServerTlsConfig& tls, const std::string& R,
                                                       const CompileEnv& env) {
  if (tls.require_client_cert && !tls.client_ca) {
    return fail(R + ".tls", "reverse server mTLS requires client_ca when require_client_cert is set");
  }
  auto cert = detail::read_whole_file(tls.cert);
  if (!cert) return fail(R + ".tls.cert", "failed to read cert file: " + cert.error());
  auto key = detail::read_secret_file(tls.key);
  if (!key) return fail(R + ".tls.key", "failed to read key file: " + key.error());
  std::optional<core::SecretString> client_ca;
  if (tls.client_ca) {
    auto ca = detail::read_secret_file(*tls.client_ca);
    if (!ca) return fail(R + ".tls.client_ca", "failed to read client CA file: " + ca.error());
    client_ca = std::move(*ca);
  }
  // The material only borrows: its fields are views into cert, key and client_ca. Those must stay
  // alive and unmoved until the proof is done, which is why they are moved into the result only in
  // the return statement.
  detail::ServerTlsMaterial material;
  material.cert_pem = *cert;
  material.key_pem = key->expose();
  if (client_ca) material.client_ca_pem = client_ca->expose();
  material.require_client_cert = tls.require_client_cert;
  if (auto proof = detail::prove_server_tls(material); !proof) {
    return fail(R + ".tls", detail::file_detail(env, "invalid TLS config", proof.error()));
  }
  return ReverseServerTlsSpec{std::move(*cert), std::move(*key), std::move(client_ca), tls.require_client_cert};
}

// The name and the pairing of certificate and key are checked before a file is read. The files
// then go straight into the spec, and the proof runs on the bytes stored there.
CompileResult<ReverseClientTlsSpec> compile_client_tls(const ReverseClientTlsConfig& tls, const std::string& C,
                                                       const CompileEnv& env) {
  if (tls.server_name.empty()) {
    return fail(C + ".tls.server_name", "reverse client TLS requires a server_name for SNI/verification");
  }
  if (!detail::is_valid_tls_server_name(tls.server_name)) {
    return fail(C + ".tls.server_name", fmt::format("invalid server_name '{}'", tls.server_name));
  }
  // Comparing the two presence flags catches either half on its own: a certificate without a key
  // gives true != false. Both or neither pass.
  if (tls.client_cert.has_value() != tls.client_key.has_value()) {
    return fail(C + ".tls", "reverse client mTLS requires both client_cert and client_key");
  }
  ReverseClientTlsSpec spec;
  spec.server_name = tls.server_name;
  if (tls.ca) {
    auto ca = detail::read_whole_file(*tls.ca);
    if (!ca) return fail(C + ".tls.ca", "failed to read CA file: " + ca.error());
    spec.ca_pem = std::move(*ca);
  }
  if (tls.client_cert) {
    auto cert = detail::read_whole_file(*tls.client_cert);
    if (!cert) return fail(C + ".tls.client_cert", "failed to read client cert file: " + cert.error());
    spec.client_cert_pem = std::move(*cert);
  }
  if (tls.client_key) {
    auto key = detail::read_secret_file(*tls.client_key);
    if (!key) return fail(C + ".tls.client_key", "failed to read client key file: " + key.error());
    spec.client_key_pem = std::move(*key);
  }
  // Makes an optional view of an optional owner, keeping "absent" as absent. The views point into
  // spec, so spec must not be moved or changed until the proof has returned.
  const auto view = [](const auto& o) -> std::optional<std::string_view> {
    if (!o) return std::nullopt;
    // The branch has to be chosen at compile time. With an ordinary if, both branches would have
    // to compile for both types, and std::string has no expose().
    if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, core::SecretString>) {
      return o->expose();
    } else {
      return std::string_view(*o);
    }
  };
  auto proof = detail::prove_client_tls(view(spec.ca_pem), view(spec.client_cert_pem), view(spec.client_key_pem));
  if (!proof) {
    // The stage decides which field is blamed: refused CA bytes point at tls.ca, while a refused
    // configuration points at the tls table as a whole.
    if (proof.error().stage == detail::ClientTlsProofError::Stage::RootStore) {
      return fail(C + ".tls.ca", detail::file_detail(env, "invalid CA PEM", proof.error().message));
    }
    return fail(C + ".tls", detail::file_detail(env, "invalid TLS config", proof.error().message));
  }
  return spec;
}

}  // namespace

// Plain fields are copied into the spec only after the last check. Until then the spec mainly
// serves as the source of defaults, such as the heartbeat interval.
CompileResult<ReverseServerSpec> compile_reverse_server(const ReverseServerConfig& s, std::size_t position,
                                                        const CompileEnv& env) {
  const std::string R = fmt::format("reverse_servers[{}]", position);
  ReverseServerSpec spec;
  auto control = socket_address(s.control_bind, R + ".control_bind");
  if (!control) return core::unexpected(std::move(control).error());
  auto external = socket_address(s.external_bind, R + ".external_bind");
  if (!external) return core::unexpected(std::move(external).error());

  auto password = resolve_secret(s.auth_password, s.auth_password_env, R, env.env);
  if (!password) return core::unexpected(std::move(password).error());
  // There are two layers here: the outer result says whether resolving worked, the inner optional
  // whether a password was configured at all. A username without a password gives true != false
  // and fails, as does a password without a username. Neither means no authentication is
  // configured.
  if (s.auth_username.has_value() != password->has_value()) {
    return fail(R, "reverse server auth requires both auth_username and auth_password");
  }
  // An empty password would let any client take over the control channel.
  if (*password && (*password)->empty()) return fail(R, "reverse server auth password must not be empty");

  auto heartbeat = millis_or(s.heartbeat_interval, spec.heartbeat_interval_ms, R + ".heartbeat_interval");
  if (!heartbeat) return core::unexpected(std::move(heartbeat).error());

  // Tested before compile_server_tls, so no certificate is read for a combination that is refused
  // anyway.
  if (s.vexo_compat && s.tls) return fail(R + ".tls", kVexoTls);
  if (s.tls) {
    auto tls = compile_server_tls(*s.tls, R, env);
    if (!tls) return core::unexpected(std::move(tls).error());
    spec.tls = std::move(*tls);
  }

  spec.id = s.id;
  spec.control_bind = *control;
  spec.external_bind = *external;
  spec.auth_username = s.auth_username;
  spec.auth_password = std::move(*password);
  spec.max_streams_per_listener = s.max_streams.value_or(1024);
  spec.heartbeat_interval_ms = *heartbeat;
  spec.vexo_compat = s.vexo_compat;
  return spec;
}

// The listeners must be compiled before the reverse clients, because default_target_listener is
// checked against the names in their specs.
CompileResult<ReverseClientSpec> compile_reverse_client(const ReverseClientConfig& c, std::size_t position,
                                                        const std::vector<ListenerSpec>& listeners,
                                                        const CompileEnv& env) {
  const std::string C = fmt::format("reverse_clients[{}]", position);
  ReverseClientSpec spec;
  auto server = socket_address(c.server_addr, C + ".server_addr");
  if (!server) return core::unexpected(std::move(server).error());
  // The chain is an addition to server_addr, not a replacement: server_addr has already been
  // parsed and is required either way.
  if (c.server_uri) {
    auto chain = uri::parse_chain(*c.server_uri);
    if (!chain) return fail(C + ".server_uri", "invalid backward chain: " + chain.error().to_string());
    spec.backward_chain = std::move(*chain);
  }
  auto password = resolve_secret(c.auth_password, c.auth_password_env, C, env.env);
  if (!password) return core::unexpected(std::move(password).error());
  // Having no password is accepted; one that resolves to empty text is not.
  if (*password && (*password)->empty()) return fail(C, "reverse client auth password must not be empty");

  auto initial = millis_or(c.reconnect_initial, spec.reconnect_initial_ms, C + ".reconnect_initial");
  if (!initial) return core::unexpected(std::move(initial).error());
  auto max = millis_or(c.reconnect_max, spec.reconnect_max_ms, C + ".reconnect_max");
  if (!max) return core::unexpected(std::move(max).error());
  auto heartbeat = millis_or(c.heartbeat_interval, spec.heartbeat_interval_ms, C + ".heartbeat_interval");
  if (!heartbeat) return core::unexpected(std::move(heartbeat).error());

  // The target takes one of two forms: a listener name alone, or a host and a port together. A
  // listener with a port fails in this branch, and a host without a port fails in the else branch.
  if (c.default_target_listener) {
    if (c.default_target_host || c.default_target_port) {
      return fail(C, "reverse client default_target_listener excludes default_target_host and default_target_port");
    }
    // The projection compares the wanted name with each spec's name, so the match is exact.
    if (std::ranges::find(listeners, *c.default_target_listener, &ListenerSpec::name) == listeners.end()) {
      return fail(C + ".default_target_listener", fmt::format("no listener named '{}'", *c.default_target_listener));
    }
  } else if (!c.default_target_host || !c.default_target_port) {
    return fail(C, "reverse client requires default_target_host and default_target_port");
  }
  if (c.vexo_compat && c.tls) return fail(C + ".tls", kVexoTls);
  if (c.tls) {
    auto tls = compile_client_tls(*c.tls, C, env);
    if (!tls) return core::unexpected(std::move(tls).error());
    spec.tls = std::move(*tls);
  }

  spec.id = c.id;
  spec.server_addr = *server;
  spec.auth_username = c.auth_username;
  spec.auth_password = std::move(*password);
  spec.reconnect_initial_ms = *initial;
  spec.reconnect_max_ms = *max;
  spec.heartbeat_interval_ms = *heartbeat;
  spec.parallel_connections = c.parallel_connections.value_or(1);
  // In the listener form both of these are absent, so the spec carries an empty host and port 0,
  // and default_target_listener is the field that tells the two forms apart.
  spec.default_target_host = c.default_target_host.value_or("");
  spec.default_target_port = c.default_target_port.value_or(0);
  spec.default_target_listener = c.default_target_listener;
  spec.vexo_compat = c.vexo_compat;
  return spec;
}

}  // namespace oxbrow::config
