#pragma once
// The TCP socket steps the listener kinds share: the bind with its socket options, one accept,
// and the back-off after a failed accept.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
#include "protocol/shadowsocks/stats.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "runtime/state.hpp"
#include "core/async/task_tracker.hpp"
#include "core/tcp_listener.hpp"

namespace oxbrow::runtime {

using core::accept_ready;
using core::Accepted;
using core::bind_tcp_listener;
using core::kListenBacklog;
inline constexpr uint32_t kDefaultConnectionLimit = 1024;

// Logs "{label} accept error: {error}", after a 100 ms pause unless the error is transient.
boost::asio::awaitable<void> handle_accept_error(std::string_view label, const boost::system::error_code& error,
                                                const core::Clock& clock = core::steady_clock());

// The settings every connection of a listener shares.
std::shared_ptr<const ListenerContext> make_listener_context(std::size_t index, const config::ListenerSpec& spec,
                                                             const std::optional<StartOptions>& options,
                                                             const core::async::CancellationToken& listener_token,
                                                             std::shared_ptr<protocol::shadowsocks::ShadowsocksStats> shadowsocks_stats = nullptr);

// Admission of a connection already accepted by a listener that closes connections over its
// limit instead of leaving them queued: a permit of `slots`, or none after the debug event
// `dropping` with the listener's name and limit.
std::optional<core::async::Permit> admit_connection(core::async::Semaphore& slots, const ListenerContext& listener,
                                                    std::string_view dropping);

}  // namespace oxbrow::runtime
