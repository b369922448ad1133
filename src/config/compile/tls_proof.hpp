#pragma once
// Compilation proves the TLS material a document names by building TLS options from it and
// discarding them; the serving code builds its own configurations from the kept bytes.
// Errors are the display text of the TLS error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace oxbrow::config::detail {

struct ServerTlsMaterial {
  std::string_view cert_pem;
  std::string_view key_pem;
  const std::vector<std::string>* alpn = nullptr;  // applied only when given
  std::optional<std::string_view> client_ca_pem;
  bool require_client_cert = false;
};

core::Result<void, std::string> prove_server_tls(const ServerTlsMaterial& material);

struct ClientTlsProofError {
  // RootStore: the CA bytes were refused; Config: the client configuration was refused.
  enum class Stage { RootStore, Config };
  Stage stage;
  std::string message;
};

// Without CA bytes the built-in roots are used.
core::Result<void, ClientTlsProofError> prove_client_tls(std::optional<std::string_view> ca_pem,
                                                         std::optional<std::string_view> client_cert_pem,
                                                         std::optional<std::string_view> client_key_pem);

// A DNS name or an IP address that a TLS client can present and verify.
bool is_valid_tls_server_name(std::string_view name);

}  // namespace oxbrow::config::detail
