#include "core/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/socket_address.hpp"

namespace oxbrow::core {

namespace net = boost::asio;

namespace {

Result<UdpEndpoint, IoError> local_for(const UdpEndpoint& bind, const net::ip::address& remote) {
  const net::ip::address& address = bind.address();
  if (address.is_v6() == remote.is_v6()) return bind;
  // An IPv4-mapped address is IPv4 in an IPv6 socket's form; so is the bind, which then serves
  // exactly as it would in its own family.
  if (remote.is_v6() && remote.to_v6().is_v4_mapped()) {
    return UdpEndpoint(net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()), bind.port());
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return UdpEndpoint(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()), bind.port());
  }
  if (address.is_loopback()) {
    return remote.is_v6() ? UdpEndpoint(net::ip::address_v6::loopback(), bind.port())
                          : UdpEndpoint(net::ip::address_v4::loopback(), bind.port());
  }
  if (address.is_unspecified()) {
    return remote.is_v6() ? UdpEndpoint(net::ip::address_v6::any(), bind.port())
                          : UdpEndpoint(net::ip::address_v4::any(), bind.port());
  }
  return unexpected(IoError::custom(fmt::format("UDP bind address {} cannot reach the {} address {}",
                                                format_socket_address({address, bind.port()}),
                                                remote.is_v6() ? "IPv6" : "IPv4", format_ip(remote))));
}

}  // namespace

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
      std::tie(ec, sent) = co_await socket.async_send_to(buffer, *destination, net::as_tuple(net::use_awaitable));
    } else {
      std::tie(ec, sent) = co_await socket.async_send(buffer, net::as_tuple(net::use_awaitable));
    }
  }
  if (ec) co_return unexpected(IoError::from_error_code(ec));
  co_return Result<void, IoError>{};
}

Result<UdpSocket, IoError> open_udp_socket(const net::any_io_executor& executor, const UdpEndpoint& local) {
  const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  UdpSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return unexpected(IoError::from_error_code(ec));
  }
  // A send that finds no room must say so rather than block the thread (send_datagram).
  socket.non_blocking(true, ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  return socket;
}

net::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket(const UdpEndpoint& local) {
  auto socket = open_udp_socket(co_await net::this_coro::executor, local);
  if (!socket) co_return unexpected(socket.error());
  co_return std::make_shared<UdpSocket>(std::move(*socket));
}

net::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket_towards(const UdpEndpoint& bind,
                                                                                   const net::ip::address& remote) {
  auto local = local_for(bind, remote);
  if (!local) co_return unexpected(local.error());
  co_return co_await bind_udp_socket(*local);
}

}  // namespace oxbrow::core
