#include "protocol/socks/reply.hpp"

#include "core/stream_io.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;
using core::write_all;

core::Result<std::vector<uint8_t>, Socks5Error> encode_socks5_reply(uint8_t code, const SocksAddr& bound) {
  std::vector<uint8_t> reply{0x05, code, 0x00};
  auto encoded = bound.encode_into(reply);
  if (!encoded) return core::unexpected(std::move(encoded).error());
  return reply;
}

std::array<uint8_t, 8> encode_socks4_reply(const net::ip::tcp::endpoint& bound, uint8_t code) {
  std::array<uint8_t, 8> reply{0x00, code, static_cast<uint8_t>(bound.port() >> 8),
                               static_cast<uint8_t>(bound.port() & 0xff), 0, 0, 0, 0};
  if (bound.address().is_v4()) {
    const auto octets = bound.address().to_v4().to_bytes();
    std::copy(octets.begin(), octets.end(), reply.begin() + 4);
  }
  return reply;
}

std::array<uint8_t, 2> encode_socks5_auth_reply(bool success) {
  return {0x01, static_cast<uint8_t>(success ? 0x00 : 0x01)};
}

net::awaitable<core::Result<void, Socks5Error>> send_socks5_reply(core::BoxedStream& stream, uint8_t code,
                                                                  const SocksAddr& bound) {
  auto reply = encode_socks5_reply(code, bound);
  if (!reply) co_return core::unexpected(std::move(reply).error());
  auto written = co_await write_all(stream, *reply);
  if (!written) co_return core::unexpected(Socks5Error::io(std::move(written).error()));
  co_return core::Result<void, Socks5Error>{};
}

net::awaitable<core::Result<void, Socks4Error>> send_socks4_reply(core::BoxedStream& stream,
                                                                  const net::ip::tcp::endpoint& bound, uint8_t code) {
  const auto reply = encode_socks4_reply(bound, code);
  auto written = co_await write_all(stream, reply);
  if (!written) co_return core::unexpected(Socks4Error::io(std::move(written).error()));
  co_return core::Result<void, Socks4Error>{};
}

net::awaitable<core::Result<void, Socks5Error>> send_socks5_auth_reply(core::BoxedStream& stream, bool success) {
  const auto reply = encode_socks5_auth_reply(success);
  auto written = co_await write_all(stream, reply);
  if (!written) co_return core::unexpected(Socks5Error::io(std::move(written).error()));
  co_return core::Result<void, Socks5Error>{};
}

}  // namespace oxbrow::protocol::socks
