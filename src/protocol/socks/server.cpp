/*
 * Runs the server side of the SOCKS5 and SOCKS4/4a handshakes and turns the client's request into
 * an AcceptedRequest. SOCKS5 goes through greeting, method selection, optional username/password
 * exchange and request; SOCKS4 reads one request and then decides on identity. Both take the
 * stream by value and move it into the result on success, together with a pointer to the matching
 * reply object. On failure the stream is dropped, so a refusal has to be written before returning.
 * Reads follow the wire order, since the bytes are consumed as they are read.
 */
#include "protocol/socks/server.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "core/encoding.hpp"
#include "core/stream_io.hpp"
#include "protocol/socks/reply.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "protocol/socks/wire.hpp"

namespace oxbrow::protocol::socks {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using inbound::ListenerAuth;
using inbound::ListenerCredentials;
using core::kUnexpectedEof;
using core::read_exact;

namespace {

using namespace wire;

// A fixed buffer for a received user name or password, wiped on every path out.
struct WipedField {
  // A one-byte length can't exceed 255, so any announced field fits.
  std::array<uint8_t, 255> bytes{};
  uint8_t length = 0;
  // OPENSSL_cleanse is used because a plain memset on a dying object may be optimized away.
  ~WipedField() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // Covers just the announced length, so length must have been received before this is called.
  std::span<uint8_t> span() { return {bytes.data(), length}; }
  // A view into the buffer, valid only while the field lives.
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
};

AcceptFailure socks5_failure(Socks5Error e) { return AcceptFailure::wrap(e); }
AcceptFailure socks5_io(core::IoError e) { return AcceptFailure::wrap(Socks5Error::io(std::move(e))); }
AcceptFailure socks4_failure(Socks4Error e) { return AcceptFailure::wrap(e); }

// Reads one length-prefixed RFC 1929 field.
net::awaitable<core::Result<void, core::IoError>> read_auth_field(core::BoxedStream& stream, WipedField& field) {
  // The length byte is received straight into the field, which sets the size of the span read
  // next. A zero length leaves an empty field.
  auto got = co_await read_exact(stream, std::span(&field.length, 1), kUnexpectedEof);
  if (!got) co_return got;
  co_return co_await read_exact(stream, field.span());
}

// The RFC 1929 exchange after method 0x02 was chosen; nothing means the client failed it.
net::awaitable<std::optional<ClientIdentity>> username_password(core::BoxedStream& stream, const ListenerAuth& auth,
                                                                const std::optional<core::IpAddr>& peer) {
  uint8_t version = 0;
  auto got = co_await read_exact(stream, std::span(&version, 1), kUnexpectedEof);
  // A read error, a wrong version and bad credentials all end in nullopt, so the caller answers
  // them alike.
  if (!got || version != 0x01) co_return std::nullopt;
  WipedField user, pass;
  auto user_read = co_await read_auth_field(stream, user);
  if (!user_read) co_return std::nullopt;
  auto pass_read = co_await read_auth_field(stream, pass);
  if (!pass_read) co_return std::nullopt;
  // The views point into user and pass, which live until this coroutine ends; both are wiped then.
  co_return inbound::authenticate(auth, peer, inbound::PresentedCredentials{user.text(), pass.text()});
}

// Reads bytes up to a NUL (not kept); at most 255 of them.
net::awaitable<core::Result<std::string, Socks4Error>> read_nul_terminated(core::BoxedStream& stream,
                                                                           Socks4Error too_long,
                                                                           std::string_view what) {
  std::string text;
  for (;;) {
    auto got = co_await core::read_byte(stream);
    if (!got) co_return core::unexpected(Socks4Error::io(std::move(got).error()));
    // An empty optional means the stream ended before the NUL, unlike a read error, which is
    // reported as Io above.
    if (!*got) co_return core::unexpected(Socks4Error::malformed_request(fmt::format("unexpected EOF reading {}", what)));
    const uint8_t byte = **got;
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
    // Checked after the append: 255 bytes followed by a NUL pass, and a 256th non-NUL byte fails.
    // This bounds memory for a client that never sends the NUL.
    if (text.size() > 255) co_return core::unexpected(std::move(too_long));
  }
  if (!core::is_valid_utf8(text)) {
    co_return core::unexpected(Socks4Error::malformed_request(fmt::format("invalid UTF-8 in {}", what)));
  }
  co_return text;
}

}  // namespace

// The peer address matters for listeners with credentials, where it may stand in for a login
// through the reuse cache.
net::awaitable<AcceptResult> socks5_server_handshake(core::BoxedStream stream, const ListenerAuth& auth,
                                                     std::optional<core::IpAddr> peer) {
  std::array<uint8_t, 2> greeting{};
  // The version is read alone so that a wrong one is reported without waiting for further bytes.
  auto got = co_await read_exact(stream, std::span(greeting.data(), 1), kUnexpectedEof);
  if (!got) co_return core::unexpected(socks5_io(std::move(got).error()));
  if (greeting[0] != 0x05) co_return core::unexpected(socks5_failure(Socks5Error::unsupported_version(greeting[0])));
  got = co_await read_exact(stream, std::span(greeting.data() + 1, 1), kUnexpectedEof);
  if (!got) co_return core::unexpected(socks5_io(std::move(got).error()));
  std::array<uint8_t, 255> methods_buf{};
  // A count of zero gives an empty span, so no method matches and negotiation fails below.
  const auto methods = std::span(methods_buf.data(), greeting[1]);
  got = co_await read_exact(stream, methods);
  if (!got) co_return core::unexpected(socks5_io(std::move(got).error()));
  auto offers = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };

  ClientIdentity identity;
  // Starts as a refusal; a branch below must find an offered method to change it.
  uint8_t choice = kMethodNoAcceptable;
  const ListenerCredentials* expected = auth.listener_credentials();
  // Without credentials only no-auth is accepted, so a client offering just username/password is
  // turned away.
  if (!expected) {
    if (offers(kMethodNoAuth)) choice = kMethodNoAuth;
  } else {
    auto remembered = inbound::remembered_identity(auth, peer, inbound::OnReuse::Keep);
    // A remembered client may skip the login if it offers no-auth. One that offers only
    // username/password still logs in, and an unknown client offering only no-auth is refused.
    if (remembered && offers(kMethodNoAuth)) {
      choice = kMethodNoAuth;
      identity = std::move(*remembered);
    } else if (offers(kMethodUserPass)) {
      choice = kMethodUserPass;
    }
  }
  const std::array<uint8_t, 2> selection{0x05, choice};
  auto sent = co_await core::write_all(stream, selection);
  if (!sent) co_return core::unexpected(socks5_io(std::move(sent).error()));
  // Tested after the write, so the client receives the refusal before the stream is dropped.
  if (choice == kMethodNoAcceptable) co_return core::unexpected(socks5_failure(Socks5Error::method_negotiation_failed()));

  if (choice == kMethodUserPass) {
    auto proven = co_await username_password(stream, auth, peer);
    if (!proven) {
      // The write result is ignored: the handshake has failed already, and the authentication
      // failure is what the caller needs to see.
      auto ignored = co_await send_socks5_auth_reply(stream, false);
      (void)ignored;
      co_return core::unexpected(AcceptFailure::authentication_failed());
    }
    identity = std::move(*proven);
    // The client waits for this status before it sends its request, so it must precede the reads
    // below.
    auto ok = co_await send_socks5_auth_reply(stream, true);
    if (!ok) co_return core::unexpected(socks5_failure(std::move(ok).error()));
  }

  std::array<uint8_t, 3> head{};
  // Reads one byte at a time so that a bad version, command or reserved byte is reported at once,
  // even if the client sends nothing more.
  for (std::size_t i = 0; i < head.size(); ++i) {
    got = co_await read_exact(stream, std::span(head.data() + i, 1), kUnexpectedEof);
    if (!got) co_return core::unexpected(socks5_io(std::move(got).error()));
    if (i == 0 && head[0] != 0x05) co_return core::unexpected(socks5_failure(Socks5Error::unsupported_version(head[0])));
    // BIND lies in this range and passes here; it is refused after its address has been read.
    if (i == 1 && (head[1] < kCmdConnect || head[1] > kCmdUdpAssociate)) {
      co_return core::unexpected(socks5_failure(Socks5Error::unsupported_command(head[1])));
    }
    if (i == 2 && head[2] != 0x00) co_return core::unexpected(socks5_failure(Socks5Error::invalid_reserved_byte(head[2])));
  }
  auto address = co_await SocksAddr::read(stream, kUnexpectedEof);
  if (!address) co_return core::unexpected(socks5_failure(socks5_error(address.error(), "invalid domain: ")));

  switch (head[1]) {
    case kCmdConnect: {
      // For a domain this keeps the name; nothing is resolved here.
      auto target = address->to_target();
      co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), std::move(target), std::move(identity),
                                                         &socks5_connect_reply()}};
    }
    case kCmdUdpAssociate: {
      auto target = address->to_target();
      co_return AcceptedRequest{AcceptedRequest::UdpAssociate{std::move(stream), std::move(identity), std::move(target)}};
    }
    // The range check above leaves BIND as the one command that gets here. The refusal echoes the
    // requested address, and a failed write does not replace the error returned.
    default: {
      auto refused = co_await send_socks5_reply(stream, kRepCommandNotSupported, *address);
      (void)refused;
      co_return core::unexpected(socks5_failure(Socks5Error::unsupported_command(kCmdBind)));
    }
  }
}

net::awaitable<AcceptResult> socks4_server_handshake(core::BoxedStream stream, const ListenerAuth& auth,
                                                     std::optional<core::IpAddr> peer) {
  std::array<uint8_t, 8> header{};
  // All 8 fixed bytes are read before any is checked, so a shorter request is an Io error even if
  // its version is wrong.
  auto got = co_await read_exact(stream, header);
  if (!got) co_return core::unexpected(socks4_failure(Socks4Error::io(std::move(got).error())));
  if (header[0] != 0x04) co_return core::unexpected(socks4_failure(Socks4Error::invalid_version(header[0])));
  if (header[1] != 0x01) co_return core::unexpected(socks4_failure(Socks4Error::unsupported_command(header[1])));
  // The port is big-endian: 01 BB is 443.
  const uint16_t port = static_cast<uint16_t>((header[2] << 8) | header[3]);
  const core::Ipv4Addr dst_ip(std::array<uint8_t, 4>{header[4], header[5], header[6], header[7]});

  // The user ID comes before the SOCKS4a domain on the wire, so it must be consumed even when it
  // isn't used.
  auto user_id = co_await read_nul_terminated(stream, Socks4Error::user_id_too_long(), "user ID");
  if (!user_id) co_return core::unexpected(socks4_failure(std::move(user_id).error()));

  core::TargetAddr target{core::TargetHost(core::IpAddr(dst_ip)), port};
  const bool socks4a = header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] != 0;
  if (socks4a) {
    auto domain = co_await read_nul_terminated(stream, Socks4Error::domain_too_long(), "domain");
    if (!domain) co_return core::unexpected(socks4_failure(std::move(domain).error()));
    if (domain->empty()) {
      co_return core::unexpected(socks4_failure(Socks4Error::malformed_request("empty domain in SOCKS4a request")));
    }
    target = core::TargetAddr{core::TargetHost::domain(std::move(*domain)), port};
  }

  ClientIdentity identity;
  if (!auth.listener_credentials()) {
    // On an open listener the user ID is an unverified claim that merely labels the client. An
    // empty one leaves the default identity.
    if (!user_id->empty()) identity = ClientIdentity::user_id(std::move(*user_id));
  } else if (auto remembered = inbound::remembered_identity(auth, peer, inbound::OnReuse::Renew)) {
    identity = std::move(*remembered);
  } else {
    const net::ip::tcp::endpoint unbound(net::ip::address_v4::any(), 0);
    auto refused = co_await send_socks4_reply(stream, unbound, kSocks4Rejected);
    (void)refused;
    co_return core::unexpected(AcceptFailure::authentication_failed());
  }
  co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), std::move(target), std::move(identity),
                                                     &socks4_connect_reply()}};
}

}  // namespace oxbrow::protocol::socks
