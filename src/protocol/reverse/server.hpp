#pragma once
// The reverse-tunnel server: control connections from reverse clients are authenticated and
// kept ready in a pool, which lets go of any whose client goes meanwhile; each external client
// takes the oldest ready one and the two are relayed. Three limits bound what it holds, six
// counters show it on the admin page.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/task_tracker.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "protocol/reverse/error.hpp"
#include "protocol/reverse/server_stats.hpp"
#include "protocol/reverse/settings.hpp"
#include "protocol/reverse/telemetry.hpp"

namespace oxbrow::protocol::reverse {

// One entry of the ready pool; dropping it closes the connection.
struct ControlConnection {
  std::optional<std::string> auth;  // the redacted credential payload
  Endpoint peer;
  core::BoxedStream stream;
};

inline core::BoxedStream& tunnel_stream(ControlConnection& connection) noexcept { return connection.stream; }

inline constexpr std::size_t kReadyPoolCapacity = 256;

class ReverseServer {
 public:
  explicit ReverseServer(ReverseServerSettings settings, const core::Clock& clock = core::steady_clock());
  ReverseServer(ReverseServer&&) noexcept = default;
  ~ReverseServer();

  const std::shared_ptr<ReverseServerStats>& stats() const noexcept { return stats_; }
  // Cancelling it (or any copy) stops every task of the server.
  const core::async::CancellationToken& shutdown_token() const noexcept { return shutdown_; }
  void set_telemetry(std::shared_ptr<TunnelTelemetry> telemetry) { telemetry_ = std::move(telemetry); }

  // The start checks, both listeners bound on `executor` and the TLS acceptor built; gives the
  // bound control address.
  core::Result<Endpoint, ReverseError> bind(const boost::asio::any_io_executor& executor);
  std::optional<Endpoint> external_address() const { return external_local_; }
  // Serves on the listeners `bind` made until the shutdown token is cancelled, then waits until
  // every task it started has stopped.
  boost::asio::awaitable<void> serve();
  // bind on the calling executor, then serve.
  boost::asio::awaitable<core::Result<void, ReverseError>> run();

  struct Shared;

 private:
  ReverseServerSettings settings_;
  const core::Clock* clock_;
  core::async::CancellationToken shutdown_;
  std::shared_ptr<ReverseServerStats> stats_;
  std::shared_ptr<TunnelTelemetry> telemetry_;
  std::shared_ptr<const Shared> shared_;
  std::optional<boost::asio::ip::tcp::acceptor> control_;
  std::optional<boost::asio::ip::tcp::acceptor> external_;
  std::optional<Endpoint> external_local_;
};

}  // namespace oxbrow::protocol::reverse
