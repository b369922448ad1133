#pragma once
// What every flow through an upstream needs, whichever protocol its hops speak: the hop's
// address, its resolution, and the forms traces show.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "core/target_addr.hpp"
#include "udp/error.hpp"
#include "udp/flow.hpp"

namespace oxbrow::udp {

// The address a hop names: an IP literal as it stands, anything else a name.
core::TargetAddr endpoint_of(const core::Hop& hop);
// The UDP address of a target: an address as it stands, a name resolved (first address of the
// family of `prefer_v6` when there is one).
boost::asio::awaitable<core::Result<UdpEndpoint, UdpRelayError>> resolve_endpoint(const core::TargetAddr& target,
                                                                                  bool prefer_v6,
                                                                                  const core::Resolver& resolver);
// The forms traces show: "IPv4(1.2.3.4:53)", "Domain(\"a.test\", 53)", and "host:port".
std::string debug_form(const SocksAddr& a);
std::string text_of(const UdpEndpoint& e);

// Where the upstream flows trace what they discard.
inline constexpr const char* kUpstreamTraceTarget = "oxbrow_udp::relay";

}  // namespace oxbrow::udp
