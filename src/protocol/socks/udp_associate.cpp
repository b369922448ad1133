/*
 * Opens a UDP association through a single SOCKS5 hop. Control runs from the public entry point,
 * which sets one deadline, into a chain of coroutines that connect over TCP, agree on an
 * authentication method, request the association and bind a local UDP socket. The order is fixed,
 * because each step reads the control stream exactly where the previous one stopped. Failures
 * travel back as result values, and on success the stream moves into a detached keeper task that
 * shares a cancellation token with the returned association.
 */
#include "protocol/socks/udp_associate.hpp"

#include <array>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/deadline.hpp"
#include "core/dial.hpp"
#include "core/encoding.hpp"
#include "core/ip.hpp"
#include "core/stream_io.hpp"
#include "core/udp_socket.hpp"
#include "protocol/socks/socks_addr.hpp"

namespace oxbrow::protocol::socks {
namespace {

namespace net = boost::asio;
using Error = Socks5UpstreamError;
using K = Error::Kind;
// Shorthand for the result type of the steps below, with the error type fixed.
template <class T>
using Res = core::Result<T, Error>;

// Takes a bare `K` value as well, since the error's constructor from a kind is implicit. Steps
// that return a value use `core::unexpected` directly, because this yields `Res<void>`.
Res<void> fail(Error e) { return core::unexpected(std::move(e)); }

// The read has two layers: an outer error for a failed read and an inner empty value for a stream
// that ended. Both become an Io error, so callers have just one failure to check.
net::awaitable<Res<uint8_t>> read_u8(core::BoxedStream& control) {
  auto byte = co_await core::read_byte(control);
  if (!byte) co_return core::unexpected(Error::io(byte.error()));
  if (!*byte) co_return core::unexpected(Error::io(core::IoError::custom(std::string(core::kUnexpectedEof))));
  co_return **byte;
}

// Succeeds only once the whole span is filled, so the caller sizes it to the exact field length.
net::awaitable<Res<void>> read_into(core::BoxedStream& control, std::span<uint8_t> bytes) {
  auto read = co_await core::read_exact(control, bytes);
  if (!read) co_return fail(Error::io(read.error()));
  co_return Res<void>{};
}

// `bytes` is held by reference across the suspension, so the caller keeps the buffer alive until
// the await returns.
net::awaitable<Res<void>> send(core::BoxedStream& control, const std::vector<uint8_t>& bytes) {
  auto written = co_await core::write_all(control, std::span<const uint8_t>(bytes));
  if (!written) co_return fail(Error::io(written.error()));
  co_return Res<void>{};
}

net::awaitable<Res<core::BoxedStream>> connect_control(const core::Hop& hop, const core::Resolver& resolver) {
  // A hop without a host means a server on the loopback address, which then parses as an IP and
  // skips the resolver.
  const std::string host = hop.endpoint.host.empty() ? "127.0.0.1" : hop.endpoint.host;
  net::ip::tcp::endpoint server;
  if (auto ip = core::parse_ip(host)) {
    server = {*ip, hop.endpoint.port};
  } else {
    auto found = co_await resolver.resolve(host, hop.endpoint.port);
    if (!found) co_return core::unexpected(Error::tcp_connect(core::IoError::custom(found.error())));
    if (found->empty()) co_return core::unexpected(Error::tcp_connect(core::IoError::custom("no addresses found")));
    // Just the first resolved address is tried; if it does not answer, the others are not
    // attempted.
    server = found->front();
  }
  // The dial receives an IP target in both cases, so the name is not resolved a second time.
  core::TargetAddr target{core::TargetHost(server.address()), server.port()};
  auto dialed = co_await core::dial_tcp(std::move(target), {});
  if (!dialed) co_return core::unexpected(Error::tcp_connect(core::IoError::custom(dialed.error().to_string())));
  boost::system::error_code ec;
  // The handshake is a series of tiny writes, each awaiting an answer, which Nagle's algorithm
  // could delay. A stream without a TCP socket skips this and leaves `ec` clear.
  if (auto* socket = dialed->tcp_socket()) socket->set_option(net::ip::tcp::no_delay(true), ec);
  if (ec) co_return core::unexpected(Error::io(core::IoError::from_error_code(ec)));
  co_return std::move(*dialed);
}

// Offers "no authentication" alone, or that plus username/password when credentials exist, and
// then follows the server's choice. On success the stream stands right before the server's next
// reply, ready for `request_association`.
net::awaitable<Res<void>> negotiate_method(core::BoxedStream& control, const std::optional<core::HopCredentials>& creds) {
  static const std::vector<uint8_t> kNoAuth{5, 1, 0};
  // Layout is version, number of methods, then the methods: 5, 2, 0, 2 offers the two methods 0
  // and 2.
  static const std::vector<uint8_t> kWithPassword{5, 2, 0, 2};
  if (auto sent = co_await send(control, creds ? kWithPassword : kNoAuth); !sent) co_return sent;
  auto version = co_await read_u8(control);
  if (!version) co_return fail(version.error());
  if (*version != 5) co_return fail(K::MethodRejected);
  auto method = co_await read_u8(control);
  if (!method) co_return fail(method.error());
  // The server may pick method 0 even when a password was offered; the credentials are then never
  // sent.
  if (*method == 0) co_return Res<void>{};
  // Method 2 without credentials was not offered, so it is refused like any unknown choice.
  if (*method != 2 || !creds) co_return fail(K::MethodRejected);
  const auto user = creds->username.expose();
  const auto pass = creds->password.expose();
  // Each length travels in one byte. Without this check a 256-byte name would be announced as
  // length 0 and the server would misread the rest.
  if (user.size() > 255 || pass.size() > 255) co_return fail(K::CredentialTooLong);
  std::vector<uint8_t> request;
  // The password message has its own version number, 1. User "ab" with password "xyz" gives 1, 2,
  // a, b, 3, x, y, z: eight bytes.
  request.push_back(1);
  request.push_back(static_cast<uint8_t>(user.size()));
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(static_cast<uint8_t>(pass.size()));
  request.insert(request.end(), pass.begin(), pass.end());
  if (auto sent = co_await send(control, request); !sent) co_return sent;
  auto auth_version = co_await read_u8(control);
  if (!auth_version) co_return fail(auth_version.error());
  auto status = co_await read_u8(control);
  if (!status) co_return fail(status.error());
  // Both reply bytes are read before either is judged; any status other than 0 is a refusal.
  if (*auth_version != 1 || *status != 0) co_return fail(K::AuthFailed);
  co_return Res<void>{};
}

net::awaitable<Res<uint16_t>> read_port(core::BoxedStream& control) {
  std::array<uint8_t, 2> port{};
  if (auto read = co_await read_into(control, port); !read) co_return core::unexpected(read.error());
  // Big-endian: bytes 0x1F and 0x90 give 0x1F00 | 0x90, which is port 8080.
  co_return static_cast<uint16_t>(port[0] << 8 | port[1]);
}

// The relay address of the reply, a named relay resolved.
net::awaitable<Res<net::ip::udp::endpoint>> read_relay_address(core::BoxedStream& control,
                                                               const core::Resolver& resolver) {
  auto atyp = co_await read_u8(control);
  if (!atyp) co_return core::unexpected(atyp.error());
  if (*atyp == 1 || *atyp == 4) {
    // ATYP 1 is followed by 4 address bytes and ATYP 4 by 16. The address has to be consumed
    // before the port, which comes right after it.
    std::vector<uint8_t> bytes(*atyp == 1 ? 4 : 16);
    if (auto read = co_await read_into(control, bytes); !read) co_return core::unexpected(read.error());
    auto port = co_await read_port(control);
    if (!port) co_return core::unexpected(port.error());
    net::ip::address ip;
    if (*atyp == 1) {
      std::array<uint8_t, 4> o{};
      std::copy(bytes.begin(), bytes.end(), o.begin());
      ip = net::ip::address_v4(o);
    } else {
      std::array<uint8_t, 16> o{};
      std::copy(bytes.begin(), bytes.end(), o.begin());
      ip = net::ip::address_v6(o);
    }
    co_return net::ip::udp::endpoint(ip, *port);
  }
  // The length of an unknown address type cannot be known, so nothing after it could be parsed.
  if (*atyp != 3) co_return core::unexpected(Error(K::InvalidRelayAddress));
  auto length = co_await read_u8(control);
  if (!length) co_return core::unexpected(length.error());
  if (*length == 0) co_return core::unexpected(Error(K::InvalidRelayAddress));
  std::vector<uint8_t> name(*length);
  if (auto read = co_await read_into(control, name); !read) co_return core::unexpected(read.error());
  auto port = co_await read_port(control);
  if (!port) co_return core::unexpected(port.error());
  std::string host(name.begin(), name.end());
  // The name comes from the server as raw bytes, so it is checked before it reaches the resolver.
  if (!core::is_valid_utf8(host)) co_return core::unexpected(Error(K::InvalidRelayAddress));
  auto found = co_await resolver.resolve(std::move(host), *port);
  if (!found) co_return core::unexpected(Error::io(core::IoError::custom(found.error())));
  if (found->empty()) co_return core::unexpected(Error(K::InvalidRelayAddress));
  // The resolver was given the port, so the endpoint it returns supplies both parts; the first
  // result is used.
  co_return net::ip::udp::endpoint(found->front().address(), found->front().port());
}

// Sends the request and reads the reply field by field: version, reply code, reserved byte, relay
// address. It runs after `negotiate_method`, since the server accepts a command only once a method
// is settled.
net::awaitable<Res<net::ip::udp::endpoint>> request_association(core::BoxedStream& control,
                                                                const core::Resolver& resolver) {
  // UDP ASSOCIATE from 0.0.0.0 port 0: the client's address is not known in advance.
  std::vector<uint8_t> request{5, 3, 0};
  const core::TargetAddr unknown_client{core::TargetHost(net::ip::address(net::ip::address_v4::any())), 0};
  // Appends ATYP 1, four zero bytes and a zero port, so the whole request is 5, 3, 0, 1, 0, 0, 0,
  // 0, 0, 0.
  if (auto written = write_socks5_address(unknown_client, request); !written) {
    co_return core::unexpected(written.error());
  }
  if (auto sent = co_await send(control, request); !sent) {
    co_return core::unexpected(sent.error());
  }
  auto version = co_await read_u8(control);
  if (!version) co_return core::unexpected(version.error());
  if (*version != 5) co_return core::unexpected(Error(K::MalformedReply));
  auto code = co_await read_u8(control);
  if (!code) co_return core::unexpected(code.error());
  // A refusal returns here with the server's code, leaving the remainder of the reply unread.
  if (*code != 0) co_return core::unexpected(Error::associate_rejected(*code));
  // The reserved byte is consumed to reach the address type; its value is not checked.
  if (auto reserved = co_await read_u8(control); !reserved) co_return core::unexpected(reserved.error());
  auto relay = co_await read_relay_address(control, resolver);
  if (!relay) co_return relay;
  if (relay->address().is_unspecified()) {
    // The server means its own address: the one the control connection reached.
    auto* socket = control.tcp_socket();
    boost::system::error_code ec;
    const auto peer = socket ? socket->remote_endpoint(ec) : net::ip::tcp::endpoint();
    if (!socket || ec) co_return core::unexpected(Error::io(core::IoError::from_error_code(ec)));
    relay = net::ip::udp::endpoint(peer.address(), relay->port());
  }
  co_return relay;
}

// Holds the control connection until the server ends it, sends anything, fails, the limit
// passes or the owner cancels the token; then cancels the token.
net::awaitable<void> keep_control_connection(core::BoxedStream control, core::async::CancellationToken token,
                                             const core::Clock& clock) {
  using namespace net::experimental::awaitable_operators;
  // The first of the three to finish ends the wait and cancels the other two. A failed read counts
  // as finished too, because `read_byte` reports failure in its result.
  co_await (core::read_byte(control) || clock.sleep_until_quietly(core::deadline_after(clock, kControlConnectionLimit)) ||
            token.wait_quietly());
  // The token is cancelled whichever wait ended first, so the association's owner learns that the
  // relay is no longer backed by a control connection.
  token.cancel();
  control.close();
}

// Runs the steps in order and returns the first error. Until the keeper is spawned, the control
// stream is a local of this coroutine, so a failed step leaves no task behind.
net::awaitable<Res<Socks5UdpAssociation>> associate(const core::Hop& hop, const net::ip::udp::endpoint& bind,
                                                    const core::Clock& clock, const core::Resolver& resolver) {
  // The chain length is tested first: two hops report UnsupportedMultiHop whatever their protocols
  // are, while an empty list reports UnsupportedProtocol.
  if (hop.protocols.size() > 1) co_return core::unexpected(Error(K::UnsupportedMultiHop));
  if (hop.protocols.empty() || hop.protocols.front() != core::ProtocolKind::Socks5) {
    co_return core::unexpected(Error(K::UnsupportedProtocol));
  }
  auto control = co_await connect_control(hop, resolver);
  if (!control) co_return core::unexpected(control.error());
  if (auto method = co_await negotiate_method(*control, hop.credentials); !method) {
    co_return core::unexpected(method.error());
  }
  auto relay = co_await request_association(*control, resolver);
  if (!relay) co_return core::unexpected(relay.error());
  // Binding waits until here because the relay's address is one of its inputs.
  auto socket = co_await core::bind_udp_socket_towards(bind, relay->address());
  if (!socket) co_return core::unexpected(Error::io(socket.error()));
  Socks5UdpAssociation association{*relay, core::async::CancellationToken(), std::move(*socket)};
  // Spawned last, once nothing can fail any more. The keeper owns the stream and a token tied to
  // the association's, but holds `clock` by reference, so the clock has to outlive this detached
  // task.
  net::co_spawn(co_await net::this_coro::executor,
                keep_control_connection(std::move(*control), association.token, clock), net::detached);
  co_return association;
}

}  // namespace

// Stores its cause in the same field as `io`; the kind alone tells a failed connect from a later
// failure on the stream.
Socks5UpstreamError Socks5UpstreamError::tcp_connect(core::IoError e) {
  Socks5UpstreamError r(Kind::TcpConnect);
  r.io_ = std::move(e);
  return r;
}

Socks5UpstreamError Socks5UpstreamError::io(core::IoError e) {
  Socks5UpstreamError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

// The only factory that sets `code_`, which stays 0 for other kinds.
Socks5UpstreamError Socks5UpstreamError::associate_rejected(uint8_t code) {
  Socks5UpstreamError r(Kind::AssociateRejected);
  r.code_ = code;
  return r;
}

// The code is printed in decimal, so a rejection with code 7 ends in "rejected: 7".
std::string Socks5UpstreamError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedProtocol: return "unsupported protocol";
    case Kind::UnsupportedMultiHop: return "unsupported multi-hop chain";
    case Kind::TcpConnect: return fmt::format("TCP connect failed: {}", io_.to_string());
    case Kind::MethodRejected: return "SOCKS5 method negotiation rejected";
    case Kind::AuthFailed: return "SOCKS5 authentication failed";
    case Kind::AssociateRejected: return fmt::format("SOCKS5 UDP ASSOCIATE rejected: {}", code_);
    case Kind::MalformedReply: return "malformed SOCKS5 reply";
    case Kind::InvalidRelayAddress: return "UDP relay address invalid";
    case Kind::HandshakeTimeout: return "handshake timed out";
    case Kind::CredentialTooLong: return "credential too long for SOCKS5 encoding";
    case Kind::DomainTooLong: return "domain too long for SOCKS5 encoding";
    case Kind::Io: return fmt::format("I/O error: {}", io_.to_string());
  }
  // Reached only for a value outside the enumeration, as each kind returns above.
  return "";
}

// Encoding is left to `SocksAddr`; its one failure, reported as false, is mapped to DomainTooLong.
core::Result<void, Socks5UpstreamError> write_socks5_address(const core::TargetAddr& address,
                                                             std::vector<uint8_t>& buffer) {
  if (!protocol::socks::SocksAddr::from_target(address).encode_into(buffer)) {
    return core::unexpected(Error(K::DomainTooLong));
  }
  return {};
}

net::awaitable<Res<Socks5UdpAssociation>> associate_socks5_udp(const core::Hop& hop, core::Clock::duration timeout,
                                                               const net::ip::udp::endpoint& bind,
                                                               const core::Clock& clock,
                                                               const core::Resolver& resolver) {
  // Fixed once as a point in time, so name lookups, connect and handshake share one budget instead
  // of each getting its own.
  const auto deadline = core::deadline_after(clock, timeout);
  auto done = co_await core::async::with_deadline(deadline, associate(hop, bind, clock, resolver), clock);
  // A step cut short by the deadline may still report its own error: the deadline is the cause.
  if (!done || (!*done && clock.now() >= deadline)) co_return core::unexpected(Error(K::HandshakeTimeout));
  co_return std::move(*done);
}

}  // namespace oxbrow::protocol::socks
