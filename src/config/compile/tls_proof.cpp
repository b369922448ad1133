/*
 * Feeds PEM material through the TLS option builders and reports success or the text of the step
 * that refused it. On the server side the chain is loaded first, then the key, then an optional
 * client CA. The client side chooses its roots, adds an identity and builds a whole configuration.
 * The server name check stands apart as a plain text test that needs no TLS objects.
 */
#include "config/compile/tls_proof.hpp"

#include "core/ip.hpp"
#include "tls/config.hpp"
#include "tls/roots.hpp"

namespace oxbrow::config::detail {

core::Result<void, std::string> prove_server_tls(const ServerTlsMaterial& material) {
  auto with_chain = tls::TlsServerOptions{}.with_cert_chain_pem(material.cert_pem);
  if (!with_chain) return core::unexpected(with_chain.error().to_string());
  // The builder consumes the options and returns a new result, so each step must be tested before
  // its value is moved into the next.
  auto options = std::move(*with_chain).with_private_key_pem(material.key_pem);
  if (!options) return core::unexpected(options.error().to_string());
  if (material.client_ca_pem) {
    options = std::move(*options).with_client_ca_pem(*material.client_ca_pem);
    if (!options) return core::unexpected(options.error().to_string());
  }
  if (material.alpn) options = std::move(*options).with_alpn(*material.alpn);
  options->require_client_cert = material.require_client_cert;
  return {};
}

core::Result<void, ClientTlsProofError> prove_client_tls(std::optional<std::string_view> ca_pem,
                                                         std::optional<std::string_view> client_cert_pem,
                                                         std::optional<std::string_view> client_key_pem) {
  using Stage = ClientTlsProofError::Stage;
  tls::TlsClientOptions options;
  if (ca_pem) {
    auto roots = tls::load_root_store(*ca_pem);
    // Tagged separately so that the caller can blame the CA file and not the whole TLS table.
    if (!roots) return core::unexpected(ClientTlsProofError{Stage::RootStore, roots.error().to_string()});
    options.roots = std::move(*roots);
  } else {
    options.roots = tls::builtin_root_store();
  }
  // An identity needs both halves, and one alone is skipped here. compile_client_tls refuses such
  // a pair before calling.
  if (client_cert_pem && client_key_pem) {
    options = std::move(options).with_client_identity(*client_cert_pem, *client_key_pem);
  }
  auto config = tls::build_tls_client_config(std::move(options));
  if (!config) return core::unexpected(ClientTlsProofError{Stage::Config, config.error().to_string()});
  return {};
}

bool is_valid_tls_server_name(std::string_view name) {
  if (core::parse_ip(name)) return true;
  // One trailing dot marks an absolute name and is allowed.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  // The length is measured after a trailing dot has been removed. A lone "." keeps its dot and
  // fails below on an empty label.
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  std::size_t start = 0;
  // The <= matters for a name that still ends in a dot: "a.." is cut to "a.", the second label
  // starts at 2, which equals the size, and is refused as empty. With < the loop would stop there
  // and accept it.
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A dotted number that is not an address is no host name either.
  for (char c : last_label) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

}  // namespace oxbrow::config::detail
