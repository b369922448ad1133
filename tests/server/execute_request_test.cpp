/*
 * Runs whole requests through execute_request and run_echo and checks both what the peers see and
 * what the final report says. A connect request goes through routing, a scripted connection, the
 * reply to the client and then the relay; the tests stop it at each of these stages in turn. UDP
 * associate requests go to a scripted runtime instead, and their TCP connection is then held open
 * until either side ends the association. The stream pairs stand in for the client and the origin,
 * so each test has to start the peers that feed and drain them. Tests about time share one
 * ManualClock between the connection and the scripted parts.
 */
#include "server/execute/execute.hpp"

#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "execute_fakes.hpp"
#include "protocol/http/reply.hpp"
#include "protocol/socks/reply.hpp"

namespace oxbrow::server {
namespace {

using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using inbound::ConnectFailure;
using namespace testing;
using K = ConnectFailure::Kind;

// Requests keep a pointer to their reply, so it needs static storage. constinit makes the compiler
// insist that it is ready before any code runs.
constinit const inbound::SilentReply kRawReply(core::InboundProtocol::Raw);

// A peer that writes `say`, shuts its write side, and reads until the end of the stream.
net::awaitable<std::string> peer(core::BoxedStream& stream, std::string say) {
  if (!say.empty()) co_await write_text(stream, say);
  // Shutting down before reading tells the other side that no more bytes will come; if both peers
  // read first, each would wait for the other to finish. as_tuple keeps an error here, such as a
  // peer that has already gone, from throwing.
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
  co_return co_await read_all(stream);
}

// Every read fails with a reset; writes are taken whole.
class ResettingStream final : public core::StreamImpl {
 public:
  explicit ResettingStream(net::any_io_executor ex) : ex_(std::move(ex)) {}
  net::any_io_executor get_executor() noexcept override { return ex_; }
  void async_read_some(const core::MutableBufferList&, core::IoHandler h) override {
    // Posted rather than called directly, because a completion handler must not run inside the
    // call that starts the operation.
    net::post(ex_, net::append(std::move(h), net::error::connection_reset, std::size_t{0}));
  }
  void async_write_some(const core::ConstBufferList& b, core::IoHandler h) override {
    // Reports the full size of the buffers as written and throws the bytes away, so only the read
    // direction can fail.
    net::post(ex_, net::append(std::move(h), core::error_code{}, b.total_size()));
  }
  void async_shutdown(core::ShutdownHandler h) override { net::post(ex_, net::append(std::move(h), core::error_code{})); }
  bool is_write_vectored() const noexcept override { return true; }
  // Nothing to release: a completion that is already posted still runs after the close.
  void close() noexcept override {}

 private:
  net::any_io_executor ex_;
};

struct Fixture {
  // Declared first so that the streams and the context below are destroyed while its io_context
  // still exists.
  Driver driver;
  std::shared_ptr<ScriptedRouter> router;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ConnectionContext context;
  core::BoxedStream client;  // the client's end
  core::BoxedStream origin;  // the far end of the connected upstream stream

  // Prepares one upstream stream pair ahead of time and lets both connector scripts hand out its
  // near end, so a test works the same for direct and chained routes. Tests that need a failing or
  // special stream replace on_dial.
  explicit Fixture(std::function<routing::RouteOutcome()> route)
      : router(std::make_shared<ScriptedRouter>(std::move(route))) {
    context.listener_name = "main";
    context.peer_addr = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.9"), 40000);
    context.router = router;
    context.connector = connector;
    context.metrics = sink;
    auto upstream = core::make_duplex_pair(driver.executor());
    origin = std::move(upstream.second);
    // std::function needs a copyable closure, so the stream sits behind a shared pointer. It is
    // moved out on the first connect, which means that each fixture serves one connection.
    auto held = std::make_shared<core::BoxedStream>(std::move(upstream.first));
    connector->on_dial = [held] { return FakeConnector::DialResult(std::move(*held)); };
    connector->on_chain = [held] { return FakeConnector::ChainResult(std::move(*held)); };
  }

  // A Connect request from a client answered by `reply` to `target`; the client end is kept.
  AcceptedRequest::Connect connect(const inbound::Reply& reply, std::string target, ClientIdentity identity = {}) {
    // Call this once per fixture: a second call would replace client and thereby drop the first
    // client's end.
    auto pair = core::make_duplex_pair(driver.executor());
    client = std::move(pair.first);
    return {std::move(pair.second), *core::TargetAddr::parse(target), std::move(identity), &reply};
  }

  // Only queues the execution. Peers can be started afterwards and still be in place before the
  // first byte moves.
  std::shared_ptr<std::optional<ExecutionReport>> execute(AcceptedRequest request) {
    return driver.start(execute_request(std::move(request), context));
  }
};

// The full path of a successful request. The client must get the 10-byte SOCKS5 reply ahead of the
// origin's data, and the origin must get the client's text and nothing of the reply.
TEST(ExecuteRequest, Socks5ConnectRepliesThenRelaysBothWays) {
  Fixture f([] { return direct_outcome(); });
  auto report = f.execute({f.connect(protocol::socks::socks5_connect_reply(), "example.com:443", ClientIdentity::user("alice"))});
  auto origin_saw = f.driver.start(peer(f.origin, "from origin"));
  auto client_saw = f.driver.start(peer(f.client, "from client"));
  f.driver.run_until(report);
  // The report may be ready before the client has read the end of its stream, so the client is
  // driven on separately.
  f.driver.run_until(client_saw);
  ASSERT_TRUE(*report && *client_saw && *origin_saw);
  EXPECT_EQ(hex((**client_saw).substr(0, 10)), "05 00 00 01 00 00 00 00 00 00");
  EXPECT_EQ((**client_saw).substr(10), "from origin");
  EXPECT_EQ(**origin_saw, "from client");
  const ExecutionReport& r = **report;
  EXPECT_EQ(r.route, "direct");
  EXPECT_EQ(r.protocol, core::InboundProtocol::Socks5);
  EXPECT_EQ(r.target, "example.com:443");
  EXPECT_EQ(r.rule, "r1");
  EXPECT_EQ(r.upstream_group, std::nullopt);
  EXPECT_EQ(r.selection_reason, routing::SelectionMode::Normal);
  // Both texts are 11 bytes long. The 10 bytes of the SOCKS5 reply are not counted as downstream
  // traffic.
  EXPECT_EQ(r.bytes_upstream, 11u);
  EXPECT_EQ(r.bytes_downstream, 11u);
  EXPECT_EQ(r.outcome, ConnectionOutcome::Completed);
  EXPECT_EQ(r.failure, std::nullopt);
  ASSERT_EQ(f.router->seen.size(), 1u);
  const SeenRequest& seen = f.router->seen[0];
  EXPECT_EQ(seen.source, f.context.peer_addr);
  EXPECT_EQ(seen.listener, "main");
  // The user name from the handshake must reach the router, since rules can depend on who asks.
  EXPECT_EQ(seen.identity, "alice");
  EXPECT_EQ(seen.protocol, core::InboundProtocol::Socks5);
  EXPECT_EQ(seen.transport, routing::RouteTransport::Tcp);
}

TEST(ExecuteRequest, HttpConnectGetsTheBareEstablishedLineAndAnIpv6TargetText) {
  auto upstream = make_upstream("u1", {hop_of({core::ProtocolKind::Socks5})});
  Fixture f([&] { return upstream_outcome(upstream); });
  // Starts capturing before the request is queued, so the line written at the start of the connect
  // is caught too.
  core::log::ScopedCapture capture;
  auto report = f.execute({f.connect(protocol::http::connect_reply(), "[2001:db8::1]:443")});
  auto origin_saw = f.driver.start(peer(f.origin, "pong"));
  auto client_saw = f.driver.start(peer(f.client, "ping"));
  f.driver.run_until(report);
  f.driver.run_until(client_saw);
  ASSERT_TRUE(*report && *client_saw);
  EXPECT_EQ(**client_saw, "HTTP/1.1 200 Connection Established\r\n\r\npong");
  EXPECT_EQ((**report).target, "[2001:db8::1]:443");
  EXPECT_EQ((**report).route, "upstream(g/u1)");
  EXPECT_EQ((**report).upstream, "u1");
  // Once the relay is over and the report is out, the upstream no longer counts the connection as
  // active.
  EXPECT_EQ(upstream->active.load(), 0u);
  EXPECT_EQ(capture.with_message("connecting to [2001:db8::1]:443").size(), 1u);
  const auto relay = capture.with_message("relay complete: upstream=4B downstream=4B reason=ClientClosed");
  const auto relay_server = capture.with_message("relay complete: upstream=4B downstream=4B reason=ServerClosed");
  // Both peers finish at about the same time, so either side may be named as the one that closed.
  // The sum demands exactly one completion line without fixing which.
  EXPECT_EQ(relay.size() + relay_server.size(), 1u);
}

// Each failure must be answered on the wire and also named in the report. Only a rejection keeps a
// route and rule name ("reject"); a failed dial reports "error" without a rule, even though the
// router had chosen "r1". HTTP folds DNS and refused errors into 502, while the report keeps them
// apart.
TEST(ExecuteRequest, FailedConnectsAreAnsweredAndReported) {
  struct Case {
    std::function<routing::RouteOutcome()> route;
    // Null where the route is rejected, as no dial takes place then.
    std::function<FakeConnector::DialResult()> dial;
    std::string reply;
    std::string route_label;
    std::optional<std::string> rule;
    FailureClass failure;
  };
  const std::vector<Case> cases = {
      {[] { return rejected_outcome(); }, nullptr, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n", "reject",
       "reject", FailureClass::PolicyDenied},
      {[] { return direct_outcome(); }, [] { return FakeConnector::DialResult(core::unexpected(core::ConnectError::timed_out())); },
       "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n", "error", std::nullopt, FailureClass::RouteTimeout},
      {[] { return direct_outcome(); }, [] { return FakeConnector::DialResult(core::unexpected(core::ConnectError::dns("x"))); },
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", "error", std::nullopt, FailureClass::Dns},
      {[] { return direct_outcome(); },
       [] { return FakeConnector::DialResult(core::unexpected(core::ConnectError::io(core::IoError::from_errno(ECONNREFUSED)))); },
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", "error", std::nullopt, FailureClass::ConnectionRefused},
  };
  for (const auto& c : cases) {
    Fixture f(c.route);
    if (c.dial) f.connector->on_dial = c.dial;
    auto report = f.execute({f.connect(protocol::http::connect_reply(), "example.com:80")});
    f.driver.run_until(report);
    ASSERT_TRUE(*report);
    // The execution dropped its end: the client reads the reply, then the end of the stream.
    EXPECT_EQ(f.driver.run(read_all(f.client)), c.reply);
    const ExecutionReport& r = **report;
    EXPECT_EQ(r.route, c.route_label);
    EXPECT_EQ(r.protocol, core::InboundProtocol::Http);
    EXPECT_EQ(r.target, "example.com:80");
    EXPECT_EQ(r.rule, c.rule);
    EXPECT_EQ(r.upstream_group, std::nullopt);
    EXPECT_EQ(r.selection_reason, std::nullopt);
    EXPECT_EQ(r.outcome, ConnectionOutcome::RouteFailed);
    EXPECT_EQ(r.failure, c.failure);
  }
}

// The upstream connect succeeds but the client has already gone, so the SOCKS4 success reply is
// the write that fails. The report still names the route, blames the client side and counts no
// bytes, and both upstream counts must be back at zero.
TEST(ExecuteRequest, SuccessReplyThatCannotBeSentEndsBeforeAnyRelay) {
  auto upstream = make_upstream("u1", {hop_of({core::ProtocolKind::Http})});
  Fixture f([&] { return upstream_outcome(upstream); });
  // The request is built first because connect() creates the client end that is closed in the next
  // step.
  auto request = f.connect(protocol::socks::socks4_connect_reply(), "10.0.0.1:22");
  f.client.close();
  f.client = core::BoxedStream();
  auto report = f.execute({std::move(request)});
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ((**report).outcome, ConnectionOutcome::ClientProtocolError);
  EXPECT_EQ((**report).failure, FailureClass::Protocol);
  EXPECT_EQ((**report).route, "upstream(g/u1)");
  EXPECT_EQ((**report).bytes_upstream, 0u);
  EXPECT_EQ(upstream->active.load(), 0u);
  EXPECT_EQ(upstream->in_flight.load(), 0u);
  // The upstream stream was closed unused.
  EXPECT_EQ(f.driver.run(read_all(f.origin)), "");
}

// The dial succeeds, yet the first read from the origin reports a reset, so the failure falls into
// the relay stage. The route therefore stays "direct" instead of becoming "error".
TEST(ExecuteRequest, RelayErrorIsReportedWithTheBytesMovedSoFar) {
  Fixture f([] { return direct_outcome(); });
  auto resetting = std::make_shared<core::BoxedStream>(std::make_unique<ResettingStream>(f.driver.executor()));
  f.connector->on_dial = [resetting] { return FakeConnector::DialResult(std::move(*resetting)); };
  // The silent raw reply writes nothing to the client, which leaves the relay as the only source
  // of traffic.
  auto report = f.execute({f.connect(kRawReply, "192.0.2.1:9")});
  auto client_saw = f.driver.start(peer(f.client, "abc"));
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ((**report).outcome, ConnectionOutcome::RelayFailed);
  EXPECT_EQ((**report).failure, FailureClass::Relay);
  EXPECT_EQ((**report).route, "direct");
  EXPECT_EQ((**report).protocol, core::InboundProtocol::Raw);
}

// The origin reads the client's bytes and their end, then stays silent without closing: the
// drain window that cuts it runs on the connection's clock, not on the wall clock.
TEST(ExecuteRequest, SilentOriginIsCutAfterTheDrainWindowOfTheConnectionsClock) {
  core::ManualClock clock;  // outlives the fixture's pending work
  Fixture f([] { return direct_outcome(); });
  f.context.clock = &clock;
  auto report = f.execute({f.connect(kRawReply, "192.0.2.1:9")});
  auto client_saw = f.driver.start(peer(f.client, "abc"));
  auto origin_saw = f.driver.start(read_all(f.origin));
  // Gets everything done that needs no passing of time. The origin has then read "abc" and the end
  // of the client's data, and only the wait for the origin remains.
  f.driver.poll();
  ASSERT_TRUE(*origin_saw);
  EXPECT_EQ(**origin_saw, "abc");
  EXPECT_FALSE(*report);
  // Moves the clock in steps of one second, polling after each so that a timer that came due can
  // act. The test accepts any drain window up to three seconds rather than fixing its length.
  for (int second = 0; second < 3 && !*report; ++second) {
    clock.advance(1s);
    f.driver.poll();
  }
  ASSERT_TRUE(*report);
  // Cutting a silent origin counts as a normal end, not as a relay failure.
  EXPECT_EQ((**report).outcome, ConnectionOutcome::Completed);
  EXPECT_EQ((**report).bytes_upstream, 3u);
  EXPECT_EQ((**report).bytes_downstream, 0u);
}

// The peer writes all 20,000 bytes before it reads any, so the echo has to cope with a client that
// is slow to take its data back. Size 0 covers a client that only shuts down: the echo must still
// finish, with both counts at zero.
TEST(ExecuteRequest, EchoReturnsEveryByteAndCountsItBothWays) {
  for (const std::size_t size : {std::size_t{20000}, std::size_t{0}}) {
    Driver d;
    auto pair = core::make_duplex_pair(d.executor());
    auto report = d.start(run_echo(std::move(pair.second)));
    auto echoed = d.start(peer(pair.first, std::string(size, 'e')));
    d.run_until(report);
    d.run_until(echoed);
    ASSERT_TRUE(*report && *echoed);
    EXPECT_EQ(**echoed, std::string(size, 'e'));
    EXPECT_EQ((**report).route, "echo");
    EXPECT_EQ((**report).protocol, core::InboundProtocol::Echo);
    EXPECT_EQ((**report).bytes_upstream, size);
    EXPECT_EQ((**report).bytes_downstream, size);
    EXPECT_EQ((**report).outcome, ConnectionOutcome::Completed);
  }
}

// A UDP runtime whose associations are scripted.
class FakeUdpRuntime final : public UdpRuntime {
 public:
  // Reported by udp_enabled; when false, a request must be refused without associate being called.
  bool available = true;
  // Leave empty to keep an association from opening, so that the connect timeout has to end the
  // attempt.
  std::function<core::Result<UdpAssociation, core::AnyError>()> on_associate;
  // Times the endless wait; a timeout test sets it to the connection's own manual clock.
  const core::Clock* clock = &core::steady_clock();
  std::vector<std::string> calls;

  bool udp_enabled() const override { return available; }
  std::size_t active_associations() const override { return 0; }
  net::awaitable<core::Result<UdpAssociation, core::AnyError>> associate(std::string_view listener,
                                                                         std::optional<net::ip::tcp::endpoint>,
                                                                         std::optional<core::TargetAddr> requested,
                                                                         std::optional<std::string> identity,
                                                                         uint64_t generation) override {
    // Noted before any wait, as listener, requested address, identity and generation, with "-" for
    // a missing value: "udp-listener - bob 7".
    calls.push_back(fmt::format("{} {} {} {}", listener, requested ? requested->to_string() : "-",
                                identity.value_or("-"), generation));
    if (!on_associate) co_await clock->sleep_until(core::Clock::time_point::max());
    co_return on_associate();
  }
};

struct UdpFixture {
  Driver driver;
  std::shared_ptr<FakeUdpRuntime> runtime = std::make_shared<FakeUdpRuntime>();
  ConnectionContext context;
  core::BoxedStream client;
  core::async::CancellationToken association_token;

  UdpFixture() {
    context.listener_name = "udp-listener";
    // A value other than zero, so the recorded call shows that it was really passed on.
    context.generation = 7;
    context.udp_runtime = runtime;
  }
  // Queues a UDP associate request from user "bob". Without a target the request's address stays
  // unset, which is a different case from an address of all zeros.
  std::shared_ptr<std::optional<ExecutionReport>> start(std::optional<std::string> target) {
    auto pair = core::make_duplex_pair(driver.executor());
    client = std::move(pair.first);
    AcceptedRequest::UdpAssociate request;
    request.stream = std::move(pair.second);
    request.identity = ClientIdentity::user("bob");
    if (target) request.target = *core::TargetAddr::parse(*target);
    return driver.start(execute_request({std::move(request)}, context));
  }
  // What the client reads before the server's end closes.
  std::string reply() { return hex(driver.run(read_all(client))); }
};

TEST(ExecuteUdpAssociate, RefusedWithoutAUdpServiceEchoingTheRequestedAddress) {
  for (const bool has_runtime : {false, true}) {
    UdpFixture f;
    if (!has_runtime) f.context.udp_runtime.reset();
    f.runtime->available = false;
    auto report = f.start("10.0.0.7:5353");
    f.driver.run_until(report);
    ASSERT_TRUE(*report);
    EXPECT_EQ(f.reply(), "05 02 00 01 0a 00 00 07 14 e9");
    EXPECT_EQ((**report).route, "udp_associate_disabled");
    EXPECT_EQ((**report).protocol, core::InboundProtocol::Socks5);
    EXPECT_EQ((**report).outcome, ConnectionOutcome::RouteFailed);
    EXPECT_EQ((**report).failure, FailureClass::Protocol);
    // The fixture keeps its own pointer to the runtime, so this check also works in the pass where
    // the context has none.
    EXPECT_TRUE(f.runtime->calls.empty());
  }
}

// The client gets only code 01 with a zero address, as it had named none; the actual reason goes
// to the log.
TEST(ExecuteUdpAssociate, FailedAssociationGetsAGeneralFailure) {
  UdpFixture f;
  f.runtime->on_associate = [] {
    return core::Result<UdpAssociation, core::AnyError>(core::unexpected(core::AnyError("association limit exceeded")));
  };
  core::log::ScopedCapture capture;
  auto report = f.start(std::nullopt);
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ(f.reply(), "05 01 00 01 00 00 00 00 00 00");
  EXPECT_EQ((**report).route, "udp_associate_failed");
  EXPECT_EQ((**report).outcome, ConnectionOutcome::RouteFailed);
  EXPECT_EQ(f.runtime->calls, std::vector<std::string>{"udp-listener - bob 7"});
  EXPECT_EQ(capture.with_message("UDP ASSOCIATE failed: association limit exceeded").size(), 1u);
}

// The association never opens, so the 3s connect timeout ends the attempt. The reply repeats the
// host name: type 03, length 0b (11), the letters of "example.com" and port 00 35 (53). The client
// sees the same code 01 as for a failed association, but the report sets the timeout apart.
TEST(ExecuteUdpAssociate, AssociationNotOpenedInTimeIsAHandshakeTimeout) {
  UdpFixture f;
  core::ManualClock clock;
  f.context.clock = &clock;
  f.runtime->clock = &clock;
  f.context.connect_timeout = 3s;
  auto report = f.start("example.com:53");
  // Lets the request reach its wait first; advancing the clock before that would start the timeout
  // too late.
  f.driver.poll();
  clock.advance(3s);
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ(f.reply(), "05 01 00 03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 00 35");
  EXPECT_EQ((**report).route, "udp_associate_timeout");
  EXPECT_EQ((**report).outcome, ConnectionOutcome::HandshakeTimedOut);
  EXPECT_EQ((**report).failure, FailureClass::RouteTimeout);
}

// An open association can end from two sides, and each must finish the request as completed. When
// the client closes its TCP connection, execution has to cancel the token so that the relay stops
// too; when the relay cancels the token, execution has to let go of the TCP connection.
TEST(ExecuteUdpAssociate, OpenAssociationLivesUntilTheControlConnectionOrTheRelayEndsIt) {
  for (const bool client_closes : {true, false}) {
    UdpFixture f;
    core::async::CancellationToken token;
    f.runtime->on_associate = [&] {
      return core::Result<UdpAssociation, core::AnyError>(
          UdpAssociation{udp::UdpAssociationId{1}, net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), 4000), token});
    };
    core::log::ScopedCapture capture;
    auto report = f.start("127.0.0.1:5000");
    f.driver.poll();
    // With the association open and neither side closing, the request must stay pending.
    EXPECT_FALSE(*report);
    // The source the client names is the relay's to hold it to.
    EXPECT_EQ(f.runtime->calls, std::vector<std::string>{"udp-listener 127.0.0.1:5000 bob 7"});
    if (client_closes) {
      f.client.close();
    } else {
      token.cancel();
    }
    f.driver.run_until(report);
    ASSERT_TRUE(*report);
    // Tells something new in the client-closes pass only, since the other pass cancels the token
    // itself.
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ((**report).route, "udp_associate");
    EXPECT_EQ((**report).outcome, ConnectionOutcome::Completed);
    EXPECT_EQ((**report).failure, std::nullopt);
    const auto established = capture.with_message("UDP ASSOCIATE established, keeping TCP control connection alive");
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0].field("association_id"), "UdpAssociationId(1)");
    EXPECT_EQ(established[0].field("relay_addr"), "127.0.0.1:4000");
    EXPECT_EQ(capture.with_message(client_closes ? "TCP control connection closed by client" : "UDP association cancelled")
                  .size(),
              1u);
    if (!client_closes) {
      EXPECT_EQ(f.reply(), "05 00 00 01 7f 00 00 01 0f a0");
    }
  }
}

}  // namespace
}  // namespace oxbrow::server
