/*
 * Decides what becomes of an incoming Trojan connection. `accept` gathers the password hash byte
 * by byte and, if it verifies, gives the stream to `read_request`, which parses the CONNECT
 * target. Otherwise the bytes read so far are put back in front of the stream and the connection
 * is directed to the configured fallback, or refused if there is none. Those bytes are collected
 * in one buffer from the start, since the fallback depends on none being lost. Once the hash has
 * verified, errors in the request are returned as failures and no longer lead to the fallback.
 */
#include "protocol/trojan/accept.hpp"

#include <array>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ip.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "protocol/trojan/error.hpp"
#include "protocol/trojan/hash.hpp"
#include "protocol/trojan/request.hpp"
#include "core/prefixed_stream.hpp"

namespace oxbrow::protocol::trojan {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;

namespace {

// Accepted requests carry a pointer to this object, so it needs static storage to outlive them.
constinit const inbound::SilentReply kTrojanReply(core::InboundProtocol::Trojan);

constexpr const char* kTarget = "oxbrow_server::accept";
// 56 hash characters plus CR and LF: 58 bytes.
constexpr std::size_t kHashAndCrlf = kHashLength + 2;

AcceptResult trojan_failure(const TrojanError& e) { return core::unexpected(AcceptFailure::wrap(e)); }
AcceptResult protocol_failure(std::string text) { return trojan_failure(TrojanError::protocol(std::move(text))); }

bool is_crlf(uint8_t a, uint8_t b) { return a == '\r' && b == '\n'; }

// A name that is an IP address text becomes an IP target, as clients send IPs as text.
core::TargetAddr trojan_target(const protocol::socks::SocksAddr& address) {
  core::TargetAddr target = address.to_target();
  if (target.host.is_domain()) {
    if (auto ip = core::parse_ip(target.host.domain_name())) target.host = core::TargetHost(*ip);
  }
  return target;
}

// A failed read stays an I/O failure, while bytes that arrived but make no sense become protocol
// errors, for example "unsupported ATYP: 0x05".
AcceptResult address_failure(const protocol::socks::SocksAddrError& e) {
  using Kind = protocol::socks::SocksAddrError::Kind;
  switch (e.kind()) {
    case Kind::Io: return core::unexpected(AcceptFailure::io(e.io_error()));
    case Kind::UnknownType: return protocol_failure(fmt::format("unsupported ATYP: 0x{:02x}", e.atyp()));
    case Kind::InvalidDomain: return protocol_failure("invalid domain UTF-8");
    default: return protocol_failure(e.to_string());
  }
}

// How far the client got with the hash and its CR LF: all of it, up to a byte no Trojan client
// sends there, or up to the handshake deadline, which cancels the pending read.
enum class Prefix { Complete, Invalid, CutShort };

// The hash travels as lower-case hex, then CR LF.
bool could_stand_at(std::size_t position, uint8_t byte) {
  // Positions 0 to 55 are hash digits, 56 is CR and 57 is LF. Callers stop at 58, so no later
  // position is asked about.
  if (position < kHashLength) return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
  return byte == (position == kHashLength ? '\r' : '\n');
}

// Reads into `bytes` until it holds `until` bytes, as they arrive, so that a client that is not
// speaking Trojan is known at its first wrong byte rather than after a request's worth.
net::awaitable<core::Result<Prefix, core::IoError>> read_prefix(core::BoxedStream& stream, std::vector<uint8_t>& bytes,
                                                                std::size_t until) {
  for (std::size_t checked = 0;;) {
    // Runs before the first read as well, so a byte handed in by the caller is judged without
    // waiting for more.
    for (; checked < bytes.size(); ++checked) {
      if (!could_stand_at(checked, bytes[checked])) co_return Prefix::Invalid;
    }
    if (bytes.size() >= until) co_return Prefix::Complete;
    const std::size_t held = bytes.size();
    // Room is made only up to `until`, so bytes beyond it stay in the stream for the next reader.
    // After the read the buffer is trimmed to what arrived: 10 held and 5 read leave 15.
    bytes.resize(until);
    auto [ec, n] = co_await stream.async_read_some(net::buffer(bytes.data() + held, until - held),
                                                   net::as_tuple(net::use_awaitable));
    bytes.resize(held + n);
    // Bytes that came together with an error are checked first; the error shows up again on the
    // next read.
    if (n > 0) continue;
    // The bytes gathered so far remain in `bytes`, so the caller can still pass them on.
    if (ec == net::error::operation_aborted) co_return Prefix::CutShort;
    if (!ec || ec == net::error::eof) co_return core::unexpected(core::IoError::custom(std::string(core::kEarlyEof)));
    co_return core::unexpected(core::IoError::from_error_code(ec));
  }
}

// After an accepted hash: CR LF, CMD, the address, CR LF.
net::awaitable<AcceptResult> read_request(core::BoxedStream stream) {
  std::array<uint8_t, 3> crlf_cmd{};
  auto got = co_await core::read_exact(stream, crlf_cmd);
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  // A correct hash without its CR LF still counts as failed authentication.
  if (!is_crlf(crlf_cmd[0], crlf_cmd[1])) co_return trojan_failure(TrojanError::auth_failed());
  if (crlf_cmd[2] != kCmdConnect) {
    co_return protocol_failure(fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", crlf_cmd[2]));
  }
  auto address = co_await protocol::socks::SocksAddr::read(stream);
  if (!address) co_return address_failure(address.error());
  if (address->is_domain() && address->domain().name.empty()) co_return protocol_failure("empty domain");
  std::array<uint8_t, 2> trailer{};
  got = co_await core::read_exact(stream, trailer);
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  if (!is_crlf(trailer[0], trailer[1])) co_return protocol_failure("missing trailing CRLF");
  // The stream moves into the request, which owns it from here on.
  co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), trojan_target(*address), ClientIdentity(),
                                                     &kTrojanReply}};
}

}  // namespace

net::awaitable<AcceptResult> TrojanAcceptor::accept(core::BoxedStream stream, std::optional<uint8_t> first_byte,
                                                    std::optional<core::IpAddr>) const {
  std::vector<uint8_t> consumed;
  consumed.reserve(kHashAndCrlf);
  // The byte already taken from the stream goes in first, keeping the buffer in arrival order.
  if (first_byte) consumed.push_back(*first_byte);
  auto hash_read = co_await read_prefix(stream, consumed, kHashLength);
  if (!hash_read) co_return core::unexpected(AcceptFailure::io(hash_read.error()));
  if (*hash_read == Prefix::Complete) {
    std::array<uint8_t, kHashLength> hash{};
    std::copy_n(consumed.begin(), hash.size(), hash.begin());
    // Verified before CR LF is read, because `read_request` expects those two bytes still in the
    // stream.
    if (verify_trojan_password(hash, settings_.password.expose())) {
      co_return co_await read_request(std::move(stream));
    }
  }
  if (!settings_.fallback) {
    // A cancelled wait is reported as an aborted read, so a slow client is not mistaken for one
    // with a wrong password.
    if (*hash_read == Prefix::CutShort) {
      co_return core::unexpected(AcceptFailure::io(core::IoError::from_error_code(net::error::operation_aborted)));
    }
    co_return core::unexpected(AcceptFailure::authentication_failed());
  }

  // A complete but wrong hash may still be followed by CR LF. Any outcome except a read error
  // continues to the fallback; a wrong delimiter is merely logged, with bytes 13 and 65 shown as
  // "[13, 65]".
  if (*hash_read == Prefix::Complete) {
    auto delimiter_read = co_await read_prefix(stream, consumed, kHashAndCrlf);
    if (!delimiter_read) co_return core::unexpected(AcceptFailure::io(delimiter_read.error()));
    if (*delimiter_read == Prefix::Invalid) {
      OXBROW_WARN(kTarget, "trojan fallback delimiter was not CRLF",
                  {"delimiter", fmt::format("[{}]", fmt::join(std::span(consumed).subspan(kHashLength), ", "))});
    }
  }
  // Parsed for each connection that falls back, so an unusable setting surfaces here and not at
  // construction.
  auto fallback = core::TargetAddr::parse(*settings_.fallback);
  if (!fallback) {
    co_return core::unexpected(AcceptFailure::message("invalid trojan fallback address: " + fallback.error()));
  }
  OXBROW_DEBUG(kTarget, "trojan auth failed, falling back to " + *settings_.fallback);
  co_return AcceptedRequest{AcceptedRequest::Connect{core::PrefixedStream::make(std::move(consumed), std::move(stream)),
                                                     std::move(*fallback), ClientIdentity(), &kTrojanReply}};
}

}  // namespace oxbrow::protocol::trojan
