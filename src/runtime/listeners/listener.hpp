#pragma once
// The kinds of listener a service runs. Each kind binds its sockets, runs its accept loops and
// gives every accepted connection to the one connection task (runtime/connection.hpp) with the
// connection handler the factory chose for the listener.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/task_tracker.hpp"
#include "core/result.hpp"
#include "runtime/error.hpp"
#include "runtime/state.hpp"
#include "runtime/workers.hpp"

namespace oxbrow::runtime {

// What every listener kind draws on besides its own settings.
struct ListenerParts {
  std::shared_ptr<const ListenerContext> listener;
  // Where the accept loops of a one-socket listener run.
  boost::asio::any_io_executor owner;
  const WorkerPool* workers = nullptr;
  StatePtr state;
  core::async::TaskTracker service_tasks;
  core::async::TaskTracker connection_tasks;
  core::async::CancellationToken connection_token;
  ConnectionHandler handler;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Binds the listener's sockets; the local address they are bound to, none for a kind
  // without one.
  virtual core::Result<std::optional<Endpoint>, SupervisorError> bind() = 0;
  // Whether a failed bind ends the start; otherwise the service serves on without this listener.
  virtual bool required() const { return true; }
  // Spawns the accept loops of a bound listener as service tasks; they end with the listener
  // token.
  virtual void start() = 0;
};

// The listener kind that serves `parts.listener`'s spec, with the connection handler for its
// protocols (`parts.handler` when a test set one).
std::unique_ptr<Listener> make_listener(ListenerParts parts);

// The kinds, each in a file of its own.
std::unique_ptr<Listener> make_tcp_listener(ListenerParts parts);
std::unique_ptr<Listener> make_unix_listener(ListenerParts parts);
// Checks first that the kernel can tell redirected connections where they were headed; where
// not, logs why and serves as an ordinary TCP listener.
std::unique_ptr<Listener> make_transparent_listener(ListenerParts parts);

// A reverse-tunnel server whose listeners are bound, and the task that serves on them.
struct BoundTunnelServer {
  boost::asio::any_io_executor executor;
  boost::asio::awaitable<void> task;
};

struct BoundTunnelServers {
  std::vector<BoundTunnelServer> servers;
  // Of the servers that cannot start, each already logged, in configuration order.
  std::vector<SupervisorError> failures;
};

// Binds the reverse-tunnel servers of `snapshot`, each on one of the workers; their tasks end
// when `shutdown_request` is cancelled. A server that cannot start is logged and left out.
BoundTunnelServers bind_tunnel_servers(const SnapshotPtr& snapshot, const StatePtr& state, const WorkerPool& workers,
                                       const core::async::CancellationToken& shutdown_request);

// Spawns the bound servers and starts the reverse-tunnel clients of `snapshot` as service tasks
// on the workers; each ends when `shutdown_request` is cancelled. A client whose target is a
// listener reaches it where the state records it bound; one whose listener did not bind is
// logged and left out.
void start_reverse_tunnels(BoundTunnelServers servers, const SnapshotPtr& snapshot, const StatePtr& state,
                           const WorkerPool& workers, const core::async::TaskTracker& service_tasks,
                           const core::async::CancellationToken& shutdown_request);

}  // namespace oxbrow::runtime
