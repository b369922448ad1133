#pragma once
// The server end of vexo's backward mode: channels from backward clients are admitted by their
// raw credentials bytes and queued; each external client is joined to the oldest channel. The
// server never writes a byte of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "core/tcp_keepalive.hpp"
#include "protocol/reverse/error.hpp"
#include "protocol/reverse/settings.hpp"

namespace oxbrow::protocol::reverse {

struct BackwardServerSettings {
  core::SecretString credentials;
  Endpoint control_bind;
  Endpoint external_bind;
  std::uint64_t max_channels = 256;
  std::uint64_t heartbeat_ms = 300000;
  // Bounds the read of a new channel's credentials, with `heartbeat_ms`; none: no limit of its
  // own.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Probes of the connection while it waits for an external client; no configuration key sets
  // them.
  core::KeepaliveProbes keepalive;

  // Either listener off loopback needs credentials: anyone could otherwise offer channels that
  // external clients' traffic is handed to.
  core::Result<void, ReverseError> validate() const;
};

class BackwardServer {
 public:
  explicit BackwardServer(BackwardServerSettings settings, const core::Clock& clock = core::steady_clock());
  BackwardServer(BackwardServer&&) noexcept = default;
  ~BackwardServer();

  const core::async::CancellationToken& shutdown_token() const noexcept { return shutdown_; }
  // Both listeners bound on `executor`; gives the channel listener's address.
  core::Result<Endpoint, ReverseError> bind(const boost::asio::any_io_executor& executor);
  std::optional<Endpoint> external_address() const { return external_local_; }
  // Serves until the shutdown token is cancelled, then waits for every task it started.
  boost::asio::awaitable<void> serve();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  core::async::CancellationToken shutdown_;
  std::optional<boost::asio::ip::tcp::acceptor> control_;
  std::optional<boost::asio::ip::tcp::acceptor> external_;
  std::optional<Endpoint> external_local_;
};

}  // namespace oxbrow::protocol::reverse
