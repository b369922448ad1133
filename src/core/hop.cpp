#include "core/hop.hpp"

#include <ostream>

#include "core/socket_address.hpp"

namespace oxbrow::core {
namespace {

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";

}  // namespace

std::string bracket_ipv6_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

Result<boost::asio::ip::tcp::endpoint, std::string> parse_local_bind_address(std::string_view text) {
  if (auto addr = parse_socket_address(text, {.bare_ip = true, .scope_id = true})) return *addr;
  return unexpected(std::string(kBadSocketAddress));
}

std::string Hop::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += '+';
    out += uri_keyword(protocols[i]);
  }
  if (tls) out += protocols.empty() ? "tls" : "+tls";
  out += "://";
  if (credentials) out += "****:****@";
  out += bracket_ipv6_host(endpoint.host);
  out += ':';
  out += std::to_string(endpoint.port);
  if (rule) {
    out += "?rule=";
    out += *rule;
  }
  if (local_bind) {
    out += '@';
    out += *local_bind;
  }
  return out;
}

std::string ProxyChain::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += "__";
    out += hops[i].to_string();
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Hop& hop) { return os << hop.to_string(); }
std::ostream& operator<<(std::ostream& os, const ProxyChain& chain) { return os << chain.to_string(); }

}  // namespace oxbrow::core
