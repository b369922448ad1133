/*
 * Performs the client handshakes that turn a connected stream into a tunnel through a SOCKS
 * server. The SOCKS5 path runs strictly in turn: offer methods, authenticate if the server picks
 * that, send the request, then read the reply to its end. The SOCKS4 path checks its arguments,
 * sends one request and reads one fixed-size reply. Both read no further than the reply, so the
 * next byte on the stream belongs to the tunnel, and the first failure ends the exchange with a
 * typed error.
 */
#include "protocol/socks/client.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/stream_io.hpp"
#include "protocol/socks/wire.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;
using core::kUnexpectedEof;
using core::read_byte;
using core::read_exact;
using core::write_all;

namespace {

using namespace wire;

// SOCKS5 sends these lengths in a single byte, hence the limit; the SOCKS4 fields end in a zero
// byte instead but are held to the same bound.
constexpr std::size_t kMaxField = 255;

// A one-byte field; a stream that ends before it is an unexpected end of file.
net::awaitable<core::Result<uint8_t, core::IoError>> read_field(core::BoxedStream& stream) {
  // The result has two layers: an I/O error outside, and inside an optional that is empty when the
  // stream has ended.
  auto got = co_await read_byte(stream);
  if (!got) co_return core::unexpected(std::move(got).error());
  if (!*got) co_return core::unexpected(core::IoError::custom(std::string(kUnexpectedEof)));
  co_return **got;
}

void append(std::vector<uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Network byte order, high byte first: port 443 is 0x01bb and goes out as 0x01, 0xbb.
void append_port(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
}

net::awaitable<core::Result<void, Socks5Error>> send(core::BoxedStream& stream, const std::vector<uint8_t>& bytes) {
  auto written = co_await write_all(stream, bytes);
  if (!written) co_return core::unexpected(Socks5Error::io(std::move(written).error()));
  co_return core::Result<void, Socks5Error>{};
}

// Runs the username/password exchange, once the server has chosen that method. User "bob" with
// password "pw" makes 3 + 3 + 2 = 8 bytes: version, 3, "bob", 2, "pw".
net::awaitable<core::Result<void, Socks5Error>> authenticate(core::BoxedStream& stream,
                                                             const core::HopCredentials& credentials) {
  const std::string_view user = credentials.username.expose();
  const std::string_view pass = credentials.password.expose();
  // Checked before the casts below, which would turn a length of 256 into 0 and garble the
  // message.
  if (user.size() > kMaxField || pass.size() > kMaxField) co_return core::unexpected(Socks5Error::credentials_too_long());
  std::vector<uint8_t> request;
  // The exact final size, so the vector does not reallocate while it is filled; a reallocation
  // would leave a copy of the password in freed memory that the cleanse below cannot reach.
  request.reserve(3 + user.size() + pass.size());
  request.push_back(kUserPassVersion);
  request.push_back(static_cast<uint8_t>(user.size()));
  append(request, user);
  request.push_back(static_cast<uint8_t>(pass.size()));
  append(request, pass);
  // The result is looked at only after the cleanse, so the buffer is wiped on a failed send too.
  auto sent = co_await send(stream, request);
  // The request held the password in clear.
  OPENSSL_cleanse(request.data(), request.size());
  if (!sent) co_return sent;
  auto version = co_await read_field(stream);
  if (!version) co_return core::unexpected(Socks5Error::io(std::move(version).error()));
  if (*version != kUserPassVersion) co_return core::unexpected(Socks5Error::unsupported_version(*version));
  auto status = co_await read_field(stream);
  if (!status) co_return core::unexpected(Socks5Error::io(std::move(status).error()));
  // Zero is the one success status; every other value is a refusal.
  if (*status != 0) co_return core::unexpected(Socks5Error::auth_failed());
  co_return core::Result<void, Socks5Error>{};
}

}  // namespace

net::awaitable<core::Result<void, Socks5Error>> socks5_client_connect(
    core::BoxedStream& stream, SocksAddr target, std::optional<core::HopCredentials> credentials) {
  // Version, number of methods, then the methods. With credentials the count becomes 2 and a
  // fourth byte is appended, so the two must change together.
  std::vector<uint8_t> greeting{kSocks5Version, 1, kMethodNoAuth};
  if (credentials) {
    greeting[1] = 2;
    greeting.push_back(kMethodUserPass);
  }
  auto sent = co_await send(stream, greeting);
  if (!sent) co_return sent;

  auto version = co_await read_field(stream);
  if (!version) co_return core::unexpected(Socks5Error::io(std::move(version).error()));
  if (*version != kSocks5Version) co_return core::unexpected(Socks5Error::unsupported_version(*version));
  auto method = co_await read_field(stream);
  if (!method) co_return core::unexpected(Socks5Error::io(std::move(method).error()));
  // The server may still pick "no authentication" when credentials were offered, and then they are
  // not sent. If it picks username/password without an offer, the last branch reports the method
  // as unsupported.
  if (*method == kMethodUserPass && credentials) {
    auto authenticated = co_await authenticate(stream, *credentials);
    if (!authenticated) co_return authenticated;
  } else if (*method == kMethodNoAcceptable) {
    co_return core::unexpected(Socks5Error::method_negotiation_failed());
  } else if (*method != kMethodNoAuth) {
    co_return core::unexpected(Socks5Error::unsupported_auth_method(*method));
  }

  // The name's length has to fit the one-byte field of the encoded address.
  if (target.is_domain() && target.domain().name.size() > kMaxField) {
    co_return core::unexpected(Socks5Error::address_too_long());
  }
  std::vector<uint8_t> request{kSocks5Version, kCmdConnect, 0x00};
  // Room for the longest request: 3 bytes already present, address type, name length, up to 255
  // bytes of name and 2 of port.
  request.reserve(7 + 255);
  auto encoded = target.encode_into(request);
  if (!encoded) co_return encoded;
  sent = co_await send(stream, request);
  if (!sent) co_return sent;

  auto reply_version = co_await read_field(stream);
  if (!reply_version) co_return core::unexpected(Socks5Error::io(std::move(reply_version).error()));
  if (*reply_version != kSocks5Version) co_return core::unexpected(Socks5Error::unsupported_version(*reply_version));
  auto code = co_await read_field(stream);
  if (!code) co_return core::unexpected(Socks5Error::io(std::move(code).error()));
  // Read only to move past it; its value is not checked.
  auto reserved = co_await read_field(stream);
  if (!reserved) co_return core::unexpected(Socks5Error::io(std::move(reserved).error()));
  // The bound address is read whole and dropped; a bad name in it counts only after a
  // success code.
  auto bound = co_await SocksAddr::read(stream);
  const bool bad_name = !bound && bound.error().kind() == SocksAddrError::Kind::InvalidDomain;
  if (!bound && !bad_name) co_return core::unexpected(socks5_error(bound.error(), ""));
  // The server's code takes precedence over a bad name: code 0x05 with an invalid name gives
  // "SOCKS5 server returned error: 0x05", while code 0 with the same name fails on the name below.
  if (*code != 0) {
    co_return core::unexpected(
        Socks5Error::connection_failed(fmt::format("SOCKS5 server returned error: 0x{:02x}", *code)));
  }
  if (bad_name) co_return core::unexpected(socks5_error(bound.error(), "invalid domain in reply: "));
  co_return core::Result<void, Socks5Error>{};
}

// All argument checks come before the first write, so a target or user ID refused here leaves the
// stream untouched.
net::awaitable<core::Result<void, Socks4Error>> socks4_client_connect(core::BoxedStream& stream,
                                                                      core::TargetAddr target,
                                                                      core::SecretString user_id) {
  if (user_id.size() > kMaxField) co_return core::unexpected(Socks4Error::user_id_too_long());
  const bool domain = target.host.is_domain();
  if (domain && target.host.domain_name().size() > kMaxField) co_return core::unexpected(Socks4Error::domain_too_long());
  if (!domain && !target.host.ip().is_v4()) co_return core::unexpected(Socks4Error::unsupported_address_type());

  std::vector<uint8_t> request;
  request.reserve(64);
  request.push_back(0x04);
  request.push_back(kCmdConnect);
  append_port(request, target.port);
  if (domain) {
    // The SOCKS4a marker: an address of the form 0.0.0.x with x not zero tells the server that a
    // domain name follows the user ID.
    request.insert(request.end(), {0x00, 0x00, 0x00, 0x01});
  } else {
    const auto octets = target.host.ip().to_v4().to_bytes();
    request.insert(request.end(), octets.begin(), octets.end());
  }
  append(request, user_id.expose());
  // The terminator is sent even for an empty user ID, since the server finds the end of the field
  // by it.
  request.push_back(0x00);
  if (domain) {
    append(request, target.host.domain_name());
    request.push_back(0x00);
  }
  auto written = co_await write_all(stream, request);
  if (!written) co_return core::unexpected(Socks4Error::io(std::move(written).error()));

  // The reply is always 8 bytes: version, status, port and address. The last six are read so that
  // they do not end up in the tunnel's data, and are then ignored.
  std::array<uint8_t, 8> reply{};
  auto read = co_await read_exact(stream, reply);
  if (!read) co_return core::unexpected(Socks4Error::io(std::move(read).error()));
  // A SOCKS4 reply carries version 0 here, not the 4 of the request.
  if (reply[0] != 0x00) co_return core::unexpected(Socks4Error::invalid_version(reply[0]));
  // Only 0x5a grants the request. The three refusals with a defined meaning get their own errors,
  // and any other status is kept as a raw byte in the error.
  switch (reply[1]) {
    case 0x5a: co_return core::Result<void, Socks4Error>{};
    case 0x5b: co_return core::unexpected(Socks4Error::connection_failed());
    case 0x5c: co_return core::unexpected(Socks4Error::failed_no_ident());
    case 0x5d: co_return core::unexpected(Socks4Error::failed_different_user());
    default: co_return core::unexpected(Socks4Error::unknown_status(reply[1]));
  }
}

}  // namespace oxbrow::protocol::socks
