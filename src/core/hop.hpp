#pragma once
// One parsed hop of an upstream chain and the chain itself. The proxy URI parser (uri/)
// builds them; the chain rules and the chain connection read them.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"

namespace oxbrow::core {

// The proxy a hop talks to. An IPv6 host is held without brackets; a unix hop holds its
// socket path in `host` and port 0.
struct HopAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HopAddress&) const = default;
};

// Percent-decoded, NUL-free UTF-8. A password-only Trojan hop has an empty username.
struct HopCredentials {
  SecretString username;
  SecretString password;
  bool operator==(const HopCredentials&) const = default;
};

struct Hop {
  // In the order written, duplicates kept, never empty once parsed; "tls" is not a protocol.
  std::vector<ProtocolKind> protocols;
  HopAddress endpoint;
  std::optional<HopCredentials> credentials;
  bool tls = false;
  bool insecure = false;
  // The first non-empty "rule" query value, verbatim.
  std::optional<std::string> rule;
  // An IP address, or IP address with port, as written after the final '@'.
  std::optional<std::string> local_bind;
  std::vector<std::string> plugins;
  std::optional<std::string> fragment;
  // The TLS name to present instead of the host; the parser never sets it.
  std::optional<std::string> server_name;

  // The masked display: "http+tls://****:****@gate:443?rule=a@10.0.0.5".
  std::string to_string() const;
  bool operator==(const Hop&) const = default;
};

struct ProxyChain {
  // Hop 0 is dialled first.
  std::vector<Hop> hops;

  // Each hop's masked display, joined by "__"; no hops give the empty text.
  std::string to_string() const;
  bool operator==(const ProxyChain&) const = default;
};

// "[host]" when the host contains ':', else the host unchanged.
std::string bracket_ipv6_host(std::string_view host);

// Reads a local bind text: an IPv4 or IPv6 address (bound with port 0, the system choosing
// the port), "a.b.c.d:port", or "[v6]:port" / "[v6%scope]:port" with a decimal scope.
// The error is the reason text "invalid socket address syntax".
Result<boost::asio::ip::tcp::endpoint, std::string> parse_local_bind_address(std::string_view text);

std::ostream& operator<<(std::ostream& os, const Hop& hop);
std::ostream& operator<<(std::ostream& os, const ProxyChain& chain);

}  // namespace oxbrow::core

template <>
struct fmt::formatter<oxbrow::core::Hop> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::core::Hop& hop, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(hop.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<oxbrow::core::ProxyChain> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::core::ProxyChain& chain, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(chain.to_string(), ctx);
  }
};
