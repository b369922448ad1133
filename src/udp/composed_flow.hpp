#pragma once
// A flow through a stack of SOCKS5 and Shadowsocks hops, each layer wrapped around the datagram
// on the way out and peeled off the answer on the way back. It speaks both codecs itself rather
// than through the protocols' rows: a row per layer would cost an indirect call per layer per
// datagram.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/cancellation_token.hpp"
#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/method.hpp"
#include "udp/flow.hpp"
#include "udp/upstream.hpp"

namespace oxbrow::udp {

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

// Whether `hop` can be one layer of a stack: SOCKS5, or Shadowsocks with a method that carries UDP.
bool can_compose(const core::Hop& hop);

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

}  // namespace oxbrow::udp
