#pragma once
// The flows that reach their targets through upstreams: one SOCKS5 hop, one Shadowsocks hop,
// or a stack of such hops, each layer wrapped around the datagram on the way out and peeled
// off the answer on the way back.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/hop.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "protocol/socks/udp_associate.hpp"
#include "udp/flow.hpp"

namespace oxbrow::udp {

using protocol::socks::Socks5UdpAssociation;
using protocol::socks::Socks5UpstreamError;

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

// Standard Shadowsocks AEAD UDP packets to a single Shadowsocks hop; answers from any sender
// that open with the hop's key and name the flow's target.
class ShadowsocksUpstreamFlow final : public TargetFlow {
 public:
  // The hop's host may be a name; it is resolved once here.
  static boost::asio::awaitable<core::Result<std::shared_ptr<ShadowsocksUpstreamFlow>, UdpRelayError>> open(
      const core::Hop& hop, const SocksAddr& target, protocol::shadowsocks::ShadowsocksMethod method,
      const core::SecretString& password, const UdpEndpoint& bind, const core::Resolver& resolver);

  ShadowsocksUpstreamFlow(UdpEndpoint server, std::shared_ptr<UdpSocket> socket,
                          protocol::shadowsocks::ShadowsocksMethod method, protocol::shadowsocks::KeyBytes key,
                          SocksAddr target)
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
  protocol::shadowsocks::ShadowsocksMethod method_;
  protocol::shadowsocks::KeyBytes key_;
  SocksAddr target_;
};

// One hop of a UDP chain.
struct UdpHop {
  struct Socks5 {
    core::TargetAddr endpoint;
  };
  struct Shadowsocks {
    protocol::shadowsocks::KeyBytes master_key;
    core::TargetAddr endpoint;
    protocol::shadowsocks::ShadowsocksMethod method;
  };
  std::variant<Socks5, Shadowsocks> value;
};

class UdpHopError {
 public:
  enum class Kind { MultipleProtocols, UnsupportedProtocol, InvalidShadowsocksCredentials, CodecDownstream };
  UdpHopError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

core::Result<std::vector<UdpHop>, UdpHopError> build_udp_hops(std::span<const core::Hop> hops);
// The datagram for hop 0's entry address: the innermost layer for the last hop, addressed to
// `target`; every other layer addressed to the next hop's entry address.
core::Result<std::vector<uint8_t>, UdpHopError> wrap_datagram(std::span<const UdpHop> hops,
                                                              const core::TargetAddr& target,
                                                              std::span<const uint8_t> payload,
                                                              std::span<const core::TargetAddr> next_entry_addresses);
core::Result<std::pair<core::TargetAddr, std::vector<uint8_t>>, std::string> unwrap_datagram(
    std::span<const UdpHop> hops, std::span<const uint8_t> datagram);

// A stack of SOCKS5 and Shadowsocks hops: one SOCKS5 association per SOCKS5 hop, each made
// directly to that hop, and one outer socket towards hop 0.
class ComposedFlow final : public TargetFlow {
 public:
  static boost::asio::awaitable<core::Result<std::shared_ptr<ComposedFlow>, UdpRelayError>> open(
      std::span<const core::Hop> hops, const UdpEndpoint& bind, const core::Clock& clock,
      const core::Resolver& resolver);

  ComposedFlow(std::vector<UdpHop> hops, std::vector<core::TargetAddr> next_entry_addresses,
               std::vector<core::async::CancellationToken> tokens, UdpEndpoint outer_entry,
               std::shared_ptr<UdpSocket> outer_socket)
      : hops_(std::move(hops)), next_entry_addresses_(std::move(next_entry_addresses)), tokens_(std::move(tokens)),
        outer_entry_(outer_entry), outer_socket_(std::move(outer_socket)) {}
  ~ComposedFlow() override { close(); }
  boost::asio::awaitable<core::Result<void, std::string>> send_to(const SocksAddr& target,
                                                                  std::span<const uint8_t> payload) override;
  std::optional<Answer> accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                               std::vector<uint8_t>& scratch) override;
  void close() override;
  const std::shared_ptr<UdpSocket>& socket() const override { return outer_socket_; }
  bool ended() const override;

 private:
  std::vector<UdpHop> hops_;
  std::vector<core::TargetAddr> next_entry_addresses_;
  std::vector<core::async::CancellationToken> tokens_;
  UdpEndpoint outer_entry_;
  std::shared_ptr<UdpSocket> outer_socket_;
};

// A fresh random salt of the method's length for every datagram.
std::span<const uint8_t> fresh_salt(protocol::shadowsocks::ShadowsocksMethod method, std::array<uint8_t, 32>& buffer);

}  // namespace oxbrow::udp
