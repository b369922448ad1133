#pragma once
// TCP listeners of a service: the bind with its socket options, the accept loop with its
// connection limit, and the back-off after a failed accept.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/errors.hpp"
#include "core/result.hpp"
#include "core/async/semaphore.hpp"
#include "runtime/state.hpp"
#include "runtime/workers.hpp"
#include "core/async/task_tracker.hpp"

namespace oxbrow::runtime {

inline constexpr int kListenBacklog = 1024;
inline constexpr uint32_t kDefaultConnectionLimit = 1024;

// A close-on-exec, non-blocking stream socket with SO_REUSEADDR (and SO_REUSEPORT when asked),
// bound and listening with a backlog of 1024.
core::Result<boost::asio::ip::tcp::acceptor, core::IoError> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                                const Endpoint& address,
                                                                                bool reuse_port);

// Logs "{label} accept error: {error}", after a 100 ms pause unless the error is transient.
boost::asio::awaitable<void> handle_accept_error(std::string_view label, const boost::system::error_code& error);

// The settings every connection of a listener shares.
std::shared_ptr<const ListenerContext> make_listener_context(std::size_t index, const config::ListenerSpec& spec,
                                                             const std::optional<StartOptions>& options,
                                                             const core::async::CancellationToken& listener_token);

struct AcceptLoopParts {
  boost::asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<const ListenerContext> listener;
  // The listener's connection limit, shared by every socket of the listener.
  std::shared_ptr<core::async::Semaphore> limit;
  StatePtr state;
  core::async::TaskTracker connection_tasks;
  core::async::CancellationToken connection_token;
  ConnectionHandler handler;
  // The workers the connections are handed to in turn; none: they stay on the acceptor's worker.
  const WorkerPool* hand_off = nullptr;
};

// Accepts while the listener token is not cancelled, never holding more connections than the
// listener's limit: at the limit it stops accepting and clients wait in the listen queue. A
// permit is taken only once a client is queued, so that the sockets of one listener never hold
// permits that another socket's clients wait for.
boost::asio::awaitable<void> tcp_accept_loop(AcceptLoopParts parts);

}  // namespace oxbrow::runtime
