#pragma once
// The admin HTTP/1.1 server: its own TCP listener beside the proxy listeners, at most
// ADMIN_MAX_CONNECTIONS connections, each living at most ADMIN_CONNECTION_TIMEOUT and waiting at
// most the handshake timeout for each request, head and body, and for each write of an answer to
// go out, every request through the admission gate and then to the endpoints.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/auth.hpp"
#include "admin/state.hpp"
#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_tracker.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::admin {

inline constexpr std::size_t ADMIN_MAX_CONNECTIONS = 64;
inline constexpr std::chrono::seconds ADMIN_CONNECTION_TIMEOUT{30};

class AdminError {
 public:
  enum class Kind { Bind, Accept };

  static AdminError bind(core::IoError error) { return AdminError(Kind::Bind, error.to_string()); }
  static AdminError accept(std::string text) { return AdminError(Kind::Accept, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // "bind error: {os error}" or "accept error: {text}".
  std::string to_string() const;

 private:
  AdminError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Where the connections of a running server live: tracked so that a stop can wait for them,
// and ended by `stop` when the service's runtime goes away.
struct AdminConnections {
  core::async::TaskTracker tracker;
  core::async::CancellationToken stop;
};

class AdminServer {
 public:
  // Binds the listener; warns when the address is not loopback.
  static core::Result<boost::asio::ip::tcp::acceptor, AdminError> bind(const boost::asio::any_io_executor& executor,
                                                                       const boost::asio::ip::tcp::endpoint& address);

  // The accept loop, on the listener's executor; ends with success once `shutdown` is cancelled
  // (open connections go on), or with the first accept error.
  static boost::asio::awaitable<core::Result<void, AdminError>> run(boost::asio::ip::tcp::acceptor listener,
                                                                    AdminState state,
                                                                    core::async::CancellationToken shutdown,
                                                                    AdminConnections connections);
};

// The requests of one connection, one after another, until the client is done, an error, or a
// request (head and body) that takes longer than the state's request_head_timeout to arrive, or
// an answer of which the client takes nothing for that long; after its last answer the connection
// waits that long at most for the client to close. The caller bounds the whole in time. An
// answer cut part way, by either time or a failed write, ends the stream with a reset.
boost::asio::awaitable<void> serve_admin_requests(core::BoxedStream& stream, const boost::asio::ip::tcp::endpoint& client,
                                                  const AdminState& state, AuthFailureLimiter& limiter);

// serve_admin_requests within ADMIN_CONNECTION_TIMEOUT of the call.
boost::asio::awaitable<void> serve_admin_stream(core::BoxedStream& stream, const boost::asio::ip::tcp::endpoint& client,
                                                const AdminState& state, AuthFailureLimiter& limiter);

// Serves one connection until the client ends it, an error, or the connection's deadline.
boost::asio::awaitable<void> serve_admin_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::asio::ip::tcp::endpoint client, core::async::Permit permit,
                                                    AdminState state, std::shared_ptr<AuthFailureLimiter> limiter);

}  // namespace oxbrow::admin
