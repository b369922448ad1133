/*
 * Drives connect_upstream through scripted routes and connection results, then checks the value it
 * returns, the dial options it passes on, the metrics it records and how it moves the upstream's
 * in_flight and active counts. Each test builds a Fixture around a route closure, scripts the
 * connector and runs the connect on the fixture's own io_context. The router, connector and sink
 * note what reached them, so a test can also prove that a step did not happen. Upstream routes
 * carry a lease, and the counts must be back at zero once the connect has failed, timed out or had
 * its result dropped.
 */
#include "server/execute/connect.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "execute_fakes.hpp"

namespace oxbrow::server {
namespace {

using inbound::ConnectFailure;
using namespace testing;
using K = ConnectFailure::Kind;
using routing::SelectionMode;

struct Fixture {
  // Declared first so that it is destroyed last: the streams held further down run on its
  // io_context.
  Driver driver;
  std::shared_ptr<ScriptedRouter> router;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ConnectionContext context;

  // Only the route is scripted here. A test that gets as far as a dial or a chain has to set
  // on_dial or on_chain beforehand, because an unscripted connector waits until it is cancelled.
  explicit Fixture(std::function<routing::RouteOutcome()> route) : router(std::make_shared<ScriptedRouter>(std::move(route))) {
    context.listener_name = "main";
    context.peer_addr = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.9"), 40000);
    context.router = router;
    context.connector = connector;
    context.metrics = sink;
  }

  // A connected in-memory stream for the fake to hand out; the far end is kept.
  core::BoxedStream stream() {
    auto pair = core::make_duplex_pair(driver.executor());
    // Letting the far end go out of scope would close the stream that the connect under test is
    // about to receive.
    far_ends.push_back(std::move(pair.second));
    return std::move(pair.first);
  }

  // Runs one connect to its end before returning, so the request can live on this frame. The
  // target text must parse, since the result is dereferenced unchecked.
  core::Result<UpstreamConnection, ConnectFailure> connect(std::string target = "example.com:443") {
    routing::RouteRequest request;
    request.source = context.peer_addr;
    request.target = *core::TargetAddr::parse(target);
    request.listener = context.listener_name;
    request.protocol = core::InboundProtocol::Socks5;
    return driver.run(connect_upstream(request, context));
  }

  // Grows by one for each stream handed out and keeps them open until the fixture ends.
  std::vector<core::BoxedStream> far_ends;
};

// No dial script is needed: the rejection has to be answered before the connector is reached, and
// it leaves no route_decision entry either.
TEST(ExecuteConnect, RejectedRouteIsPolicyDeniedWithoutMetricsOrDial) {
  Fixture f([] { return rejected_outcome(); });
  auto result = f.connect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), K::PolicyDenied);
  EXPECT_TRUE(f.sink->calls().empty());
  EXPECT_TRUE(f.connector->calls.empty());
}

// The two modes differ in the route label and the reported selection only. The metric says
// "direct" for both, so a fallback can be told apart from the result but not from the counters.
TEST(ExecuteConnect, DirectRoutesDialTheTargetWithTheResolvedGuardOnly) {
  struct Case {
    SelectionMode mode;
    std::string label;
  };
  // A fresh fixture per case keeps the recorded calls, metrics and router requests of one mode out
  // of the next.
  for (const Case& c : {Case{SelectionMode::Normal, "direct"}, Case{SelectionMode::DirectFallback, "direct(fallback)"}}) {
    Fixture f([&] { return direct_outcome(c.mode); });
    f.connector->on_dial = [&] { return FakeConnector::DialResult(f.stream()); };
    auto result = f.connect("[2001:db8::1]:443");
    ASSERT_TRUE(result.has_value()) << result.error().reason_label();
    EXPECT_EQ(result->route, c.label);
    EXPECT_EQ(result->rule, "r1");
    EXPECT_EQ(result->upstream_group, std::nullopt);
    EXPECT_EQ(result->upstream, std::nullopt);
    EXPECT_EQ(result->selection, c.mode);
    EXPECT_EQ(result->upstream_ref.upstream(), nullptr);
    // The IPv6 target keeps its brackets, which separate the address from the port.
    EXPECT_EQ(f.connector->calls, std::vector<std::string>{"dial [2001:db8::1]:443"});
    ASSERT_TRUE(f.connector->last_options);
    // The two guards are separate flags, and a direct route sets the one for resolved addresses
    // while leaving literal ones alone.
    EXPECT_TRUE(f.connector->last_options->reject_reserved_resolved);
    EXPECT_FALSE(f.connector->last_options->reject_reserved_literal);
    EXPECT_EQ(f.connector->last_options->local_bind, std::nullopt);
    EXPECT_EQ(f.sink->calls(), std::vector<std::string>{"route_decision(r1,direct,selected)"});
    ASSERT_EQ(f.router->seen.size(), 1u);
    EXPECT_EQ(f.router->seen[0].listener, "main");
  }
}

// Refused, timed-out and DNS errors turn into a kind with an empty message, so the "no such host"
// text is dropped. The remaining errors share the Io kind and are told apart by message. An errno
// of ECONNREFUSED must end up the same as refused(), not as a general Io failure.
TEST(ExecuteConnect, DialErrorsBecomeFailureKinds) {
  struct Case {
    // A factory rather than a value, because each case needs the error twice: once for the dial
    // result and once for the text shown when a check fails.
    std::function<core::ConnectError()> error;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { return core::ConnectError::refused(); }, K::ConnectionRefused, ""},
      {[] { return core::ConnectError::io(core::IoError::from_errno(ECONNREFUSED)); }, K::ConnectionRefused, ""},
      {[] { return core::ConnectError::timed_out(); }, K::Timeout, ""},
      {[] { return core::ConnectError::dns("no such host"); }, K::Dns, ""},
      {[] { return core::ConnectError::tls("bad cert"); }, K::Io, "TLS handshake failed"},
      {[] { return core::ConnectError::reserved_target(*core::parse_ip("127.0.0.1")); }, K::Io,
       "reserved target: 127.0.0.1"},
      {[] { return core::ConnectError::io(core::IoError::custom("boom")); }, K::Io, "boom"},
  };
  for (const auto& c : cases) {
    Fixture f([] { return direct_outcome(); });
    f.connector->on_dial = [&] { return FakeConnector::DialResult(core::unexpected(c.error())); };
    auto result = f.connect();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << c.error().to_string();
    EXPECT_EQ(result.error().message(), c.message);
    // A direct route records no upstream open.
    EXPECT_EQ(f.sink->calls().size(), 1u);
  }
}

// The bind text needs both an IP address and a port. Port 0 is accepted; a bare address, a
// bracketed address without a port, a host name and a port above 65535 are refused.
TEST(ExecuteConnect, LocalBindMustBeASocketAddress) {
  struct Case {
    std::string text;
    // Empty when the text must be refused; otherwise the endpoint as it prints after parsing.
    std::optional<std::string> endpoint;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:0", "10.1.2.3:0"},
      {"[::1]:4000", "[::1]:4000"},
      {"0.0.0.0", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"host:80", std::nullopt},
      {"1.2.3.4:70000", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f([] { return direct_outcome(); });
    f.context.local_bind = c.text;
    f.connector->on_dial = [&] { return FakeConnector::DialResult(f.stream()); };
    auto result = f.connect();
    if (c.endpoint) {
      ASSERT_TRUE(result.has_value()) << c.text;
      // Both optionals are dereferenced below, so the test has to stop here if no dial was made or
      // no bind address was passed.
      ASSERT_TRUE(f.connector->last_options && f.connector->last_options->local_bind);
      std::ostringstream shown;
      shown << *f.connector->last_options->local_bind;
      EXPECT_EQ(shown.str(), *c.endpoint);
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().kind(), K::Io);
      EXPECT_EQ(result.error().message(), "invalid local bind '" + c.text + "': invalid socket address syntax");
      // A bad bind address ends the connect before the connector is called, so no connection
      // leaves from an address other than the configured one.
      EXPECT_TRUE(f.connector->calls.empty());
    }
  }
}

// Follows one lease through its stages: in_flight is 1 while the chain connects, then 0 with
// active at 1 once the connection is returned, and active drops to 0 when the result is destroyed.
// The inner block exists to destroy the result before the last check.
TEST(ExecuteConnect, UpstreamRouteConnectsTheChainAndHoldsOneActiveConnection) {
  auto upstream = make_upstream("u1", {hop_of({core::ProtocolKind::Socks5}), hop_of({core::ProtocolKind::Http})});
  Fixture f([&] { return upstream_outcome(upstream, "g", SelectionMode::UnhealthyFallback); });
  f.connector->on_chain = [&] {
    // Checked inside the script because this is the one moment when the connect is under way; by
    // the time connect() returns the unit has already moved to active.
    EXPECT_EQ(upstream->in_flight.load(), 1u);
    return FakeConnector::ChainResult(f.stream());
  };
  {
    auto result = f.connect();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->route, "upstream(g/u1)");
    EXPECT_EQ(result->rule, "r2");
    EXPECT_EQ(result->upstream_group, "g");
    EXPECT_EQ(result->upstream, "u1");
    EXPECT_EQ(result->selection, SelectionMode::UnhealthyFallback);
    EXPECT_EQ(upstream->in_flight.load(), 0u);
    EXPECT_EQ(upstream->active.load(), 1u);
    // A single chain call and no dial: the connector is given the whole two-hop chain together
    // with the final target.
    EXPECT_EQ(f.connector->calls, std::vector<std::string>{"chain 2 hops to example.com:443"});
    EXPECT_EQ(f.sink->calls(),
              (std::vector<std::string>{"route_decision(r2,upstream,selected)", "upstream_open(socks5,success)"}));
  }
  EXPECT_EQ(upstream->active.load(), 0u);
}

// The metric names the first protocol of the first hop, even when a later hop failed: in the first
// case hop 1 (Socks5) rejects, yet the failure counts under http. A hop with WebSocket and Http
// counts as websocket. With no hop, or a hop without protocols, the label is unknown and the
// reason io.
TEST(ExecuteConnect, ChainFailuresCountUnderTheFirstHopsProtocol) {
  struct Case {
    std::vector<core::Hop> hops;
    std::function<core::ChainError()> error;
    K kind;
    std::size_t hop;
    // Empty for failures that belong to no hop; those also report hop index 0.
    std::optional<K> cause;
    std::string metric;
  };
  const std::vector<Case> cases = {
      {{hop_of({core::ProtocolKind::Http}), hop_of({core::ProtocolKind::Socks5})},
       [] { return core::ChainError::hop_handshake(1, "Socks5", core::AnyError("rejected")); }, K::Hop, 1, K::Io,
       "upstream_open_failure(http,handshake)"},
      {{hop_of({core::ProtocolKind::Socks4})},
       [] {
         return core::ChainError::hop_connect(0, "127.0.0.1:1080",
                                              core::ConnectError::io(core::IoError::from_errno(ECONNREFUSED)));
       },
       K::Hop, 0, K::ConnectionRefused, "upstream_open_failure(socks4,handshake)"},
      {{hop_of({core::ProtocolKind::WebSocket, core::ProtocolKind::Http})},
       [] { return core::ChainError::hop_handshake(0, "WebSocket", core::AnyError("upgrade refused")); }, K::Hop, 0,
       K::Io, "upstream_open_failure(websocket,handshake)"},
      {{}, [] { return core::ChainError::empty_chain(); }, K::Io, 0, std::nullopt,
       "upstream_open_failure(unknown,io)"},
      {{hop_of({})}, [] { return core::ChainError::invalid_chain("hop 0: no protocols specified"); }, K::Io, 0,
       std::nullopt, "upstream_open_failure(unknown,io)"},
  };
  for (const auto& c : cases) {
    auto upstream = make_upstream("u", c.hops);
    Fixture f([&] { return upstream_outcome(upstream); });
    f.connector->on_chain = [&] { return FakeConnector::ChainResult(core::unexpected(c.error())); };
    auto result = f.connect();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().hop_index(), c.hop);
    // cause() is tested before it is read, so a failure without a cause compares equal to an empty
    // expectation.
    EXPECT_EQ(result.error().cause() ? std::optional<K>(result.error().cause()->kind()) : std::nullopt, c.cause);
    EXPECT_EQ(f.sink->calls().back(), c.metric);
    // A failed connect has to give back its in_flight unit without ever becoming active, or the
    // upstream would go on looking busy.
    EXPECT_EQ(upstream->in_flight.load(), 0u);
    EXPECT_EQ(upstream->active.load(), 0u);
  }
}

// Leaves on_chain unset so that the connect can end only through its 5s deadline. Time is moved by
// hand: after 4s it must still be waiting, and one more second must finish it.
TEST(ExecuteConnect, DeadlineAbandonsTheConnectAndReturnsTheInFlightUnit) {
  auto upstream = make_upstream("u", {hop_of({core::ProtocolKind::Http})});
  Fixture f([&] { return upstream_outcome(upstream); });
  core::ManualClock clock;
  f.context.clock = &clock;
  // The connector waits on the same clock as the deadline, so no part of the test depends on real
  // time.
  f.connector->clock = &clock;
  f.context.connect_timeout = 5s;
  routing::RouteRequest request;
  request.target = *core::TargetAddr::parse("example.com:80");
  request.listener = f.context.listener_name;
  auto done = f.driver.start(connect_upstream(request, f.context));
  // A started coroutine does nothing until the context runs. Without this poll the deadline would
  // be counted from after the first advance, at 9s instead of 5s.
  f.driver.poll();
  EXPECT_EQ(upstream->in_flight.load(), 1u);
  clock.advance(4s);
  f.driver.poll();
  EXPECT_FALSE(*done);
  clock.advance(1s);
  f.driver.run_until(done);
  ASSERT_TRUE(*done);
  ASSERT_FALSE((*done)->has_value());
  EXPECT_EQ((*done)->error().kind(), K::Timeout);
  EXPECT_EQ(upstream->in_flight.load(), 0u);
  EXPECT_EQ(f.sink->calls().back(), "upstream_open_failure(http,timeout)");
}

// Adding the largest duration to the current time could overflow, so a fixed span takes its place:
// 30 * 365 * 86,400 = 946,080,000 seconds. An ordinary timeout such as 3s is added unchanged.
TEST(ExecuteConnect, LargestConnectTimeoutFallsBackToThirtyYears) {
  core::ManualClock clock;
  const auto deadline = deadline_after(clock, core::Clock::duration::max());
  EXPECT_EQ(deadline - clock.now(), std::chrono::seconds(946'080'000));
  EXPECT_EQ(deadline_after(clock, 3s) - clock.now(), 3s);
}

}  // namespace
}  // namespace oxbrow::server
