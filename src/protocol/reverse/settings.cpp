/*
 * Checks a reverse-tunnel server's settings and turns its TLS material into a server config.
 * Validation looks first at an exposed external listener, then at an exposed control listener, and
 * last at whether the TLS material is present. Building the acceptor repeats that presence check
 * before it hands chain, key and client CA to the TLS options in turn. Both stop at the first
 * problem, so one error is reported at a time.
 */
#include "protocol/reverse/settings.hpp"

#include <fmt/format.h>

namespace oxbrow::protocol::reverse {
namespace {

// None and empty both count as missing, which is stricter than has_credentials(), where an empty
// string still counts as configured.
bool present_and_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }
bool present_and_not_empty(const std::optional<core::SecretString>& text) { return text && text->size() != 0; }

}  // namespace

bool is_loopback(const Endpoint& address) noexcept {
  const auto ip = address.address();
  // The v4 case has to return first: to_v6() throws on a v4 address, and an exception leaving this
  // noexcept function would end the process.
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  return ip.to_v6().is_loopback();
}

core::Result<void, ReverseError> ReverseServerTls::check_material() const {
  if (cert.empty()) return core::unexpected(ReverseError::invalid_config("reverse server TLS requires a certificate"));
  if (key.size() == 0) return core::unexpected(ReverseError::invalid_config("reverse server TLS requires a private key"));
  // Only the presence of the CA text matters here; its contents are parsed in
  // build_server_tls_acceptor.
  if (require_client_cert && !client_ca) {
    return core::unexpected(
        ReverseError::invalid_config("reverse server mTLS requires client CA roots when require_client_cert is set"));
  }
  return {};
}

core::Result<void, ReverseError> ReverseServerSettings::validate() const {
  if (external_bind && !is_loopback(*external_bind)) {
    const std::string bind = endpoint_text(*external_bind);
    if (!present_and_not_empty(auth_username) || !present_and_not_empty(auth_password)) {
      return core::unexpected(ReverseError::invalid_config(fmt::format(
          "reverse server external_bind={} is non-loopback but no authentication is configured; set "
          "auth_username/auth_password or bind to loopback",
          bind)));
    }
    if (!allow_bind || allow_bind->empty()) {
      return core::unexpected(ReverseError::invalid_config(fmt::format(
          "reverse server external_bind={} is non-loopback but allow_bind is empty; configure an explicit allowlist",
          bind)));
    }
  }
  // Anyone who reaches a non-loopback control listener could otherwise offer connections that
  // external clients' traffic is handed to.
  if (!is_loopback(control_bind) &&
      (!present_and_not_empty(auth_username) || !present_and_not_empty(auth_password))) {
    return core::unexpected(ReverseError::invalid_config(fmt::format(
        "reverse server control_bind={} is non-loopback but no authentication is configured; set "
        "auth_username/auth_password or bind to loopback",
        endpoint_text(control_bind))));
  }
  if (tls) return tls->check_material();
  return {};
}

core::Result<tls::SharedTlsServerConfig, ReverseError> build_server_tls_acceptor(const ReverseServerTls& material) {
  if (auto checked = material.check_material(); !checked) return core::unexpected(checked.error());
  auto with_chain = tls::TlsServerOptions{}.with_cert_chain_pem(material.cert);
  if (!with_chain) return core::unexpected(ReverseError::tls("invalid server certificate: " + with_chain.error().to_string()));
  // Each with_ step consumes the options and returns them in its result, so the value moves from
  // one result to the next and the moved-from one must not be used again.
  auto with_key = std::move(*with_chain).with_private_key_pem(material.key.expose());
  if (!with_key) return core::unexpected(ReverseError::tls("invalid server key: " + with_key.error().to_string()));
  tls::TlsServerOptions options = std::move(*with_key);
  // The CA is loaded whenever it is given, even if client certificates are not required; the flag
  // below is copied separately.
  if (material.client_ca) {
    auto with_ca = std::move(options).with_client_ca_pem(*material.client_ca);
    if (!with_ca) return core::unexpected(ReverseError::tls("invalid client CA: " + with_ca.error().to_string()));
    options = std::move(*with_ca);
  }
  options.require_client_cert = material.require_client_cert;
  auto config = tls::build_tls_server_config(std::move(options));
  if (!config) return core::unexpected(ReverseError::tls("invalid server TLS config: " + config.error().to_string()));
  return *config;
}

}  // namespace oxbrow::protocol::reverse
