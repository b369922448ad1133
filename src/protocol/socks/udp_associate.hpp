#pragma once
// UDP through a SOCKS5 server (RFC 1928, RFC 1929 authentication): negotiate UDP ASSOCIATE on
// a TCP control connection under one deadline, then keep that connection in a keeper task for
// as long as the association is used.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/hop.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::socks {

class Socks5UpstreamError {
 public:
  enum class Kind {
    UnsupportedProtocol, UnsupportedMultiHop, TcpConnect, MethodRejected, AuthFailed, AssociateRejected,
    MalformedReply, InvalidRelayAddress, HandshakeTimeout, CredentialTooLong, DomainTooLong, Io,
  };
  Socks5UpstreamError(Kind kind) : kind_(kind) {}
  static Socks5UpstreamError tcp_connect(core::IoError e);
  static Socks5UpstreamError io(core::IoError e);
  static Socks5UpstreamError associate_rejected(uint8_t code);

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  core::IoError io_ = core::IoError::custom("");
  uint8_t code_ = 0;
};

struct Socks5UdpAssociation {
  boost::asio::ip::udp::endpoint relay_addr;
  // Cancelled when the control connection ends; cancelling it closes the control connection.
  core::async::CancellationToken token;
  // Not connected: datagrams go to `relay_addr` explicitly.
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
};

// Appends `address` in the SOCKS5 form: ATYP, the address, the port big-endian. A name over 255
// bytes is DomainTooLong and leaves `buffer` unchanged.
core::Result<void, Socks5UpstreamError> write_socks5_address(const core::TargetAddr& address,
                                                             std::vector<uint8_t>& buffer);

// How long the keeper holds a control connection at most.
inline constexpr std::chrono::seconds kControlConnectionLimit{300};

// Runs in the caller's task; on success one keeper task holds the control connection.
boost::asio::awaitable<core::Result<Socks5UdpAssociation, Socks5UpstreamError>> associate_socks5_udp(
    const core::Hop& hop, core::Clock::duration timeout, const boost::asio::ip::udp::endpoint& bind,
    const core::Clock& clock, const core::Resolver& resolver);

}  // namespace oxbrow::protocol::socks
