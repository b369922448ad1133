#pragma once
// The UDP side of a service: the SOCKS5 UDP associations a listener opens through its
// UdpRuntime, and the UDP sockets that listeners in the echo, fixed-target and Shadowsocks UDP
// modes serve on their own.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/result.hpp"
#include "runtime/error.hpp"
#include "runtime/state.hpp"
#include "udp/dispatch.hpp"
#include "udp/runtime.hpp"

namespace oxbrow::runtime {

// How a UDP flow opens through one upstream hop: one row per protocol whose hop carries UDP.
udp::UdpUpstreamTable udp_upstream_table();

// None when the listener opens no SOCKS5 UDP associations.
std::shared_ptr<udp::UdpRuntime> make_listener_udp_runtime(const StatePtr& state, const ListenerContext& listener);

// Binds the UDP socket of every listener in a mode served without a TCP connection and gives
// the task that serves each; a failure fails the start. `shutdown` ends every task.
core::Result<std::vector<boost::asio::awaitable<void>>, SupervisorError> bind_udp_services(
    const StatePtr& state, const std::vector<config::ListenerSpec>& listeners,
    const core::async::CancellationToken& shutdown, const boost::asio::any_io_executor& executor);

// Echo mode without `target`; fixed-target mode with it.
boost::asio::awaitable<void> udp_socket_loop(boost::asio::ip::udp::socket socket, std::optional<core::TargetAddr> target,
                                             std::size_t buffer_size, core::async::CancellationToken shutdown,
                                             const core::Clock& clock, const core::Resolver& resolver);

}  // namespace oxbrow::runtime
