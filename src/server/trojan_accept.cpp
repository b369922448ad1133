/*
 * Reads the head of a Trojan connection and turns it into a Connect request. The acceptor reads
 * the password hash and checks it; on a match, read_request takes over the same stream and reads
 * the command and target. On a mismatch the client is refused or, when a fallback is set,
 * tunnelled there with the bytes already read put back in front. Both paths depend on how much has
 * been consumed, so the sizes and order of the reads must stay in step.
 */
#include "server/trojan_accept.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "protocol/trojan/error.hpp"
#include "protocol/trojan/hash.hpp"
#include "protocol/trojan/request.hpp"
#include "core/prefixed_stream.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using protocol::trojan::TrojanError;

namespace {

constexpr const char* kTarget = "oxbrow_server::accept";
constexpr std::size_t kHashAndCrlf = protocol::trojan::kHashLength + 2;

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

// Keeps a broken stream apart from a malformed address: only Kind::Io becomes an I/O failure, the
// other kinds become protocol errors.
AcceptResult address_failure(const protocol::socks::SocksAddrError& e) {
  using Kind = protocol::socks::SocksAddrError::Kind;
  switch (e.kind()) {
    case Kind::Io: return core::unexpected(AcceptFailure::io(e.io_error()));
    case Kind::UnknownType: return protocol_failure(fmt::format("unsupported ATYP: 0x{:02x}", e.atyp()));
    case Kind::InvalidDomain: return protocol_failure("invalid domain UTF-8");
    default: return protocol_failure(e.to_string());
  }
}

// After an accepted hash: CR LF, CMD, the address, CR LF.
net::awaitable<AcceptResult> read_request(core::BoxedStream stream) {
  std::array<uint8_t, 3> crlf_cmd{};
  auto got = co_await core::read_exact(stream, crlf_cmd);
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  // The hash has matched by now, yet a wrong delimiter here still counts as failed authentication,
  // while a wrong one after the address is a protocol error.
  if (!is_crlf(crlf_cmd[0], crlf_cmd[1])) co_return trojan_failure(TrojanError::auth_failed());
  if (crlf_cmd[2] != protocol::trojan::kCmdConnect) {
    co_return protocol_failure(fmt::format("unsupported command: 0x{:02x} (only CONNECT is supported)", crlf_cmd[2]));
  }
  auto address = co_await protocol::socks::SocksAddr::read(stream);
  if (!address) co_return address_failure(address.error());
  if (address->is_domain() && address->domain().name.empty()) co_return protocol_failure("empty domain");
  std::array<uint8_t, 2> trailer{};
  got = co_await core::read_exact(stream, trailer);
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  if (!is_crlf(trailer[0], trailer[1])) co_return protocol_failure("missing trailing CRLF");
  co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), trojan_target(*address), ClientIdentity(),
                                                     ClientProtocol::Trojan, ReplyContext::Trojan}};
}

}  // namespace

net::awaitable<AcceptResult> TrojanAcceptor::accept(core::BoxedStream stream, std::optional<uint8_t> first_byte,
                                                    std::optional<core::IpAddr>) const {
  std::vector<uint8_t> consumed(kHashAndCrlf);
  // The hash's first byte comes from the caller, and the read below fills the buffer from index 1,
  // so the caller must have taken that byte off the stream.
  consumed[0] = first_byte.value_or(0);
  // Stops short of the CR LF, because read_request expects to read it together with the command
  // byte.
  auto got = co_await core::read_exact(stream, std::span(consumed.data() + 1, protocol::trojan::kHashLength - 1));
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  std::array<uint8_t, protocol::trojan::kHashLength> hash{};
  std::copy_n(consumed.begin(), hash.size(), hash.begin());
  if (protocol::trojan::verify_trojan_password(hash, settings_.password.expose())) {
    co_return co_await read_request(std::move(stream));
  }
  if (!settings_.fallback) co_return core::unexpected(AcceptFailure::authentication_failed());

  // Only the fallback path reads the delimiter here, to complete the bytes it replays.
  got = co_await core::read_exact(stream, std::span(consumed.data() + protocol::trojan::kHashLength, 2));
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  const uint8_t d0 = consumed[kHashAndCrlf - 2], d1 = consumed[kHashAndCrlf - 1];
  if (!is_crlf(d0, d1)) {
    // A wrong delimiter is logged but does not end the connection; the two bytes are replayed as
    // they came.
    OXBROW_WARN(kTarget, "trojan fallback delimiter was not CRLF", {"delimiter", fmt::format("[{}, {}]", d0, d1)});
  }
  // The fallback text is parsed for each connection that needs it, so an invalid one shows up as
  // that client's failure.
  auto fallback = core::TargetAddr::parse(*settings_.fallback);
  if (!fallback) {
    co_return core::unexpected(AcceptFailure::message("invalid trojan fallback address: " + fallback.error()));
  }
  OXBROW_DEBUG(kTarget, "trojan auth failed, falling back to " + *settings_.fallback);
  // The fallback server sees the client's stream from its first byte, hash included, and the
  // request carries a default identity.
  co_return AcceptedRequest{AcceptedRequest::Connect{core::PrefixedStream::make(std::move(consumed), std::move(stream)),
                                                     std::move(*fallback), ClientIdentity(), ClientProtocol::Trojan,
                                                     ReplyContext::Trojan}};
}

}  // namespace oxbrow::server
