/*
 * Opens UDP sockets bound to a local endpoint and writes single datagrams to them, with failures
 * returned as IoError values. Both bind functions go through bind_shared to open_bound, which
 * open_udp_socket calls directly. When the remote is known, local_for first settles the address
 * and family to bind, and the family of that endpoint decides the family of the socket. The
 * non-blocking mode set while opening is what lets send_datagram try at once and suspend its
 * coroutine only when the socket has no room.
 */
#include "core/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/socket_address.hpp"

namespace oxbrow::core {

namespace net = boost::asio;

namespace {

// The is_v6 test must come first, since to_v6 throws on an IPv4 address.
bool is_v4_mapped(const net::ip::address& address) noexcept {
  return address.is_v6() && address.to_v6().is_v4_mapped();
}

// The IPv4 address an address stands for, when it is one or an IPv4-mapped one.
std::optional<net::ip::address_v4> ipv4_of(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (is_v4_mapped(address)) return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

// The egress address `bind` stands for on the network of `remote`, in the form of `remote`'s
// socket: an IPv4-mapped remote is reached from an IPv6 socket at an IPv4-mapped address, since a
// socket bound to a native IPv6 address sends to native IPv6 only.
Result<UdpEndpoint, IoError> local_for(const UdpEndpoint& bind, const net::ip::address& remote) {
  const net::ip::address& address = bind.address();
  // The IPv6 wildcard stays as it is even for an IPv4-mapped remote, because
  // bind_udp_socket_towards opens it dual-stack.
  if (address.is_v6() && address.is_unspecified() && remote.is_v6()) return bind;
  const auto bind_v4 = ipv4_of(address);
  if (const auto remote_v4 = ipv4_of(remote)) {
    std::optional<net::ip::address_v4> local = bind_v4;
    if (!local && address.is_loopback()) local = net::ip::address_v4::loopback();
    if (!local && address.is_unspecified()) local = net::ip::address_v4::any();
    if (local) {
      return remote.is_v4() ? UdpEndpoint(*local, bind.port())
                            : UdpEndpoint(net::ip::make_address_v6(net::ip::v4_mapped, *local), bind.port());
    }
  } else if (!bind_v4) {
    return bind;
  } else if (bind_v4->is_loopback()) {
    return UdpEndpoint(net::ip::address_v6::loopback(), bind.port());
  } else if (bind_v4->is_unspecified()) {
    return UdpEndpoint(net::ip::address_v6::any(), bind.port());
  }
  // Two cases end here: a specific native IPv6 bind towards an IPv4 or mapped remote, and a
  // specific IPv4 bind towards a native IPv6 one.
  const char* family = remote.is_v4() ? "IPv4" : is_v4_mapped(remote) ? "IPv4-mapped" : "IPv6";
  return unexpected(IoError::custom(fmt::format("UDP bind address {} cannot reach the {} address {}",
                                                format_socket_address({address, bind.port()}), family,
                                                format_ip(remote))));
}

}  // namespace

// The coroutine keeps references and a view, not copies: the socket, the bytes and the destination
// must outlive the awaited send.
net::awaitable<Result<void, IoError>> send_datagram(UdpSocket& socket, std::span<const uint8_t> bytes,
                                                    const std::optional<UdpEndpoint>& destination) {
  boost::system::error_code ec;
  const auto buffer = net::buffer(bytes.data(), bytes.size());
  if (destination) {
    socket.send_to(buffer, *destination, 0, ec);
  } else {
    socket.send(buffer, 0, ec);
  }
  if (ec == net::error::would_block || ec == net::error::try_again) {
    std::size_t sent = 0;
    if (destination) {
      // as_tuple delivers a failure as a value in ec instead of throwing it, so both attempts
      // share the check below.
      std::tie(ec, sent) = co_await socket.async_send_to(buffer, *destination, net::as_tuple(net::use_awaitable));
    } else {
      std::tie(ec, sent) = co_await socket.async_send(buffer, net::as_tuple(net::use_awaitable));
    }
  }
  if (ec) co_return unexpected(IoError::from_error_code(ec));
  co_return Result<void, IoError>{};
}

namespace {

// `dual_stack` serves IPv4-mapped peers from an IPv6 socket whatever the host's default
// (net.ipv6.bindv6only).
Result<UdpSocket, IoError> open_bound(const net::any_io_executor& executor, const UdpEndpoint& local,
                                      bool dual_stack) {
  const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  UdpSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd, ec);
  // Until assign succeeds the descriptor belongs to this function and is closed by hand;
  // afterwards the socket's destructor closes it on every error return.
  if (ec) {
    ::close(fd);
    return unexpected(IoError::from_error_code(ec));
  }
  // A send that finds no room must say so rather than block the thread (send_datagram).
  socket.non_blocking(true, ec);
  // Has to precede bind, as Linux refuses to change this option on a bound socket. Each step runs
  // only if ec is still clear, so the first failure is the one reported.
  if (!ec && dual_stack) socket.set_option(net::ip::v6_only(false), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  return socket;
}

}  // namespace

Result<UdpSocket, IoError> open_udp_socket(const net::any_io_executor& executor, const UdpEndpoint& local) {
  return open_bound(executor, local, false);
}

namespace {

// The socket is registered with the executor of the awaiting coroutine.
net::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_shared(const UdpEndpoint& local, bool dual_stack) {
  auto socket = open_bound(co_await net::this_coro::executor, local, dual_stack);
  if (!socket) co_return unexpected(socket.error());
  co_return std::make_shared<UdpSocket>(std::move(*socket));
}

}  // namespace

net::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket(const UdpEndpoint& local) {
  co_return co_await bind_shared(local, false);
}

net::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket_towards(const UdpEndpoint& bind,
                                                                                   const net::ip::address& remote) {
  auto local = local_for(bind, remote);
  if (!local) co_return unexpected(local.error());
  const net::ip::address& address = local->address();
  // An IPv4 socket would reject the v6_only option, hence the is_v6 test. A mapped address cannot
  // be bound on an IPv6-only socket, and a specific native one gains nothing from dual-stack.
  co_return co_await bind_shared(*local, address.is_v6() && (address.is_unspecified() || is_v4_mapped(address)));
}

}  // namespace oxbrow::core
