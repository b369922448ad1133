#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin/fakes.hpp"
#include "core/log.hpp"

namespace oxbrow::admin {
namespace {

using namespace oxbrow::admin::testing;

// The responses without their date lines, which change every second.
std::string without_date(std::string response) {
  for (auto at = response.find("Date: "); at != std::string::npos; at = response.find("Date: ")) {
    response.erase(at, response.find("\r\n", at) + 2 - at);
  }
  return response;
}

// The answer to `request` (a health request) on a new connection. A permit freed by a
// connection's end comes back once the server has seen it: until then new connections are closed
// at once.
std::string answer_once_a_slot_is_free(uint16_t port,
                                       std::string_view request = "GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n") {
  std::string answer;
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    Client again(port);
    again.send(request);
    answer = again.read_response();
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

TEST(AdminServer, AnswersOneRequestAndKeepsTheConnection) {
  AdminHarness admin;
  Client client(admin.port);
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(without_date(client.read_response()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  client.send("GET /-/ready HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(without_date(client.read_response()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot ready");
}

TEST(AdminServer, HeadGetsTheHeadOnlyAndHttp10Closes) {
  AdminHarness admin;
  Client client(admin.port);
  client.send("HEAD /-/ready HTTP/1.1\r\nHost: x\r\n\r\nGET /-/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(without_date(client.read_all()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
}

TEST(AdminServer, RefusalsCarryTheChallenge) {
  AdminHarness admin;
  admin.view->set_auth(bearer("s3cret"));
  Client client(admin.port);
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(without_date(client.read_response()),
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer, Basic\r\nContent-Type: text/plain\r\n"
            "Content-Length: 12\r\n\r\nunauthorized");
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n");
  EXPECT_NE(client.read_response().find("\r\n\r\nok"), std::string::npos);
  // A rotated token takes effect on the next request.
  admin.view->set_auth(bearer("n3w"));
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n");
  EXPECT_EQ(client.read_response().rfind("HTTP/1.1 401 ", 0), 0u);
}

TEST(AdminServer, Http2PrefaceAndMalformedRequestsEndTheConnection) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  {
    Client client(admin.port);
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
  }
  const struct {
    std::string request;
    std::string status_line;
  } refused[] = {
      {"G\x01T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /" + std::string(16000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : refused) {
    Client client(admin.port);
    client.send(c.request);
    EXPECT_EQ(client.read_all().rfind(c.status_line, 0), 0u) << c.status_line;
  }
  EXPECT_EQ(capture.sink().with_message("admin connection error: invalid HTTP version parsed (found HTTP2 preface)").size(),
            1u);
}

TEST(AdminServer, TheSixtyFifthConnectionIsClosedWithAWarning) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  std::vector<std::unique_ptr<Client>> open;
  for (std::size_t i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    open.push_back(std::make_unique<Client>(admin.port));
    open.back()->send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(open.back()->read_response().find("ok"), std::string::npos) << i;
  }
  {
    Client extra(admin.port);
    extra.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(extra.read_all(), "");
  }
  EXPECT_EQ(capture.sink().with_message("admin connection limit (64) reached; rejecting connection").size(), 1u);
  open.pop_back();
  EXPECT_NE(answer_once_a_slot_is_free(admin.port).find("\r\n\r\nok"), std::string::npos);
}

TEST(AdminServer, AConnectionLivesThirtySecondsHoweverBusy) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  Client client(admin.port);
  // A request every few seconds, each head well within its time: 29 seconds, then one more.
  ASSERT_TRUE(admin.await_sleepers(2)) << "the connection's deadline and the first head's";
  for (const int step : {5, 5, 5, 5, 5, 4, 1}) {
    const auto begun = admin.clock->waits_begun();
    client.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(client.read_response().find("ok"), std::string::npos);
    ASSERT_TRUE(admin.await_sleepers(2, begun + 2)) << "the answer's write done, the connection's deadline and the next head's";
    admin.clock->advance(std::chrono::seconds(step));
  }
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), 1u);
}

// Clients that send half a head, or nothing, keep a connection slot for the handshake time
// only, not for the connection's whole lifetime: every slot taken by them comes free.
TEST(AdminServer, SilentClientsGiveTheirSlotsBackAfterTheHandshakeTime) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    idle.push_back(std::make_unique<Client>(admin.port));
    if (i % 2 == 0) idle.back()->send("GET /-/health HTTP/1.1\r\nHost");
  }
  ASSERT_TRUE(admin.await_sleepers(2 * ADMIN_MAX_CONNECTIONS));
  admin.clock->advance(admin.state.request_head_timeout);
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->closed_by_server()) << i;
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), ADMIN_MAX_CONNECTIONS);
  EXPECT_NE(answer_once_a_slot_is_free(admin.port).find("\r\n\r\nok"), std::string::npos);
}

// A head whose body never comes holds its slot no longer than a head that never ends: the
// rest of a request has what is left of its head's time.
TEST(AdminServer, HeadsWhoseBodiesNeverComeGiveTheirSlotsBackAfterTheHandshakeTime) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  admin.view->set_auth(bearer("s3cret"));
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    waiting.push_back(std::make_unique<Client>(admin.port));
    waiting.back()->send("POST /-/route-explain HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
                         "Content-Length: 100\r\n\r\n");
  }
  ASSERT_TRUE(admin.await_sleepers(2 * ADMIN_MAX_CONNECTIONS));
  admin.clock->advance(admin.state.request_head_timeout);
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_TRUE(waiting[i]->closed_by_server()) << i;
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), ADMIN_MAX_CONNECTIONS);
  EXPECT_NE(answer_once_a_slot_is_free(admin.port, "GET /-/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n")
                .find("\r\n\r\nok"),
            std::string::npos);
}

// Whatever the client sends after the head, and however slowly, the request ends at its head's
// deadline; what arrives within it is answered.
TEST(AdminServer, TheRestOfARequestEndsAtItsHeadsDeadline) {
  using std::chrono::seconds;
  const std::string head = "POST /-/route-explain HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // one a second, the first with the head's last bytes
    bool answered;
  };
  const Case cases[] = {
      {"no body", {head}, false},
      {"a byte a second", {head, "{", "\"", "t", "\"", ":", " ", "1", "1", "}"}, false},
      {"the head late, the body at the last second", {head.substr(0, 20), head.substr(20), "", "", "", "", "", "", "",
                                                       "{\"target\":\"x:1\"}    "}, true},
      {"a chunked body, a chunk a second",
       {"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\n{\"tar\r\n",
        "b\r\nget\":\"x:1\"}\r\n", "0\r\n\r\n"},
       true},
  };
  for (const auto& c : cases) {
    core::log::ScopedCapture capture;
    InMemoryConnection connection;
    const auto head_time = connection.state.request_head_timeout;
    ASSERT_EQ(head_time, seconds(10));
    for (const auto& chunk : c.chunks) {
      EXPECT_FALSE(connection.ended()) << c.name;
      connection.send(chunk);
      connection.advance(seconds(1));
    }
    EXPECT_EQ(connection.received().rfind("HTTP/1.1 ", 0) == 0, c.answered) << c.name;
    connection.advance(head_time - seconds(c.chunks.size()));
    EXPECT_EQ(connection.ended(), !c.answered) << c.name;
    EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), c.answered ? 0u : 1u) << c.name;
  }
}

// The server reads a request one read at a time: however the client's bytes are split, the
// answers are the same as to the bytes sent at once, and so is whether the connection ends.
TEST(AdminServer, AnswersAreTheSameHoweverTheRequestsBytesAreSplit) {
  const std::string chunked_head =
      "POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A head over the limit in small fields, which the parser takes one by one.
  std::string many_fields = "GET /-/health HTTP/1.1\r\n";
  while (many_fields.size() < 8400) many_fields += "X-Field: some value of a field\r\n";
  many_fields += "\r\n";
  // The explanation's own refusal of a body without a listener: the body was read whole.
  const std::string kRouteRefusal = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n";
  const std::string kMalformed = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string kNotImplemented =
      "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // A request whose framing the server cannot be sure of, with a second request where a reader
  // that framed it otherwise would find one: the answer is the refusal alone.
  const auto framed = [](std::string_view version, std::string_view fields, std::string_view body) {
    return "POST /-/route-explain HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(fields) + "\r\n" +
           std::string(body) + "GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  const std::string chunks = "10\r\n{\"target\":\"x:1\"}\r\n0\r\n\r\n";
  const struct {
    std::string request;
    std::string answer_start;  // the start of the answer to the whole request; empty: no answer
    bool whole = false;        // the answer is all of `answer_start`, and nothing follows it
  } cases[] = {
      {"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\nGET /-/ready HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"POST /-/route-explain HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n{\"target\":\"x:1\"}"
       "GET /-/health HTTP/1.0\r\n\r\n",
       kRouteRefusal},
      {chunked_head + "5\r\n{\"tar\r\nb\r\nget\":\"x:1\"}\r\n0\r\n\r\n", kRouteRefusal},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {many_fields, "HTTP/1.1 431 "},
      {"GET /-/health HTTP/1.1\nHost: x\n\n", kMalformed},
      {"GET /-/health HTTP/1.1\r\nHost: x\r\n\r\x01", kMalformed},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
      {chunked_head + "z\r\n{\"target\":\"x:1\"}\r\n0\r\n\r\n", kMalformed},
      {chunked_head + "10\r\n{\"target\":\"x:1\"}\r\n0\r\nX-T\ny\r\n\r\n", kMalformed},
      // Transfer codings: only a single chunked, and last, frames a body.
      {framed("1.1", "Transfer-Encoding: CHUNKED\r\n", chunks), kRouteRefusal},
      {framed("1.1", "Transfer-Encoding: gzip\r\n", ""), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: identity\r\n", ""), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: chunked, gzip\r\n", chunks), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: chunked, chunked\r\n", chunks), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: \r\n", ""), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 16\r\n", "{\"target\":\"x:1\"}"), kMalformed, true},
      {framed("1.1", "Content-Length: 16\r\nTransfer-Encoding: gzip\r\n", "{\"target\":\"x:1\"}"), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: chunked\r\nContent-Length: 16\r\n", chunks), kMalformed, true},
      {framed("1.1", "Content-Length: 16\r\nTransfer-Encoding: chunked\r\n", chunks), kMalformed, true},
      {framed("1.0", "Transfer-Encoding: chunked\r\n", chunks), kMalformed, true},
      {framed("1.0", "Transfer-Encoding: gzip\r\n", ""), kMalformed, true},
      {framed("1.1", "Transfer-Encoding: gzip, chunked\r\n", chunks), kNotImplemented, true},
      {framed("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks), kNotImplemented, true},
  };
  struct Outcome {
    std::string answers;
    bool ended;
    bool operator==(const Outcome&) const = default;
  };
  const auto outcome = [](const std::vector<std::string_view>& parts) {
    InMemoryConnection connection;
    for (const auto part : parts) connection.send(part);
    return Outcome{without_date(connection.received()), connection.ended()};
  };
  for (const auto& c : cases) {
    const std::string_view bytes(c.request);
    const Outcome whole = outcome({bytes});
    EXPECT_EQ(c.whole ? whole.answers : whole.answers.substr(0, c.answer_start.size()), c.answer_start)
        << c.request.substr(0, 100);
    EXPECT_EQ(whole.answers.empty(), whole.ended) << c.request.substr(0, 40);
    for (std::size_t at = 1; at < bytes.size(); at += bytes.size() > 1000 ? 97 : 1) {
      EXPECT_TRUE(outcome({bytes.substr(0, at), bytes.substr(at)}) == whole)
          << c.request.substr(0, 40) << " split at " << at;
    }
    if (bytes.size() > 1000) continue;
    std::vector<std::string_view> single_bytes;
    for (std::size_t at = 0; at < bytes.size(); ++at) single_bytes.push_back(bytes.substr(at, 1));
    EXPECT_TRUE(outcome(single_bytes) == whole) << c.request.substr(0, 40) << " a byte at a time";
  }
}

// Framing the client sizes (a chunk line, the trailers, the chunk lines of a body taken
// together) is refused once it outgrows what a head may hold, however much more is sent: the
// server keeps no more of it than that.
TEST(AdminServer, FramingThatNeverEndsIsRefusedAfterABoundedAmount) {
  const std::string head = "POST /-/route-explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  while (trailers.size() < 4096) trailers += "X-T: y\r\n";
  const struct {
    const char* name;
    std::string start;
    std::string piece;  // sent again and again after `start`
  } cases[] = {
      {"a chunk extension", head + "1;", std::string(4096, 'e')},
      {"trailers", head + "0\r\n", trailers},
      {"chunks with long extensions", head, "1;" + std::string(4000, 'e') + "\r\nx\r\n"},
  };
  constexpr std::size_t kBound = 16 * 1024;
  for (const auto& c : cases) {
    InMemoryConnection connection;
    connection.send(c.start);
    std::size_t sent = 0;
    std::string answer;
    while (answer.empty() && sent < (1u << 20)) {
      connection.send(c.piece);
      sent += c.piece.size();
      answer = connection.received();
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n", 0), 0u) << c.name;
    EXPECT_LE(sent, kBound + c.piece.size()) << c.name;
  }
}

// A client that sends requests but never reads their answers holds its slot for the handshake
// time once the answers back up, as a client that sends nothing does.
TEST(AdminServer, AClientThatNeverTakesItsAnswersIsLeftAfterTheHandshakeTime) {
  core::log::ScopedCapture capture;
  InMemoryConnection connection;
  std::string requests;
  for (int i = 0; i < 1500; ++i) requests += "GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n";
  connection.send(requests);
  connection.advance(connection.state.request_head_timeout - std::chrono::seconds(1));
  EXPECT_FALSE(connection.ended());
  connection.advance(std::chrono::seconds(1));
  EXPECT_TRUE(connection.ended());
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), 1u);
}

// An answer larger than the stream holds goes out as fast as its client takes it: the handshake
// time bounds each wait for the client to take some of it, and the connection's lifetime the
// whole. An answer either cuts ends the connection with a reset, so that the client cannot take
// the part it got for the whole.
TEST(AdminServer, AnAnswerGoesOnWhileItsClientTakesItAndACutOneEndsWithAReset) {
  using std::chrono::seconds;
  constexpr std::size_t kPart = 64 * 1024;
  const std::string body(6 * kPart, 'b');
  struct Case {
    const char* name;
    seconds gap;        // before each part the client takes
    std::size_t parts;  // the parts it takes before it stops taking any
    bool whole;
  };
  const Case cases[] = {
      {"a part every 4 seconds", seconds(4), SIZE_MAX, true},
      {"two parts, then nothing", seconds(4), 2, false},
      {"a part every 9 seconds, past the connection's lifetime", seconds(9), SIZE_MAX, false},
  };
  for (const auto& c : cases) {
    core::log::ScopedCapture capture;
    InMemoryConnection connection;
    connection.view->view.static_routes = static_routes({{"/big", "text/plain", body}});
    connection.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = connection.received(kPart);
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    const std::size_t whole = head_end + 4 + body.size();
    for (std::size_t part = 0; part < c.parts && got.size() < whole && !connection.ended(); ++part) {
      connection.advance(c.gap);
      got += connection.received(kPart);
    }
    if (got.size() < whole) {
      connection.advance(connection.state.request_head_timeout);
      got += connection.received();
    }
    EXPECT_EQ(got.size() == whole, c.whole) << c.name << ": " << got.size() << " of " << whole;
    EXPECT_EQ(got.substr(head_end + 4), body.substr(0, got.size() - head_end - 4)) << c.name;
    EXPECT_EQ(connection.ended(), !c.whole) << c.name;
    EXPECT_EQ(connection.reset(), !c.whole) << c.name;
    EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), c.whole ? 0u : 1u) << c.name;
  }
}

// A read that is done, its completion queued, when the deadline passes does not carry the head
// past its deadline: the next read ends it. A socket's reads complete that way when bytes were
// already waiting.
TEST(AdminServer, AHalfHeadWhoseBytesArriveAsTheDeadlinePassesIsTimedOut) {
  core::log::ScopedCapture capture;
  InMemoryConnection connection;
  connection.put("GET /-/health HTTP/1.1\r\n");
  connection.clock->advance(connection.state.request_head_timeout);
  connection.put("Host");
  connection.io.poll();
  EXPECT_TRUE(connection.ended());
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), 1u);
}

// After its last answer the server takes in what the client still sends, so that closing does
// not reset the connection before the client has read the answer; a client that never closes
// holds its slot for the handshake time, not for the connection's lifetime.
TEST(AdminServer, AClientThatNeverClosesAfterItsLastAnswerIsLeftAfterTheHandshakeTime) {
  InMemoryConnection connection;
  connection.send("GET /-/health HTTP/1.0\r\n\r\n");
  EXPECT_NE(connection.received().find("\r\n\r\nok"), std::string::npos);
  connection.advance(connection.state.request_head_timeout - std::chrono::seconds(1));
  connection.send("more");
  EXPECT_FALSE(connection.ended());
  connection.advance(std::chrono::seconds(1));
  EXPECT_TRUE(connection.ended());
}

// The time counts for every head of a kept connection, from the end of the answer before it.
TEST(AdminServer, EveryHeadOfAKeptConnectionGetsTheHandshakeTime) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  const auto head_time = admin.state.request_head_timeout;
  Client client(admin.port);
  client.send("GET /-/health HTTP/1.1\r\n");
  ASSERT_TRUE(admin.await_sleepers(2));
  admin.clock->advance(head_time - std::chrono::seconds(1));
  const auto begun = admin.clock->waits_begun();
  client.send("Host: x\r\n\r\n");
  ASSERT_NE(client.read_response().find("ok"), std::string::npos);
  ASSERT_TRUE(admin.await_sleepers(2, begun + 2)) << "the answer's write done, the connection's deadline and the next head's";
  admin.clock->advance(head_time - std::chrono::seconds(1));
  client.send("GET /-/health HTTP/1.1\r\n");
  admin.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(capture.sink().with_message("admin connection timed out").size(), 1u);
}

TEST(AdminServer, ShutdownEndsTheAcceptLoopButNotOpenConnections) {
  core::log::ScopedCapture capture;
  AdminHarness admin;
  Client client(admin.port);
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(client.read_response().find("ok"), std::string::npos);
  admin.shutdown.cancel();
  for (int i = 0; i < 200 && !admin.loop_ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(admin.loop_ended.load());
  client.send("GET /-/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_response().find("ok"), std::string::npos);
  EXPECT_EQ(test_support::connect_loopback(admin.port), -1) << "the listener is closed";
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST(AdminServer, ANonLoopbackBindIsWarnedAbout) {
  struct Case {
    const char* address;
    bool warned;
  };
  for (const auto& c : {Case{"0.0.0.0", true}, Case{"127.0.0.2", false}, Case{"::1", false}, Case{"::", true}}) {
    core::log::ScopedCapture capture;
    boost::asio::io_context io;
    auto listener = AdminServer::bind(io.get_executor(), {boost::asio::ip::make_address(c.address), 0});
    ASSERT_TRUE(listener) << c.address;
    EXPECT_EQ(capture.sink().events().size(), c.warned ? 1u : 0u) << c.address;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::endpoint taken{boost::asio::ip::make_address("127.0.0.1"), 0};
  auto first = AdminServer::bind(io.get_executor(), taken);
  ASSERT_TRUE(first);
  auto second = AdminServer::bind(io.get_executor(), first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string().rfind("bind error: Address already in use", 0), 0u) << second.error().to_string();
}

}  // namespace
}  // namespace oxbrow::admin
