/*
 * Accepts channels from backward clients on one listener and external clients on another, and
 * relays each external client over one waiting channel. A new channel passes admission, which
 * checks its credentials and waits for room, and is then held in the pool until pair_external()
 * takes it or its client leaves. The coroutines share one Shared block holding the settings, the
 * stop token, the task tracker and the count of channels in admission. bind() must succeed before
 * serve(), which starts the loops, waits for the stop and returns once the tracked tasks have
 * ended.
 */
#include "protocol/reverse/compat_vexo/backward_server.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/task_tracker.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/reverse/accept.hpp"
#include "protocol/reverse/liveness.hpp"
#include "protocol/reverse/pairing.hpp"
#include "protocol/reverse/relay.hpp"
#include "protocol/reverse/timed.hpp"

namespace oxbrow::protocol::reverse {

namespace net = boost::asio;

// Held through a shared_ptr by each coroutine that uses it, so it outlives the server object if
// tasks are still running. `clock` is not owned and must outlive them all.
struct BackwardServer::Shared {
  BackwardServerSettings settings;
  const core::Clock* clock;
  core::async::CancellationToken shutdown;
  core::async::TaskTracker tasks;
  std::atomic<std::uint64_t> pending_channels{0};
};

namespace {

constexpr const char* kTarget = "oxbrow_protocol_reverse::compat_vexo";

using Pool = WaitingPool<core::BoxedStream>;
using SharedPtr = std::shared_ptr<BackwardServer::Shared>;

// A maximum of 0 is taken as 1. The value is used twice, as the size of the pool and as the cap on
// channels in admission, so with 4 there can be 4 in admission besides those in the pool.
std::uint64_t channel_limit(const BackwardServerSettings& settings) { return std::max<std::uint64_t>(settings.max_channels, 1); }

// How long a new channel may take to send its credentials: silence past the heartbeat interval
// closes a channel (an interval of 0 leaves 1 ms), and the handshake timeout bounds every
// handshake; whichever ends first. None: no bound at all.
std::optional<core::Clock::duration> admission_limit(const BackwardServerSettings& settings) {
  // The floor of 1 applies to admission only; relay_external() passes the interval as configured.
  const IdleLimit idle = idle_limit_from_ms(std::max<std::uint64_t>(settings.heartbeat_ms, 1));
  if (!settings.handshake_timeout) return idle;
  if (!idle) return *settings.handshake_timeout;
  // With a heartbeat of 60000 ms and a handshake timeout of 5000 ms, a channel has 5 s to deliver
  // its credentials.
  return std::min<core::Clock::duration>(*idle, *settings.handshake_timeout);
}

net::awaitable<bool> read_credentials(core::BoxedStream& channel, const SharedPtr& s) {
  const std::string_view expected = s->settings.credentials.expose();
  std::vector<std::uint8_t> got(expected.size());
  // The lambda is a named local because its coroutine uses the captures through the lambda object,
  // which must exist until the await below is over.
  auto read = [&]() -> net::awaitable<bool> { co_return static_cast<bool>(co_await core::read_exact(channel, got)); };
  // One limit covers the whole read, so sending byte by byte gains no time. Credentials that are
  // too short end in a timeout or an early close, and both give false.
  const auto complete = co_await within_limit(admission_limit(s->settings), read(), *s->clock);
  co_return complete && *complete &&
      core::constant_time_eq(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()), expected);
}

// Reads exactly the credentials' bytes, nothing more, so what follows stays channel data; then
// waits for room in the pool. None: refused.
net::awaitable<std::optional<core::async::Permit>> admission(core::BoxedStream& channel, const Endpoint& peer,
                                                             const SharedPtr& s, const Pool& pool) {
  // The check comes before the reservation, so a channel without valid credentials takes no room
  // in the pool. With empty credentials nothing is read.
  if (!s->settings.credentials.expose().empty() && !co_await read_credentials(channel, s)) {
    OXBROW_DEBUG(kTarget, "vexo backward auth rejected", {"peer", endpoint_text(peer)});
    co_return std::nullopt;
  }
  co_return co_await pool.reserve();
}

// A channel in admission or waiting for room counts against the admission limit; a queued one
// does not.
net::awaitable<void> admit_channel(core::BoxedStream channel, Endpoint peer, SharedPtr s, Pool pool) {
  // The outer value is empty on a stop, the inner one on a refusal. `channel` is lent by reference
  // and stays owned here, so either return closes it.
  auto room = co_await core::async::run_until_cancelled(s->shutdown, admission(channel, peer, s, pool));
  // Matches the increment in accept_channels() and runs once whatever the outcome. It comes before
  // hold(), which can last as long as the channel waits.
  --s->pending_channels;
  if (!room || !*room) co_return;
  if (co_await pool.hold(std::move(channel), std::move(**room), s->shutdown) == Held::Ended) {
    OXBROW_DEBUG(kTarget, "dropping vexo backward channel closed by its client", {"peer", endpoint_text(peer)});
  }
}

net::awaitable<void> accept_channels(net::ip::tcp::acceptor listener, Pool pool, SharedPtr s) {
  const auto executor = co_await net::this_coro::executor;
  const std::uint64_t limit = channel_limit(s->settings);
  const auto report = [](const core::IoError& error) {
    OXBROW_WARN(kTarget, "vexo backward control accept failed", {"error", error.to_string()});
  };
  while (auto accepted = co_await accept_or_stop(listener, s->shutdown, *s->clock, report)) {
    // fetch_add returns the count before the increment: with a limit of 4, the values 0 to 3 are
    // let in and 4 is refused. The refused one takes its increment back, and its socket closes
    // when `accepted` goes out of scope.
    if (s->pending_channels.fetch_add(1) >= limit) {
      --s->pending_channels;
      OXBROW_DEBUG(kTarget, "vexo backward control connection rejected: max reached",
                   {"peer", endpoint_text(accepted->peer)}, {"max", limit});
      continue;
    }
    auto channel = core::BoxedStream::box(std::move(accepted->socket));
    probe_waiting_end(channel, s->settings.keepalive);
    s->tasks.spawn(executor, admit_channel(std::move(channel), accepted->peer, s, pool));
  }
}

net::awaitable<void> relay_external(core::BoxedStream external, Endpoint peer, core::BoxedStream channel, SharedPtr s) {
  OXBROW_DEBUG(kTarget, "relaying vexo backward channel", {"peer", endpoint_text(peer)});
  // A stop ends the relay; there is nothing left to do either way.
  (void)co_await core::async::run_until_cancelled(
      s->shutdown, relay_bidirectional(std::move(external), std::move(channel), idle_limit_from_ms(s->settings.heartbeat_ms),
                                       *s->clock));
}

// Takes the oldest channel whose backward client is still there; false once the server stops.
// An external client that leaves while it waits takes none.
net::awaitable<bool> pair_external(core::Accepted accepted, Pool& pool, const SharedPtr& s) {
  auto external = core::BoxedStream::box(std::move(accepted.socket));
  for (;;) {
    // Tested on each round, before a channel is taken, so that a client that left during the wait
    // does not use one up.
    if (peer_progress(external) == PeerProgress::Gone) {
      OXBROW_DEBUG(kTarget, "external client left before it was paired", {"peer", endpoint_text(accepted.peer)});
      co_return true;
    }
    if (auto channel = pool.try_take()) {
      carry_stream(*channel);
      s->tasks.spawn(co_await net::this_coro::executor,
                     relay_external(std::move(external), accepted.peer, std::move(*channel), s));
      co_return true;
    }
    // An arrival hands over no channel; it only sends the loop round again to check the client and
    // try to take one.
    if (co_await pool.arrival(s->shutdown) != Arrival::Arrived) co_return false;
  }
}

net::awaitable<void> accept_external(net::ip::tcp::acceptor listener, Pool pool, SharedPtr s) {
  const auto report = [](const core::IoError& error) {
    OXBROW_WARN(kTarget, "vexo backward external accept failed", {"error", error.to_string()});
  };
  while (auto accepted = co_await accept_or_stop(listener, s->shutdown, *s->clock, report)) {
    // Awaited before the next accept, so external clients are paired one at a time in the order
    // they were accepted. Later ones stay in the listener's backlog while no channel is waiting.
    if (!co_await pair_external(std::move(*accepted), pool, s)) break;
  }
}

core::Result<net::ip::tcp::acceptor, ReverseError> listen_on(const net::any_io_executor& executor, const Endpoint& address) {
  auto listener = core::bind_tcp_listener(executor, address, false);
  if (!listener) return core::unexpected(ReverseError::io(listener.error()));
  return std::move(*listener);
}

}  // namespace

core::Result<void, ReverseError> BackwardServerSettings::validate() const {
  // With credentials any address is allowed. Without them both listeners must be on loopback, and
  // the error names the first one that is not.
  if (!credentials.expose().empty()) return {};
  for (const auto& [key, address] : {std::pair{"control_bind", &control_bind}, std::pair{"external_bind", &external_bind}}) {
    if (!is_loopback(*address)) {
      return core::unexpected(ReverseError::invalid_config(fmt::format(
          "vexo backward server {}={} is non-loopback but no authentication is configured; set "
          "auth_username/auth_password or bind to loopback",
          key, endpoint_text(*address))));
    }
  }
  return {};
}

BackwardServer::BackwardServer(BackwardServerSettings settings, const core::Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  shared_->clock = &clock;
  // The same token goes to the shared block, so that the running coroutines see a stop requested
  // through the server.
  shared_->shutdown = shutdown_;
}

BackwardServer::~BackwardServer() = default;

// Settings are validated before a port is opened. Both listeners stay in locals until the second
// one is bound, so a failure closes the first and leaves the members as they were. The returned
// endpoint is the control listener's actual one, with the port chosen by the system if 0 was
// configured.
core::Result<Endpoint, ReverseError> BackwardServer::bind(const net::any_io_executor& executor) {
  if (auto valid = shared_->settings.validate(); !valid) return core::unexpected(valid.error());
  auto control = listen_on(executor, shared_->settings.control_bind);
  if (!control) return core::unexpected(control.error());
  auto external = listen_on(executor, shared_->settings.external_bind);
  if (!external) return core::unexpected(external.error());
  const Endpoint local = control->local_endpoint();
  external_local_ = external->local_endpoint();
  control_.emplace(std::move(*control));
  external_.emplace(std::move(*external));
  return local;
}

net::awaitable<void> BackwardServer::serve() {
  const auto executor = co_await net::this_coro::executor;
  SharedPtr s = shared_;
  Pool pool(executor, channel_limit(s->settings));
  s->tasks.spawn(executor, pool.watch_ends(s->shutdown));
  // The listeners are dereferenced without a test, so bind() must have succeeded. They are moved
  // out and the members cleared, and a further serve() would need another bind().
  s->tasks.spawn(executor, accept_channels(std::move(*control_), pool, s));
  s->tasks.spawn(executor, accept_external(std::move(*external_), pool, s));
  control_.reset();
  external_.reset();
  co_await s->shutdown.wait_quietly();
  // The pool is closed after the stop is signalled, then the tracker, and only then does the wait
  // begin. Returning after it means that no tracked relay or admission is still running.
  pool.close();
  s->tasks.close();
  co_await s->tasks.wait();
}

}  // namespace oxbrow::protocol::reverse
