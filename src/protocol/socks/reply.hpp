#pragma once
// The SOCKS reply writers: the SOCKS5 reply (RFC 1928 section 6), the SOCKS4 reply and the
// username/password status (RFC 1929). Each builds the whole reply, then writes it in full.
// And the replies a SOCKS client gets to its connect, bound address 0.0.0.0 port 0.

#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "core/stream.hpp"
#include "inbound/connect_failure.hpp"
#include "inbound/reply.hpp"
#include "protocol/socks/error.hpp"
#include "protocol/socks/socks_addr.hpp"

namespace oxbrow::protocol::socks {

inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;

core::Result<std::vector<uint8_t>, Socks5Error> encode_socks5_reply(uint8_t code, const SocksAddr& bound);
// An IPv6 bound address is sent as 0.0.0.0 with its port.
std::array<uint8_t, 8> encode_socks4_reply(const boost::asio::ip::tcp::endpoint& bound, uint8_t code);
std::array<uint8_t, 2> encode_socks5_auth_reply(bool success);

// Nothing is written when the bound address cannot be encoded.
boost::asio::awaitable<core::Result<void, Socks5Error>> send_socks5_reply(core::BoxedStream& stream, uint8_t code,
                                                                          const SocksAddr& bound);
boost::asio::awaitable<core::Result<void, Socks4Error>> send_socks4_reply(core::BoxedStream& stream,
                                                                          const boost::asio::ip::tcp::endpoint& bound,
                                                                          uint8_t code);
boost::asio::awaitable<core::Result<void, Socks5Error>> send_socks5_auth_reply(core::BoxedStream& stream,
                                                                               bool success);

// The SOCKS5 REP code for a failure.
uint8_t socks5_reply_code(const inbound::ConnectFailure& failure) noexcept;

class Socks5Reply final : public inbound::Reply {
 public:
  core::InboundProtocol protocol() const noexcept override { return core::InboundProtocol::Socks5; }
  boost::asio::awaitable<inbound::ReplyResult> success(core::BoxedStream& client) const override;
  boost::asio::awaitable<inbound::ReplyResult> failure(core::BoxedStream& client,
                                                       const inbound::ConnectFailure& failure) const override;
};

// Granted (90) on success, rejected (91) on any failure.
class Socks4Reply final : public inbound::Reply {
 public:
  core::InboundProtocol protocol() const noexcept override { return core::InboundProtocol::Socks4; }
  boost::asio::awaitable<inbound::ReplyResult> success(core::BoxedStream& client) const override;
  boost::asio::awaitable<inbound::ReplyResult> failure(core::BoxedStream& client,
                                                       const inbound::ConnectFailure& failure) const override;
};

// The one instance of each that every CONNECT request carries.
const inbound::Reply& socks5_connect_reply() noexcept;
const inbound::Reply& socks4_connect_reply() noexcept;

}  // namespace oxbrow::protocol::socks
