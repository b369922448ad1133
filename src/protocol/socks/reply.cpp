/*
 * Builds SOCKS reply messages and writes them to a client. The encoders produce complete byte
 * sequences, the send functions write them and turn stream errors into the protocol's error type,
 * and the reply classes choose the code and convert the outcome to a ReplyResult. The two reply
 * objects hold no state of their own, so one constant instance of each can serve all requests.
 */
#include "protocol/socks/reply.hpp"

#include "core/stream_io.hpp"
#include "protocol/socks/wire.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;
using core::write_all;
using inbound::ConnectFailure;
using inbound::ReplyResult;
using namespace wire;

namespace {

// Constant initialization makes these usable from other static initializers, and pointers to them
// stay valid for the whole program.
constinit const Socks5Reply kSocks5Reply;
constinit const Socks4Reply kSocks4Reply;

const net::ip::tcp::endpoint& unspecified_v4() {
  static const net::ip::tcp::endpoint endpoint(net::ip::address_v4::any(), 0);
  return endpoint;
}

// Wraps the protocol error for the generic reply interface. When it came from the stream, the
// underlying IoError is passed along too, so that callers can still reach it.
template <class E>
ReplyResult from_writer(const core::Result<void, E>& result) {
  if (result) return {};
  const E& e = result.error();
  return core::unexpected(
      core::AnyError::wrap(e, e.io_error() ? std::optional<core::IoError>(*e.io_error()) : std::nullopt));
}

net::awaitable<ReplyResult> send_socks5(core::BoxedStream& client, uint8_t code) {
  // The temporary address is passed by reference and lives until this full expression ends, which
  // includes the co_await. Storing the awaitable and awaiting it later would leave the reference
  // dangling.
  const auto result = co_await send_socks5_reply(client, code, SocksAddr());
  co_return from_writer(result);
}

net::awaitable<ReplyResult> send_socks4(core::BoxedStream& client, uint8_t code) {
  const auto result = co_await send_socks4_reply(client, unspecified_v4(), code);
  co_return from_writer(result);
}

}  // namespace

// Lays out version, code and a zero reserved byte, then lets the address append its type, octets
// and port. An IPv4 address makes 10 bytes in total. If encoding fails, the partial vector is
// dropped.
core::Result<std::vector<uint8_t>, Socks5Error> encode_socks5_reply(uint8_t code, const SocksAddr& bound) {
  std::vector<uint8_t> reply{0x05, code, 0x00};
  auto encoded = bound.encode_into(reply);
  if (!encoded) return core::unexpected(std::move(encoded).error());
  return reply;
}

std::array<uint8_t, 8> encode_socks4_reply(const net::ip::tcp::endpoint& bound, uint8_t code) {
  // The first byte of a SOCKS4 reply is 0, not the version 4. The port is big-endian: 1080 becomes
  // 04 38.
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
  // The encoded bytes are a local of the coroutine, so they stay alive while the write is
  // suspended.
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

// Several failure kinds share a code, so the client sees less detail than the ConnectFailure
// holds.
uint8_t socks5_reply_code(const ConnectFailure& failure) noexcept {
  using K = ConnectFailure::Kind;
  switch (failure.kind()) {
    // SOCKS5 defines no timeout code; TTL expired stands in for it.
    case K::Timeout: return kRepTtlExpired;
    case K::ConnectionRefused: return kRepConnectionRefused;
    case K::NetworkUnreachable: return kRepNetworkUnreachable;
    case K::HostUnreachable:
    case K::Dns: return kRepHostUnreachable;
    case K::PolicyDenied: return kRepNotAllowed;
    // These concern the path behind this proxy, for which there is no closer code. An upstream's
    // AuthFailed must not look like a refusal of the client's own login.
    case K::AuthFailed:
    case K::UpstreamUnavailable:
    case K::Hop:
    case K::Io: return kRepGeneralFailure;
  }
  return kRepGeneralFailure;
}

const inbound::Reply& socks5_connect_reply() noexcept { return kSocks5Reply; }
const inbound::Reply& socks4_connect_reply() noexcept { return kSocks4Reply; }

net::awaitable<ReplyResult> Socks5Reply::success(core::BoxedStream& client) const {
  co_return co_await send_socks5(client, kRepSucceeded);
}

net::awaitable<ReplyResult> Socks5Reply::failure(core::BoxedStream& client, const ConnectFailure& failure) const {
  co_return co_await send_socks5(client, socks5_reply_code(failure));
}

net::awaitable<ReplyResult> Socks4Reply::success(core::BoxedStream& client) const {
  co_return co_await send_socks4(client, kSocks4Granted);
}

// The failure is ignored because SOCKS4 has no codes for network causes.
net::awaitable<ReplyResult> Socks4Reply::failure(core::BoxedStream& client, const ConnectFailure&) const {
  co_return co_await send_socks4(client, kSocks4Rejected);
}

}  // namespace oxbrow::protocol::socks
