/*
 * Opens outgoing TCP and Unix stream connections and hands them back as boxed streams, with
 * failures returned as values. A TCP dial first settles its list of addresses, from a literal or
 * the resolver, and applies the reserved-address checks to it before any socket exists. It then
 * tries the addresses in order, each on a fresh socket that is optionally bound, and the first
 * connection wins. If none succeeds, the error of the last attempt is reported.
 */
#include "core/dial.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/socket_address.hpp"

namespace oxbrow::core {

namespace {

namespace net = boost::asio;
using net::ip::tcp;

Result<tcp::endpoint, std::string> read_local_bind(const std::string& text) {
  if (auto address = parse_socket_address(text, {.port_sign = true})) return *address;
  return unexpected(fmt::format("invalid local bind '{}': invalid socket address syntax", text));
}

// Created closed-on-exec and non-blocking from the start: the host process spawns programs.
Result<tcp::socket, IoError> open_socket(const net::any_io_executor& ex, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  tcp::socket socket(ex);
  error_code ec;
  socket.assign(protocol, fd, ec);
  // The socket object owns the descriptor only once assign succeeds, so a failure has to close it
  // by hand.
  if (ec) {
    ::close(fd);
    return unexpected(IoError::from_error_code(ec));
  }
  return socket;
}

error_code os_error(int value) { return error_code(value, boost::system::system_category()); }

// On loopback the kernel completes the handshake inside the connect call: a readiness check at
// once then saves registering for writability and a pass of the event loop. A connect still in
// progress is waited for on the loop (and cancelled with it), as Asio's own would be.
net::awaitable<error_code> connect_socket(tcp::socket& socket, const tcp::endpoint& address) {
  const int fd = socket.native_handle();
  if (::connect(fd, address.data(), static_cast<socklen_t>(address.size())) == 0) co_return error_code{};
  // An interrupted connect carries on in the background just like one in progress, so both go on
  // to wait for the outcome; calling connect again would not be right.
  if (errno != EINPROGRESS && errno != EINTR) co_return os_error(errno);
  pollfd ready{fd, POLLOUT, 0};
  // A zero timeout makes this a pure check that does not block the loop. Nothing ready, or a
  // failed poll, falls through to the wait on the loop.
  if (::poll(&ready, 1, 0) <= 0) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, net::as_tuple(net::use_awaitable));
    if (ec) co_return ec;
  }
  // Writability says only that the attempt has ended. SO_ERROR tells how: 0 becomes an empty error
  // code, meaning connected, while ECONNREFUSED, for example, becomes that error.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return os_error(errno);
  co_return os_error(error);
}

// An IPv4-mapped IPv6 bind address is bound as the IPv4 address it maps.
tcp::endpoint normalise_bind(const tcp::endpoint& bind) {
  const auto addr = bind.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return tcp::endpoint(net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()), bind.port());
  }
  return bind;
}

}  // namespace

// address_ is parsed from text_, not from the moved-out parameter, so text_ must stay declared
// before address_ in the class.
LocalBind::LocalBind(std::string text) : text_(std::move(text)), address_(read_local_bind(text_)) {}

net::awaitable<Result<BoxedStream, ConnectError>> dial_tcp(TargetAddr target, DialOptions options,
                                                           const Resolver& resolver) {
  std::vector<tcp::endpoint> addresses;
  if (target.host.is_ip()) {
    const IpAddr& ip = target.host.ip();
    if (options.reject_reserved_literal && is_reserved_ip(ip)) co_return unexpected(ConnectError::reserved_target(ip));
    addresses.emplace_back(ip, target.port);
  } else {
    auto lookup = resolver.resolve(target.host.domain_name(), target.port);
    LookupResult looked_up = co_await std::move(lookup);
    if (!looked_up) co_return unexpected(ConnectError::dns(looked_up.error()));
    addresses = std::move(*looked_up);
    if (options.reject_reserved_resolved) {
      // One reserved address refuses the whole name, even when others are public. The addresses
      // checked here are the very ones connected to below, with no second lookup in between.
      for (const tcp::endpoint& ep : addresses) {
        if (is_reserved_ip(ep.address())) co_return unexpected(ConnectError::reserved_target(ep.address()));
      }
    }
  }
  // Also ensures that the loop below runs at least once; each pass either returns or sets
  // last_error, so the final dereference has a value.
  if (addresses.empty()) co_return unexpected(ConnectError::dns(std::string(kNoAddressesFound)));

  const auto ex = co_await net::this_coro::executor;
  const std::optional<tcp::endpoint> bind =
      options.local_bind ? std::optional<tcp::endpoint>(normalise_bind(*options.local_bind)) : std::nullopt;
  std::optional<IoError> last_error;
  for (const tcp::endpoint& address : addresses) {
    auto socket = open_socket(ex, bind ? bind->protocol() : address.protocol());
    if (!socket) {
      // With a bind, each attempt would open the same kind of socket, so the failure is final.
      // Without one, the next address may be of another family that does work.
      if (bind) co_return unexpected(ConnectError::io(std::move(socket).error()));
      last_error = std::move(socket).error();
      continue;
    }
    if (bind) {
      error_code bind_ec;
      socket->bind(*bind, bind_ec);
      if (bind_ec) co_return unexpected(ConnectError::io(IoError::from_error_code(bind_ec)));
    }
    const error_code ec = co_await connect_socket(*socket, address);
    if (!ec) co_return BoxedStream::box(std::move(*socket));
    last_error = IoError::from_error_code(ec);
  }
  co_return unexpected(ConnectError::io(std::move(*last_error)));
}

net::awaitable<Result<BoxedStream, IoError>> dial_unix(const std::string& path) {
  using net::local::stream_protocol;
  // Keeps one byte of sun_path for the terminating zero: with the 108 bytes Linux has, the longest
  // path is 107.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return unexpected(IoError::custom("path must be shorter than SUN_LEN"));
  // The search starts at the second byte so that the leading zero of an abstract name passes,
  // while a zero further on is refused.
  if (path.find('\0', 1) != std::string::npos) {
    co_return unexpected(IoError::custom("paths must not contain interior null bytes"));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return unexpected(IoError::from_errno(errno));
  stream_protocol::socket socket(co_await net::this_coro::executor);
  error_code ec;
  socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return unexpected(IoError::from_error_code(ec));
  }
  const stream_protocol::endpoint endpoint(path);
  auto [connect_ec] = co_await socket.async_connect(endpoint, net::as_tuple(net::use_awaitable));
  if (connect_ec) co_return unexpected(IoError::from_error_code(connect_ec));
  co_return BoxedStream::box(std::move(socket));
}

}  // namespace oxbrow::core
