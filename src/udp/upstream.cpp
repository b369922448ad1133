/*
 * Turns hop addresses and targets into UDP endpoints and formats both for traces. A host that
 * parses as an IP literal never reaches the resolver; any other host is kept as a name until
 * resolve_endpoint looks it up. Failures come back as UdpRelayError values in the result.
 */
#include "udp/upstream.hpp"

#include <fmt/format.h>

#include "core/ip.hpp"

namespace oxbrow::udp {
namespace net = boost::asio;

core::TargetAddr endpoint_of(const core::Hop& hop) {
  if (auto ip = core::parse_ip(hop.endpoint.host)) return {core::TargetHost(*ip), hop.endpoint.port};
  return {core::TargetHost::domain(hop.endpoint.host), hop.endpoint.port};
}

net::awaitable<core::Result<UdpEndpoint, UdpRelayError>> resolve_endpoint(const core::TargetAddr& target,
                                                                          bool prefer_v6,
                                                                          const core::Resolver& resolver) {
  if (target.host.is_ip()) co_return UdpEndpoint(target.host.ip(), target.port);
  auto found = co_await resolver.resolve(target.host.domain_name(), target.port);
  if (!found) co_return core::unexpected(UdpRelayError::other(found.error()));
  // A lookup that succeeds with no addresses gets its own error kind; this check also keeps
  // front() below valid.
  if (found->empty()) co_return core::unexpected(UdpRelayError(UdpRelayError::Kind::UnresolvedTarget));
  for (const auto& e : *found) {
    if (e.address().is_v6() == prefer_v6) co_return UdpEndpoint(e.address(), e.port());
  }
  // No address of the preferred family: with prefer_v6 set and only IPv4 answers, the first IPv4
  // address is used instead of failing.
  co_return UdpEndpoint(found->front().address(), found->front().port());
}

std::string text_of(const UdpEndpoint& e) {
  return core::TargetAddr{core::TargetHost(e.address()), e.port()}.to_string();
}

std::string debug_form(const SocksAddr& a) {
  if (a.is_ipv4()) return fmt::format("IPv4({}:{})", a.host_string(), a.port());
  if (a.is_ipv6()) return fmt::format("IPv6({}:{})", a.host_string(), a.port());
  return fmt::format("Domain(\"{}\", {})", a.domain().name, a.port());
}

}  // namespace oxbrow::udp
