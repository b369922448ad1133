#pragma once
// UDP through one Shadowsocks hop: the flow that sends standard AEAD UDP packets to the hop,
// and the row that opens it for the relay.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "core/secret_string.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "udp/dispatch.hpp"
#include "udp/flow.hpp"

namespace oxbrow::protocol::shadowsocks::udp {

using oxbrow::udp::Answer;
using oxbrow::udp::SocksAddr;
using oxbrow::udp::TargetFlow;
using oxbrow::udp::UdpEndpoint;
using oxbrow::udp::UdpRelayError;
using oxbrow::udp::UdpSocket;

// Standard Shadowsocks AEAD UDP packets to a single Shadowsocks hop; answers from any sender
// that open with the hop's key and name the flow's target.
class ShadowsocksUpstreamFlow final : public TargetFlow {
 public:
  // The hop's host may be a name; it is resolved once here.
  static boost::asio::awaitable<core::Result<std::shared_ptr<ShadowsocksUpstreamFlow>, UdpRelayError>> open(
      const core::Hop& hop, const SocksAddr& target, ShadowsocksMethod method, const core::SecretString& password,
      const UdpEndpoint& bind, const core::Resolver& resolver);

  ShadowsocksUpstreamFlow(UdpEndpoint server, std::shared_ptr<UdpSocket> socket, ShadowsocksMethod method,
                          KeyBytes key, SocksAddr target)
      : server_(server), socket_(std::move(socket)), method_(method), key_(key), target_(std::move(target)) {}
  boost::asio::awaitable<core::Result<void, std::string>> send_to(const SocksAddr& target,
                                                                  std::span<const uint8_t> payload) override;
  std::optional<Answer> accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                               std::vector<uint8_t>& scratch) override;
  void close() override;
  const std::shared_ptr<UdpSocket>& socket() const override { return socket_; }

 private:
  UdpEndpoint server_;
  std::shared_ptr<UdpSocket> socket_;
  ShadowsocksMethod method_;
  KeyBytes key_;
  SocksAddr target_;
};

// The Shadowsocks row of the relay's upstream table.
extern const oxbrow::udp::UdpUpstreamRow kUdpUpstream;

}  // namespace oxbrow::protocol::shadowsocks::udp
