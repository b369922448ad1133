/*
 * Supplies scripted collaborators and a coroutine driver, so request execution can be tested in
 * one thread without sockets. A test sets the closures that produce routes and connection results,
 * starts the code under test through Driver, and then compares the recorded calls. Calls are kept
 * as plain text in order of arrival, which lets one vector comparison check names, arguments,
 * order and count together. Closures must be set before the work reaches them: an empty connector
 * script means waiting for cancellation, which is how timeouts are provoked. The helpers at the
 * end build bytes and show them as hex for comparing wire replies.
 */
#pragma once
// Fakes of the seams request execution reaches through: routing, the outbound connector, the
// metrics sink, the UDP runtime; and a small driver for coroutines on one io_context.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/duplex_stream.hpp"
#include "routing/table.hpp"
#include "server/execute/context.hpp"
#include "support/read_all.hpp"

namespace oxbrow::server::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Every call, as "name(arg,arg)".
class RecordingSink final : public metrics::MetricsSink {
 public:
  void connection_opened() override { add("connection_opened()"); }
  void connection_closed(const metrics::ConnectionReport& r) override {
    // The outcome is written as its enum number, so an expected text depends on the order of the
    // enumerators.
    add(fmt::format("connection_closed({},{},{})", static_cast<int>(r.outcome), r.bytes_upstream, r.bytes_downstream));
  }
  void record_route_decision(std::string_view rule, std::string_view action, std::string_view outcome) override {
    add(fmt::format("route_decision({},{},{})", rule, action, outcome));
  }
  void record_upstream_open(std::string_view protocol, std::string_view outcome) override {
    add(fmt::format("upstream_open({},{})", protocol, outcome));
  }
  void record_upstream_open_failure(std::string_view protocol, std::string_view reason) override {
    add(fmt::format("upstream_open_failure({},{})", protocol, reason));
  }
  void record_auth_failure() override { add("auth_failure()"); }

  // Returns a copy made under the lock, so the caller can keep or compare it while further calls
  // are being added.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// What the router was asked, copied out of the borrowed request.
struct SeenRequest {
  std::optional<net::ip::tcp::endpoint> source;
  // The target as text, in the same form the connector records, with brackets around an IPv6
  // address.
  std::string target;
  std::string listener;
  // Empty when the request carried no identity, which is distinct from an empty name.
  std::optional<std::string> identity;
  core::InboundProtocol protocol{};
  routing::RouteTransport transport{};
};

class ScriptedRouter final : public routing::RouteResolver {
 public:
  explicit ScriptedRouter(std::function<routing::RouteOutcome()> next) : next_(std::move(next)) {}
  // Notes the request before running the script, so seen also counts calls whose outcome is a
  // rejection. The script runs anew for each call.
  routing::RouteOutcome route(const routing::RouteRequest& r) override {
    seen.push_back({r.source, r.target.to_string(), std::string(r.listener),
                    r.identity ? std::optional<std::string>(*r.identity) : std::nullopt, r.protocol, r.transport});
    return next_();
  }
  std::vector<SeenRequest> seen;

 private:
  std::function<routing::RouteOutcome()> next_;
};

// Holds no upstream id, chain or lease, so no upstream counter moves when it is created or
// dropped.
inline routing::RouteOutcome direct_outcome(routing::SelectionMode mode = routing::SelectionMode::Normal,
                                            std::string rule = "r1") {
  return routing::RouteOutcome{routing::RouteOutcome::Direct{routing::share_text(rule), mode, std::nullopt}};
}

// The "block" text belongs to the reject entry; execution reports such a request under the route
// and rule name "reject" instead.
inline routing::RouteOutcome rejected_outcome() {
  return routing::RouteOutcome{routing::RouteOutcome::Rejected{
      routing::RouteOutcome::RuleReject{core::RejectReason::Blocked, routing::share_text("block")}}};
}

// The hops are taken as given, without a check, because some tests need an empty chain or a hop
// without protocols.
inline std::shared_ptr<routing::Upstream> make_upstream(std::string id, std::vector<core::Hop> hops) {
  auto chain = std::make_shared<core::ProxyChain>(core::ProxyChain{std::move(hops)});
  return std::make_shared<routing::Upstream>(std::move(id), chain, routing::HealthConfig{}, std::nullopt);
}

// An empty protocol list is allowed and yields the hop behind the "unknown" metric label. The
// address is just a filler, as the scripted connector opens no socket.
inline core::Hop hop_of(std::vector<core::ProtocolKind> protocols, std::string host = "127.0.0.1",
                        uint16_t port = 1080) {
  core::Hop hop;
  hop.protocols = std::move(protocols);
  hop.endpoint = {std::move(host), port};
  return hop;
}

// Selects `upstream` as the routing table would: in_flight goes up with the lease.
inline routing::RouteOutcome upstream_outcome(const std::shared_ptr<routing::Upstream>& upstream,
                                              std::string group = "g",
                                              routing::SelectionMode mode = routing::SelectionMode::Normal) {
  // Each call makes a new lease, so a script that ran twice would raise in_flight twice. The fixed
  // rule name "r2" sets these outcomes apart from direct ones, which default to "r1".
  return routing::RouteOutcome{routing::RouteOutcome::Upstream{routing::share_text("r2"),
                                                               routing::UpstreamGroupId(group), upstream->id,
                                                               upstream->chain, routing::UpstreamLease(upstream), mode}};
}

// Answers dials and chain connects with scripted results; an empty script waits until it is
// cancelled and then fails with the aborted operation's error, as a real socket does.
class FakeConnector final : public UpstreamConnector {
 public:
  using DialResult = core::Result<core::BoxedStream, core::ConnectError>;
  using ChainResult = core::Result<core::BoxedStream, core::ChainError>;

  // Leave empty to make dial wait; the same holds for on_chain and connect_chain.
  std::function<DialResult()> on_dial;
  std::function<ChainResult()> on_chain;
  // Used only for the endless wait. A test with a ManualClock points this at the same clock as the
  // connection. It is not owned, so it must outlive any wait still pending.
  const core::Clock* clock = &core::steady_clock();
  // Mutable because both connect methods are const in the interface.
  mutable std::vector<std::string> calls;
  // Overwritten by each dial or chain connect; empty means that neither was reached.
  mutable std::optional<DialOptions> last_options;

  net::awaitable<DialResult> dial(const core::TargetAddr& target, const DialOptions& options) const override {
    // Recorded ahead of any wait, so an attempt that is later abandoned still shows up.
    calls.push_back("dial " + target.to_string());
    last_options = options;
    if (!on_dial) {
      co_await hang();
      co_return core::unexpected(core::ConnectError::io(aborted()));
    }
    co_return on_dial();
  }
  net::awaitable<ChainResult> connect_chain(const core::ProxyChain& chain, const core::TargetAddr& target,
                                            const DialOptions& options) const override {
    // Only the number of hops is kept, for example "chain 2 hops to example.com:443".
    calls.push_back(fmt::format("chain {} hops to {}", chain.hops.size(), target.to_string()));
    last_options = options;
    if (!on_chain) {
      co_await hang();
      co_return core::unexpected(core::ChainError::hop_connect(0, "hop", core::ConnectError::io(aborted())));
    }
    co_return on_chain();
  }

 private:
  net::awaitable<void> hang() const {
    auto ex = co_await net::this_coro::executor;
    // Sleeps to the end of the clock's range, so in practice only cancellation ends it. as_tuple
    // hands the exception over as a value instead of throwing it, which lets dial and
    // connect_chain go on to return their own aborted error.
    auto [aborted_wait] = co_await net::co_spawn(ex, clock->sleep_until(core::Clock::time_point::max()),
                                                 net::as_tuple(net::use_awaitable));
    static_cast<void>(aborted_wait);
  }
  static core::IoError aborted() { return core::IoError::from_error_code(net::error::operation_aborted); }
};

// Runs coroutines on one io_context for the whole test; streams stay usable between steps.
class Driver {
  net::io_context io_;

 public:
  net::io_context& io() { return io_; }
  net::any_io_executor executor() { return io_.get_executor(); }

  // Queues the coroutine without running it; progress comes from run_until, run or poll. The
  // shared optional stays empty until the work finishes, and both the caller and the coroutine
  // keep it alive, so either may let go first.
  template <class T>
  std::shared_ptr<std::optional<T>> start(net::awaitable<T> work) {
    auto result = std::make_shared<std::optional<T>>();
    net::co_spawn(io_, store(std::move(work), result), [](std::exception_ptr e) {
      // Rethrowing from the completion handler lets the exception leave through whichever call is
      // running the context, so it fails the test instead of vanishing.
      if (e) std::rethrow_exception(e);
    });
    return result;
  }
  // Runs until `done` or nothing has happened for a quiet spell.
  template <class T>
  void run_until(const std::shared_ptr<std::optional<T>>& done, std::chrono::milliseconds quiet = 300ms) {
    // An io_context that ran out of work stays stopped, and later run calls would return at once
    // without this.
    io_.restart();
    // The quiet limit counts from the last handler, not from the start, so long work may go on as
    // long as it keeps moving. Work that waits on a manual clock looks quiet, and the loop then
    // ends with the result still empty.
    while (!*done && io_.run_one_for(quiet) != 0) {
    }
    // Runs what is already due after the result arrived, such as the closing of streams and the
    // steps of peer coroutines.
    while (io_.poll() != 0) {
    }
  }
  template <class T>
  T run(net::awaitable<T> work) {
    // For work that can finish without outside help. It throws if the context goes quiet first,
    // and moves the value out so that move-only results work.
    auto result = start(std::move(work));
    run_until(result);
    if (!result->has_value()) throw std::runtime_error("the operation did not finish");
    return std::move(**result);
  }
  // Runs what is ready and does not wait for real time, which suits tests that advance a
  // ManualClock between steps.
  void poll() {
    io_.restart();
    while (io_.poll() != 0) {
    }
  }

 private:
  // Takes both arguments by value so that they live in the coroutine frame. The optional is filled
  // only on a normal return, and an exception leaves it empty.
  template <class T>
  static net::awaitable<void> store(net::awaitable<T> work, std::shared_ptr<std::optional<T>> result) {
    result->emplace(co_await std::move(work));
  }
};

using test_support::read_all;

// The text is taken by value because the buffer points into it for the whole write. The stream is
// borrowed and has to outlive the coroutine. Errors come back as false rather than as an
// exception.
inline net::awaitable<bool> write_text(core::BoxedStream& stream, std::string text) {
  auto [ec, n] = co_await net::async_write(stream, net::buffer(text), net::as_tuple(net::use_awaitable));
  co_return !ec && n == text.size();
}

// Takes ints so that values above 127 and zeros can be listed without casts or an early end of the
// string.
inline std::string octets(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Lower-case pairs separated by spaces: bytes 5, 0, 160 give "05 00 a0", and empty input gives an
// empty string. Reading each byte as unsigned char keeps values above 127 from turning negative.
inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

}  // namespace oxbrow::server::testing
