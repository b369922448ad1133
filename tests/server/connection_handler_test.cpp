#include "server/connection_handler.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "execute_fakes.hpp"
#include "protocol/trojan/accept.hpp"

namespace oxbrow::server {
namespace {

using inbound::ListenerAuth;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using namespace testing;
using core::InboundProtocol;

// Accepts every connection as a connect of `protocol` to a fixed target.
class ConnectAcceptor final : public inbound::StreamAcceptor {
 public:
  explicit ConnectAcceptor(InboundProtocol protocol) : reply_(protocol) {}
  net::awaitable<AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t>,
                                      std::optional<core::IpAddr>) const override {
    co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), *core::TargetAddr::parse("example.com:80"),
                                                       ClientIdentity(), &reply_}};
  }

 private:
  inbound::SilentReply reply_;
};

struct Fixture {
  Driver driver;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AcceptSettings> settings = std::make_shared<AcceptSettings>();
  ConnectionContext context;
  core::BoxedStream client;

  Fixture() {
    context.listener_name = "main";
    context.peer_addr = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 50000);
    context.router = std::make_shared<ScriptedRouter>([] { return rejected_outcome(); });
    context.connector = std::make_shared<FakeConnector>();
    context.metrics = sink;
    context.accept = settings;
  }
  std::shared_ptr<std::optional<ExecutionReport>> start() {
    auto pair = core::make_duplex_pair(driver.executor());
    client = std::move(pair.first);
    return driver.start(handle_connection(std::move(pair.second), context));
  }
};

TEST(ConnectionHandler, SilentClientTimesOutAtTheHandshakeDeadline) {
  Fixture f;
  core::ManualClock clock;
  f.context.clock = &clock;
  f.context.handshake_timeout = 5s;
  f.settings->protocols = {InboundProtocol::Socks5, InboundProtocol::Http};
  core::log::ScopedCapture capture;
  auto report = f.start();
  f.driver.poll();
  clock.advance(4s);
  f.driver.poll();
  EXPECT_FALSE(*report);
  clock.advance(1s);
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  const ExecutionReport& r = **report;
  EXPECT_EQ(r.route, "unknown");
  EXPECT_EQ(r.outcome, ConnectionOutcome::HandshakeTimedOut);
  EXPECT_EQ(r.failure, FailureClass::HandshakeTimeout);
  EXPECT_EQ(r.protocol, std::nullopt);
  EXPECT_EQ(r.bytes_upstream + r.bytes_downstream, 0u);
  EXPECT_EQ(f.sink->calls(), (std::vector<std::string>{"connection_opened()", "connection_closed(3,0,0)"}));
  // The abandoned handshake closed the client's connection.
  EXPECT_EQ(f.driver.run(read_all(f.client)), "");
  const auto events = capture.with_message("connection completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "oxbrow_server");
  EXPECT_EQ(events[0].field("outcome"), "HandshakeTimedOut");
  EXPECT_EQ(events[0].field("failure"), "Some(HandshakeTimeout)");
  EXPECT_EQ(events[0].field("route"), "unknown");
  EXPECT_EQ(events[0].field("protocol"), "None");
  EXPECT_EQ(events[0].field("selection_reason"), "None");
  EXPECT_EQ(events[0].field("bytes_upstream"), "0");
}

// A client that stops within the Trojan hash is not left to time out: at the deadline the
// fallback gets the connection with the bytes sent so far, and the connection is served.
TEST(ConnectionHandler, TrojanClientCutShortByTheDeadlineGoesToTheFallback) {
  Fixture f;
  core::ManualClock clock;
  f.context.clock = &clock;
  f.context.handshake_timeout = 5s;
  f.context.router = std::make_shared<ScriptedRouter>([] { return direct_outcome(); });
  auto connector = std::make_shared<FakeConnector>();
  auto upstream = core::make_duplex_pair(f.driver.executor());
  core::BoxedStream origin = std::move(upstream.second);
  auto held = std::make_shared<core::BoxedStream>(std::move(upstream.first));
  connector->on_dial = [held] { return FakeConnector::DialResult(std::move(*held)); };
  f.context.connector = connector;
  f.settings->protocols = {InboundProtocol::Trojan};
  f.settings->acceptors.emplace_back(
      InboundProtocol::Trojan, std::make_shared<const protocol::trojan::TrojanAcceptor>(protocol::trojan::TrojanListenerSettings{
                                   core::SecretString("s3cret"), "127.0.0.1:8080"}));
  auto report = f.start();
  const std::string sent = "0123456789abcdef0123";
  f.driver.run(write_text(f.client, sent));
  clock.advance(4s);
  f.driver.poll();
  EXPECT_TRUE(connector->calls.empty());
  clock.advance(1s);
  f.driver.poll();
  EXPECT_EQ(connector->calls, (std::vector<std::string>{"dial 127.0.0.1:8080"}));
  f.client.async_shutdown([](core::error_code) {});
  EXPECT_EQ(f.driver.run(read_all(origin)), sent);
  origin.close();
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ((**report).outcome, ConnectionOutcome::Completed);
  EXPECT_EQ((**report).protocol, InboundProtocol::Trojan);
  EXPECT_EQ((**report).target, "127.0.0.1:8080");
  EXPECT_EQ((**report).bytes_upstream, sent.size());
}

TEST(ConnectionHandler, ZeroHandshakeTimeoutStillServesADispatcherThatNeedsNoBytes) {
  for (const bool echo : {true, false}) {
    Fixture f;
    f.context.handshake_timeout = 0s;
    f.settings->protocols = {echo ? InboundProtocol::Echo : InboundProtocol::Socks5};
    auto report = f.start();
    if (echo) f.client.close();
    f.driver.run_until(report);
    ASSERT_TRUE(*report);
    EXPECT_EQ((**report).outcome, echo ? ConnectionOutcome::Completed : ConnectionOutcome::HandshakeTimedOut);
    EXPECT_EQ((**report).route, echo ? "echo" : "unknown");
  }
}

TEST(ConnectionHandler, WrongCredentialsCountAsAnAuthenticationFailure) {
  Fixture f;
  f.settings->protocols = {InboundProtocol::Socks5};
  f.settings->auth = ListenerAuth::credentials(core::SecretString("user"), core::SecretString("secret"));
  auto report = f.start();
  // Greeting offering username/password, then the wrong password.
  f.driver.run(write_text(f.client, octets({5, 1, 2}) + octets({1, 4}) + "user" + octets({5}) + "wrong"));
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ((**report).outcome, ConnectionOutcome::AuthenticationFailed);
  EXPECT_EQ((**report).failure, FailureClass::Authentication);
  EXPECT_EQ(f.sink->calls(),
            (std::vector<std::string>{"connection_opened()", "auth_failure()", "connection_closed(2,0,0)"}));
}

TEST(ConnectionHandler, ProtocolErrorIsAClientProtocolError) {
  Fixture f;
  f.settings->protocols = {InboundProtocol::Socks5};
  auto report = f.start();
  f.driver.run(write_text(f.client, octets({4, 1, 0, 80, 1, 2, 3, 4, 0})));
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ((**report).outcome, ConnectionOutcome::ClientProtocolError);
  EXPECT_EQ((**report).failure, FailureClass::Protocol);
  EXPECT_EQ(f.sink->calls().back(), "connection_closed(1,0,0)");
}

TEST(ConnectionHandler, AcceptedRequestIsExecutedAndReported) {
  Fixture f;
  f.settings->protocols = {InboundProtocol::Socks5};
  core::log::ScopedCapture capture;
  auto report = f.start();
  f.driver.run(write_text(f.client, octets({5, 1, 0}) + octets({5, 1, 0, 3, 7}) + "blocked" + octets({0, 80})));
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ(hex(f.driver.run(read_all(f.client))), "05 00 05 02 00 01 00 00 00 00 00 00");
  EXPECT_EQ((**report).route, "reject");
  EXPECT_EQ(f.sink->calls().back(), "connection_closed(4,0,0)");
  const auto events = capture.with_message("connection completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("protocol"), "Some(\"socks5\")");
  EXPECT_EQ(events[0].field("target"), "Some(\"blocked:80\")");
  EXPECT_EQ(events[0].field("rule"), "Some(\"reject\")");
  EXPECT_EQ(events[0].field("failure"), "Some(PolicyDenied)");
  EXPECT_EQ(events[0].field("upstream"), "None");
}

TEST(ConnectionHandler, WithoutAMetricsSinkTheCompletionIsStillLogged) {
  Fixture f;
  f.context.metrics.reset();
  f.settings->protocols = {InboundProtocol::Echo};
  core::log::ScopedCapture capture;
  auto report = f.start();
  f.driver.run(write_text(f.client, "abc"));
  f.client.async_shutdown([](core::error_code) {});
  f.driver.run_until(report);
  ASSERT_TRUE(*report);
  EXPECT_TRUE(f.sink->calls().empty());
  const auto events = capture.with_message("connection completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("outcome"), "Completed");
  EXPECT_EQ(events[0].field("route"), "echo");
  EXPECT_EQ(events[0].field("bytes_upstream"), "3");
  EXPECT_EQ(events[0].field("bytes_downstream"), "3");
}

}  // namespace
}  // namespace oxbrow::server
