#pragma once
// UDP sockets as every UDP front end and flow opens and writes them: non-blocking and
// close-on-exec from the start, one datagram per send.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// One datagram on `socket`, to `destination` when given (the socket is connected otherwise).
// Tries once without waiting, then waits for room.
boost::asio::awaitable<Result<void, IoError>> send_datagram(UdpSocket& socket, std::span<const uint8_t> bytes,
                                                            const std::optional<UdpEndpoint>& destination);

// A new non-blocking, close-on-exec UDP socket bound to `local`.
Result<UdpSocket, IoError> open_udp_socket(const boost::asio::any_io_executor& executor, const UdpEndpoint& local);
// open_udp_socket on the caller's executor, shared with a pump.
boost::asio::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket(const UdpEndpoint& local);

// bind_udp_socket for a socket that sends to `remote` from the egress address `bind`: at `bind`
// itself when the families match; otherwise a loopback bind becomes the other family's loopback
// and a wildcard its wildcard, on the same port, so that a socket bound to reach only loopback
// still does; towards an IPv4-mapped address, or from one, the bind takes the other form of its
// IPv4 address. A specific address of the other family cannot serve: an error that says so.
boost::asio::awaitable<Result<std::shared_ptr<UdpSocket>, IoError>> bind_udp_socket_towards(
    const UdpEndpoint& bind, const boost::asio::ip::address& remote);

}  // namespace oxbrow::core
