#pragma once
// Proxy URI chains: one hop text into a Hop, a chain text into a ProxyChain, and the
// redaction of any raw URI text. A parsed chain is shown with core::ProxyChain::to_string.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "uri/syntax.hpp"

namespace oxbrow::uri {

using core::Hop;
using core::HopAddress;
using core::HopCredentials;
using core::ProtocolKind;
using core::ProxyChain;

class UriError {
 public:
  enum class Kind { Syntax, UnsupportedProtocol, MissingHost, InvalidPort, EmptyHost, DuplicateHopSeparator };

  static UriError syntax(SyntaxError e) { return UriError(Kind::Syntax, std::move(e)); }
  static UriError unsupported_protocol(std::string word) { return UriError(Kind::UnsupportedProtocol, {std::nullopt, std::move(word)}); }
  static UriError missing_host() { return UriError(Kind::MissingHost, {}); }
  static UriError invalid_port(std::string message) { return UriError(Kind::InvalidPort, {std::nullopt, std::move(message)}); }
  static UriError empty_host() { return UriError(Kind::EmptyHost, {}); }
  static UriError duplicate_hop_separator() { return UriError(Kind::DuplicateHopSeparator, {}); }

  Kind kind() const noexcept { return kind_; }
  // The SyntaxError (Syntax); its message is also the word (UnsupportedProtocol) or the
  // port message (InvalidPort).
  const SyntaxError& syntax_error() const noexcept { return detail_; }
  const std::string& payload() const noexcept { return detail_.message; }
  // The user-facing message: "invalid URI format: hop 1: missing port".
  std::string to_string() const;
  bool operator==(const UriError&) const = default;

 private:
  UriError(Kind kind, SyntaxError detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  SyntaxError detail_;
};

// Exact, case-sensitive keyword lookup ("socks4a" is Socks4, "wss" is WebSocket); "tls" is
// no keyword. In a hop's scheme "wss" also sets the hop's TLS.
std::optional<ProtocolKind> protocol_from_keyword(std::string_view keyword) noexcept;

// One hop text; `index` (from 0) only decorates Syntax messages ("hop 2: ...").
core::Result<Hop, UriError> parse_hop(std::string_view text, std::size_t index);

// "host:port" or "[v6]:port"; a port is required, 0 passes here.
core::Result<HopAddress, UriError> parse_hop_endpoint(std::string_view text);

// "%XX" decoded, '+' kept; the result must be UTF-8 without zero bytes.
core::Result<core::SecretString, UriError> percent_decode_credential(std::string_view text);

// Hop texts joined by "__"; at least one hop on success.
core::Result<ProxyChain, UriError> parse_chain(std::string_view text);

// Replaces everything between the first "://" (or the start) and the last '@' that is not
// inside a closed bracket pair by "****". Never fails.
std::string redact_uri(std::string_view text);

std::ostream& operator<<(std::ostream& os, const UriError& e);

}  // namespace oxbrow::uri

template <>
struct fmt::formatter<oxbrow::uri::UriError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::uri::UriError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
