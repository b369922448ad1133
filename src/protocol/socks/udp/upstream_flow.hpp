#pragma once
// UDP through one SOCKS5 hop: the flow that sends its datagrams in a SOCKS5 UDP header to the
// relay the hop's UDP ASSOCIATE names, and the row that opens it for the relay.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "protocol/socks/udp_associate.hpp"
#include "udp/dispatch.hpp"
#include "udp/flow.hpp"

namespace oxbrow::protocol::socks::udp {

using oxbrow::udp::Answer;
using oxbrow::udp::TargetFlow;
using oxbrow::udp::UdpEndpoint;
using oxbrow::udp::UdpSocket;

// Datagrams in a SOCKS5 UDP header to the relay of a single SOCKS5 hop; answers only from that
// relay and for the flow's target.
class Socks5UpstreamFlow final : public TargetFlow {
 public:
  static boost::asio::awaitable<core::Result<std::shared_ptr<Socks5UpstreamFlow>, Socks5UpstreamError>> open(
      const core::Hop& hop, const SocksAddr& target, core::Clock::duration timeout, const UdpEndpoint& bind,
      const core::Clock& clock, const core::Resolver& resolver);

  Socks5UpstreamFlow(Socks5UdpAssociation association, SocksAddr target)
      : association_(std::move(association)), target_(std::move(target)) {}
  boost::asio::awaitable<core::Result<void, std::string>> send_to(const SocksAddr& target,
                                                                  std::span<const uint8_t> payload) override;
  std::optional<Answer> accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                               std::vector<uint8_t>& scratch) override;
  void close() override;
  const std::shared_ptr<UdpSocket>& socket() const override { return association_.socket; }
  bool ended() const override { return association_.token.is_cancelled(); }

 private:
  Socks5UdpAssociation association_;
  SocksAddr target_;
  std::vector<uint8_t> encode_buffer_;
};

// The SOCKS5 row of the relay's upstream table.
extern const oxbrow::udp::UdpUpstreamRow kUdpUpstream;

}  // namespace oxbrow::protocol::socks::udp
