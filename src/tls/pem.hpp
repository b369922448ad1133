#pragma once
// PEM text (RFC 7468) read section by section. Text outside sections is ignored.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "tls/error.hpp"

namespace oxbrow::tls {

struct PemSection {
  std::string label;
  std::string der;
};

class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}
  // The next section, none at the end of the text, or the reason the text is malformed.
  core::Result<std::optional<PemSection>, std::string> next();

 private:
  std::optional<std::string_view> next_line();
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Every CERTIFICATE section's DER, in order; a malformed section fails with PemParse.
core::Result<std::vector<std::string>, TlsTransportError> parse_certificate_chain_pem(std::string_view pem);

// The first PRIVATE KEY (PKCS #8) section's DER. Other key labels are skipped; without such a
// section the error is PemParse "no items found".
core::Result<core::SecretString, TlsTransportError> parse_private_key_pem(std::string_view pem);

}  // namespace oxbrow::tls
