/*
 * Runs a forward session between a scripted client and scripted origins, with every connection in
 * memory and on one io_context. The serve helper sends the client's bytes, reads the first request
 * head, hands it with the reader to the session, and collects what the client got and how its
 * connection ended. The session asks ScriptedConnector for its upstream; the connector records the
 * target and spawns an origin that plays the next script and logs what it received. Tests then
 * compare bytes, endings and counts on both sides. Time comes from a manual clock, so the idle
 * timeout passes only when a test advances it.
 */
#include "protocol/http/forward_session.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/duplex_stream.hpp"
#include "core/stream_io.hpp"

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;
using inbound::ConnectFailure;
using inbound::ForwardConnection;
using inbound::ForwardConnector;
using inbound::ForwardEnding;
using inbound::ForwardSummary;


// What one scripted origin does: read the request head and `body` more bytes, then answer.
struct OriginScript {
  // Bytes to wait for after the blank line of the request head. A value larger than what the
  // client sends, such as 1000, makes an origin that does not answer, which the tests of broken
  // request bodies rely on.
  std::size_t body = 0;
  std::string response;
  // Resets its connection after the response instead of ending it.
  bool reset = false;
};

// Gives every connect a fresh in-memory upstream played by the next script.
class ScriptedConnector final : public ForwardConnector {
 public:
  // Keeps a reference to the context, so the context has to outlive the connector.
  ScriptedConnector(net::io_context& io, std::vector<OriginScript> scripts) : io_(io), scripts_(std::move(scripts)) {}

  net::awaitable<core::Result<ForwardConnection, ConnectFailure>> connect(const core::TargetAddr& target) override {
    // Recorded before the failure check, so a refused connect still shows up here and an empty
    // list proves that no connect was tried.
    targets.push_back(target.to_string());
    if (failure) co_return core::unexpected(*failure);
    auto pair = core::make_duplex_pair(io_.get_executor());
    received.emplace_back();
    ends.emplace_back();
    // The two logs grow first, so that the new origin's index, size - 1, is valid in both. The
    // same index picks the script; at() throws when there are more connects than scripts, which
    // ends the session with an exception instead of reading past the vector.
    net::co_spawn(io_, origin(std::move(pair.second), scripts_.at(received.size() - 1), received.size() - 1), net::detached);
    ++live_holds;
    // A shared_ptr made with a deleter calls it when the last copy goes even though the pointer is
    // null, so live_holds tells how many connections the session has not yet released.
    co_return ForwardConnection{std::move(pair.first), std::shared_ptr<void>(nullptr, [this](void*) { --live_holds; })};
  }

  // Stands in for the reply a real connector would choose; the label makes the failure kind
  // visible in the client's bytes. A failed write is ignored, as the client may already be gone.
  net::awaitable<void> write_error_reply(core::BoxedStream& client, const ConnectFailure& f) override {
    const std::string reply = "ERR " + std::string(f.reason_label()) + "\r\n";
    auto ignored = co_await core::write_all(client, reply);
    (void)ignored;
  }

  std::vector<std::string> targets;
  // The bytes each upstream received, in connect order, and how its connection ended.
  std::vector<std::string> received;
  // An entry keeps its default value, no error, when the origin did not see an end, as after its
  // own reset.
  std::vector<core::error_code> ends;
  std::optional<ConnectFailure> failure;
  int live_holds = 0;

 private:
  net::awaitable<void> origin(core::BoxedStream s, OriginScript script, std::size_t index) {
    char buf[4096];
    for (;;) {
      // Looked up again on each pass and not used past the await below: another connect meanwhile
      // may grow the vector and move its strings.
      const auto& got = received[index];
      const auto end = got.find("\r\n\r\n");
      // The head ends 4 bytes past the match. For "GET / HTTP/1.1" and a blank line the match is
      // at 14, so with a body of 5 the origin answers once 23 bytes are in.
      if (end != std::string::npos && got.size() >= end + 4 + script.body) break;
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      received[index].append(buf, n);
      // The proxy ended the connection before the request was complete: the end is logged and no
      // response is sent.
      if (ec) {
        ends[index] = ec;
        co_return;
      }
    }
    co_await net::async_write(s, net::buffer(script.response), net::as_tuple(net::use_awaitable));
    // An abort ends the stream both ways, so there is no later end to log, unlike the orderly
    // shutdown below.
    if (script.reset) {
      s.abort();
      co_return;
    }
    co_await s.async_shutdown(net::as_tuple(net::use_awaitable));
    // Shutdown closes the origin's write side alone. Reading on until the proxy ends its side logs
    // any extra bytes and whether that end was an eof or a reset.
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      received[index].append(buf, n);
      if (ec) {
        ends[index] = ec;
        co_return;
      }
    }
  }

  net::io_context& io_;
  std::vector<OriginScript> scripts_;
};

struct Served {
  ForwardSummary summary;
  // Everything the client received, and how its connection ended.
  std::string client;
  core::error_code client_end;
};

// Measured on a ManualClock, so no test really waits ten seconds.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

// The client sends `input` (its first head included), closes its write side unless told not
// to, and reads until the proxy ends the connection.
Served serve(net::io_context& io, ScriptedConnector& connector, std::string input, bool close_after = true) {
  core::ManualClock clock;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  Served out;
  net::co_spawn(io, [&, c = std::move(pair.first)]() mutable -> net::awaitable<void> {
    co_await net::async_write(c, net::buffer(input), net::as_tuple(net::use_awaitable));
    // With close_after false the client's write side stays open, so the session cannot have ended
    // because of the client's eof.
    if (close_after) co_await c.async_shutdown(net::as_tuple(net::use_awaitable));
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      // Appended before the error is looked at, so bytes delivered along with an error would still
      // count.
      out.client.append(buf, n);
      if (ec) {
        out.client_end = ec;
        co_return;
      }
    }
  }, net::detached);
  net::co_spawn(io, [&, s = std::move(pair.second)]() mutable -> net::awaitable<void> {
    core::BufferedReader reader(std::move(s));
    auto first = co_await read_forward_request(reader);
    // An ASSERT would not compile here, since it uses a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(first) << first.error();
    // The reader moves along with the head because it may already hold bytes past it: the request
    // body or a further request.
    HttpForwardSession session(std::move(*first), std::move(reader));
    out.summary = co_await session.serve(connector, clock, kIdleTimeout);
  }, [](std::exception_ptr e) {
    // Carries an exception of the session, or one thrown by the connector, out of io.run() so that
    // the test fails.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return out;
}

// Has no Connection header, so a "Connection: close" in the client's copy was added by the proxy.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ForwardLoop, RequestGoesUpstreamInOriginForm) {
  struct Case {
    std::string request;
    std::size_t body;
    std::string target;
    std::string upstream;
  };
  // The absolute URI is cut to its path and query, the Proxy- headers go, and "Connection: close"
  // is put last. A URI without a port gives port 80, and an IPv6 target keeps its brackets.
  const std::vector<Case> cases = {
      {"GET http://a.example/x?y=1 HTTP/1.1\r\nHost: a.example\r\nProxy-Authorization: Basic dTpw\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n",
       0, "a.example:80", "GET /x?y=1 HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
      {"POST http://[2001:db8::1]:8080/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 5, "[2001:db8::1]:8080",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (const auto& c : cases) {
    net::io_context io;
    ScriptedConnector connector(io, {{c.body, kOk}});
    auto served = serve(io, connector, c.request);
    EXPECT_EQ(served.summary.ending, ForwardEnding::Completed);
    EXPECT_EQ(connector.targets, std::vector<std::string>{c.target});
    ASSERT_EQ(connector.received.size(), 1u);
    EXPECT_EQ(connector.received[0], c.upstream);
    EXPECT_EQ(served.client, answer);
    EXPECT_EQ(served.summary.target, c.target);
    // The counts cover heads as well as bodies, as rewritten and not as received. In the POST case
    // that is 58 + 5 = 63 bytes up and 57 + 2 = 59 down.
    EXPECT_EQ(served.summary.bytes_upstream, c.upstream.size());
    EXPECT_EQ(served.summary.bytes_downstream, answer.size());
    EXPECT_EQ(connector.live_holds, 0);
  }
}

// Every response tells the client "Connection: close", so none is followed by another request
// on the connection, however the origin framed it and whatever the client sends next.
TEST(ForwardLoop, EveryResponseEndsTheConnection) {
  struct Case {
    std::string response;
    std::string client;
  };
  // The origin's own Connection and Keep-Alive headers are dropped and a single "Connection:
  // close" follows the rest, so its place can change. An HTTP/1.0 status line goes out as
  // HTTP/1.1, and a body without a length is relayed until the origin ends.
  const std::vector<Case> cases = {
      {kOk, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HTTP/1.1 200 OK\r\n\r\nunframed", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nunframed"},
      {"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    // The second script is there so that a wrongly served second request would connect normally
    // and be seen in targets, rather than fail for want of a script.
    ScriptedConnector connector(io, {{0, c.response}, {0, kOk}});
    auto served = serve(io, connector, "GET http://a.example/ HTTP/1.1\r\n\r\nGET http://b.example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.summary.ending, ForwardEnding::Completed);
    EXPECT_EQ(connector.targets.size(), 1u) << c.response;
    EXPECT_EQ(served.client, c.client);
  }
}

// A client that goes quiet after its response holds no upstream, and its connection only until
// the handshake timeout has passed.
TEST(ForwardLoop, QuietClientIsLetGoAfterTheIdleTimeout) {
  net::io_context io;
  core::ManualClock clock;
  ScriptedConnector connector(io, {{0, kOk}});
  auto pair = core::make_duplex_pair(io.get_executor());
  // Takes over the client's stream when its coroutine ends. Were it destroyed there, the
  // connection would end and the session would have no quiet client to wait for.
  std::optional<core::BoxedStream> quiet;
  std::string client;
  std::optional<ForwardSummary> summary;
  net::co_spawn(io, [&, c = std::move(pair.first)]() mutable -> net::awaitable<void> {
    co_await net::async_write(c, net::buffer(std::string_view("GET http://a.example/ HTTP/1.1\r\n\r\n")),
                              net::as_tuple(net::use_awaitable));
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      client.append(buf, n);
      if (ec) break;
    }
    quiet.emplace(std::move(c));
  }, net::detached);
  net::co_spawn(io, [&, s = std::move(pair.second)]() mutable -> net::awaitable<void> {
    core::BufferedReader reader(std::move(s));
    auto first = co_await read_forward_request(reader);
    HttpForwardSession session(std::move(*first), std::move(reader));
    summary = co_await session.serve(connector, clock, kIdleTimeout);
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Runs what is ready without blocking, and repeats until a pass finds nothing, since a handler
  // can make others ready. The session meanwhile may stay suspended on the manual clock.
  auto settle = [&] {
    while (io.poll() > 0) {
    }
  };
  settle();
  EXPECT_EQ(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(quiet);
  // The upstream is already released while the session still runs, which the missing summary
  // shows.
  EXPECT_EQ(connector.live_holds, 0);
  EXPECT_FALSE(summary);
  // One nanosecond short of the timeout nothing may change; the next nanosecond ends the session.
  // Together the two steps pin the bound exactly.
  clock.advance(kIdleTimeout - std::chrono::nanoseconds(1));
  settle();
  EXPECT_FALSE(summary);
  clock.advance(std::chrono::nanoseconds(1));
  settle();
  ASSERT_TRUE(summary);
  // Running into the timeout after a full response is not a failure of the exchange.
  EXPECT_EQ(summary->ending, ForwardEnding::Completed);
}

TEST(ForwardLoop, ExpectationIsRefusedBeforeAnyConnect) {
  net::io_context io;
  ScriptedConnector connector(io, {});
  // The client keeps its write side open, so it is the refusal that ends the exchange, not the
  // client leaving.
  auto served = serve(io, connector, "GET http://a.example/ HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false);
  EXPECT_EQ(served.summary.ending, ForwardEnding::ExpectationRefused);
  EXPECT_EQ(served.client, EXPECTATION_FAILED_REPLY);
  EXPECT_TRUE(connector.targets.empty());
}

TEST(ForwardLoop, FailedConnectAnswersAndZeroesTheCounts) {
  net::io_context io;
  ScriptedConnector rejecting(io, {});
  // With a failure set, connect returns before it makes an upstream, so the empty script list is
  // not touched.
  rejecting.failure = ConnectFailure(ConnectFailure::Kind::PolicyDenied);
  auto denied = serve(io, rejecting, "GET http://a.example/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(denied.summary.ending, ForwardEnding::ConnectFailed);
  ASSERT_TRUE(denied.summary.connect_failure);
  EXPECT_EQ(denied.summary.connect_failure->kind(), ConnectFailure::Kind::PolicyDenied);
  EXPECT_EQ(denied.client, "ERR policy_denied\r\n");
  // The 19 bytes of the error reply are not counted: the summary reports zero both ways for a
  // request that reached no origin.
  EXPECT_EQ(denied.summary.bytes_upstream + denied.summary.bytes_downstream, 0u);
}

TEST(ForwardLoop, UpgradeIsAnsweredWithNotImplemented) {
  net::io_context io;
  // The 101 head is not relayed in any part; the client sees the proxy's fixed reply in its place.
  ScriptedConnector connector(io, {{0, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}});
  auto served = serve(io, connector, "GET http://a.example/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(served.summary.ending, ForwardEnding::UpgradeRefused);
  EXPECT_EQ(served.client, NOT_IMPLEMENTED_REPLY);
}

TEST(ForwardLoop, BrokenRequestBodyWritesNothingToTheClient) {
  net::io_context io;
  ScriptedConnector connector(io, {{1000, kOk}});
  // "zz" is not a hexadecimal chunk size. The origin is still waiting for 1000 body bytes at that
  // point, so no response of its own can reach the client.
  auto served = serve(io, connector, "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(served.summary.ending, ForwardEnding::RequestBodyFailed);
  EXPECT_EQ(served.client, "");
}

// The body of a request whose Connection names its Content-Length still arrives framed, so
// the origin never reads it as a request of its own.
TEST(ForwardLoop, FramingNamedInConnectionReachesTheOrigin) {
  // 36 bytes that look like a request. A header named in Connection would normally be dropped on
  // the way, but without its length the origin could take this body for a second request. The
  // script waits for all 36 bytes before it answers.
  const std::string smuggled = "GET /admin HTTP/1.1\r\nHost: inner\r\n\r\n";
  net::io_context io;
  ScriptedConnector connector(io, {{smuggled.size(), kOk}});
  auto served = serve(io, connector,
                      "POST http://a.example/ HTTP/1.1\r\nConnection: content-length\r\nContent-Length: " +
                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_EQ(served.summary.ending, ForwardEnding::Completed);
  ASSERT_EQ(connector.received.size(), 1u);
  EXPECT_EQ(connector.received[0], "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                       "\r\nConnection: close\r\n\r\n" + smuggled);
}

TEST(ForwardLoop, BareLineFeedInAChunkLineClosesBothSides) {
  net::io_context io;
  ScriptedConnector connector(io, {{1000, kOk}});
  // The line feed after "3;x" has no carriage return before it, so the chunk line is refused
  // instead of being ended there. The client stays open, which shows that the proxy ends the
  // exchange by itself.
  auto served = serve(io, connector,
                      "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3;x\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
                      false);
  EXPECT_EQ(served.summary.ending, ForwardEnding::RequestBodyFailed);
  EXPECT_EQ(served.client, "");
  ASSERT_EQ(connector.received.size(), 1u);
  // The head had already gone out when the chunk line was refused; nothing of the body follows it.
  EXPECT_EQ(connector.received[0], "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

TEST(ForwardLoop, BrokenResponseEndsTheLoop) {
  net::io_context io;
  // The body has 5 of its 10 bytes. By then the head has been relayed, so no error reply can
  // replace it; the client gets what came, and the ending tells of the failure.
  ScriptedConnector connector(io, {{0, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}});
  auto served = serve(io, connector, "GET http://a.example/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(served.summary.ending, ForwardEnding::ResponseFailed);
  EXPECT_EQ(served.client, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort");
}

// A response that stopped part way reaches the client as a reset, not as an end that a body
// without a length would read as complete; a request body that stopped reaches the origin so.
TEST(ForwardLoop, ATransferThatStoppedIsCutAbortivelyOnTheOtherSide) {
  const core::error_code reset = net::error::connection_reset, eof = net::error::eof;
  struct Case {
    const char* name;
    OriginScript origin;
    std::string request;
    ForwardEnding ending;
    std::string client;
    core::error_code client_end;
    // Left empty where the origin resets the connection itself and so logs no end; the check below
    // is then skipped.
    core::error_code origin_end;
  };
  // The first and last cases differ in how the origin ends a body without a length. The bytes
  // alone would look equally complete, so the reset or eof at the client is what tells them apart.
  // In the broken upload, 3 of 1000 bytes arrive: the origin sees a reset, and the client, which
  // was sent nothing, a plain eof.
  const Case cases[] = {
      {"origin resets inside a body without a length",
       {0, "HTTP/1.1 200 OK\r\n\r\npartial", true},
       "GET http://a.example/ HTTP/1.1\r\n\r\n",
       ForwardEnding::ResponseFailed,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial",
       reset,
       {}},
      {"origin ends short of the length",
       {0, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
       "GET http://a.example/ HTTP/1.1\r\n\r\n",
       ForwardEnding::ResponseFailed,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort",
       reset,
       reset},
      {"request body broken",
       {1000, kOk},
       "POST http://a.example/ HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc",
       ForwardEnding::RequestBodyFailed,
       "",
       eof,
       reset},
      {"clean end of a body without a length",
       {0, "HTTP/1.1 200 OK\r\n\r\nwhole"},
       "GET http://a.example/ HTTP/1.1\r\n\r\n",
       ForwardEnding::Completed,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole",
       eof,
       eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    ScriptedConnector connector(io, {c.origin});
    auto served = serve(io, connector, c.request);
    EXPECT_EQ(served.summary.ending, c.ending);
    EXPECT_EQ(served.client, c.client);
    EXPECT_EQ(served.client_end, c.client_end) << served.client_end.message();
    ASSERT_EQ(connector.ends.size(), 1u);
    if (c.origin_end) {
      EXPECT_EQ(connector.ends[0], c.origin_end) << connector.ends[0].message();
    }
  }
}

}  // namespace
}  // namespace oxbrow::protocol::http
