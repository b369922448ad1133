// End-to-end handshakes with curl on loopback. The test server runs only the accept side: once
// a request is accepted it answers success in the client's protocol and then plays the origin
// itself, replying with what it accepted, so no traffic leaves the machine.


#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/protocol.hpp"
#include "protocol/http/forward_session.hpp"
#include "server/accept.hpp"
#include "support/exchange.hpp"
#include "support/process.hpp"

namespace oxbrow::server {
namespace {

using inbound::AuthReuseCache;
using inbound::ListenerAuth;

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using core::InboundProtocol;
using tcp = net::ip::tcp;

// The exit code stays -1 until a finished run overwrites it, so an untouched result cannot pass
// for success.
struct CurlRun {
  int exit_code = -1;
  std::string output;
  std::string errors;
};

// Gives "-" for a client without an identity, so that the last field of a decision line is filled
// either way.
std::string describe(const ClientIdentity& identity) {
  return identity.text() ? std::string(*identity.text()) : std::string("-");
}

// The server has no thread of its own: its coroutines advance only while with_client runs io_ on
// the test's thread. Each accepted or refused connection leaves one text line in decisions_,
// touched on that thread alone and hence without a lock.
class LoopbackServer {
 public:
  explicit LoopbackServer(AcceptSettings settings)
      : settings_(std::move(settings)), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Only queues the loop; nothing is accepted until io_ runs. A client that connects earlier
    // waits in the listening socket's backlog.
    net::co_spawn(io_, accept_loop(), net::detached);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<std::string>& decisions() const { return decisions_; }

  // Runs a blocking client on its own thread while the server serves.
  template <class Client>
  void with_client(Client client) {
    // Atomic because the client thread sets it while this thread polls it.
    std::atomic<bool> done = false;
    std::thread thread([&] {
      client();
      done = true;
    });
    while (!done) io_.run_for(std::chrono::milliseconds(10));
    thread.join();
    // Gives the coroutines time to finish after the client has gone, so that a late decision is
    // recorded before the test reads it.
    io_.run_for(std::chrono::milliseconds(20));
  }

  // Runs curl with `args`; curl's output is what the origin answered.
  CurlRun curl(std::vector<std::string> args) {
    // The time limit matters: with_client waits for its client without one, so a stuck exchange
    // would hang the test. -sS hides the progress meter but keeps error messages.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
    CurlRun run;
    with_client([&] {
      const auto done = test_support::run_program(args);
      run.exit_code = done.code;
      run.output = done.out;
      run.errors = done.err;
    });
    return run;
  }

  // Sends `request` on a plain socket and returns every byte received until `expect` bytes
  // arrived or the server closed; `closed` tells which.
  std::string raw_exchange(const std::string& request, std::size_t expect, bool& closed) {
    std::string got;
    with_client([&] {
      // The client gets its own context and uses blocking calls, leaving io_ to the serving
      // thread.
      net::io_context client_io;
      tcp::socket socket(client_io);
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
      net::write(socket, net::buffer(request));
      closed = false;
      std::array<char, 512> buf{};
      for (;;) {
        core::error_code ec;
        // Asks for up to one byte more than expected, so that a surplus byte can show up in the
        // comparison. With expect 2 and nothing read yet, that is 3 bytes; the loop ends at
        // expect, so the size never falls to zero.
        const std::size_t n = socket.read_some(net::buffer(buf.data(), std::min(buf.size(), expect + 1 - got.size())), ec);
        got.append(buf.data(), n);
        if (ec) {
          closed = true;
          break;
        }
        // Leaves closed false even if the server closes just afterwards. A test that wants to see
        // the close must expect more bytes than the reply has.
        if (got.size() >= expect) break;
      }
    });
    return got;
  }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // Read before the next line moves the socket away. The address goes to accept_connection,
      // which needs it to recognise a client that logged in earlier.
      std::optional<core::IpAddr> peer = socket.remote_endpoint().address();
      net::co_spawn(io_, serve(core::BoxedStream::box(std::move(socket)), peer), net::detached);
    }
  }

  // Takes stream and address by value because the coroutine outlives the loop iteration that
  // spawned it.
  net::awaitable<void> serve(core::BoxedStream client, std::optional<core::IpAddr> peer) {
    auto accepted = co_await accept_connection(std::move(client), settings_, peer);
    if (!accepted) {
      decisions_.push_back(accepted.error().kind() == AcceptFailure::Kind::AuthenticationFailed
                               ? "authentication failed"
                               : "error: " + accepted.error().to_string());
      co_return;
    }
    if (auto* c = std::get_if<AcceptedRequest::Connect>(&accepted->value)) {
      decisions_.push_back(fmt::format("connect {} {} {}", core::to_string(c->reply->protocol()), c->target.to_string(), describe(c->identity)));
      // The success reply has to come first: the client sends its HTTP request only once the
      // tunnel is granted. It also needs c->stream, which the next line moves into the reader.
      co_await answer_connect(*c);
      core::BufferedReader tunnel(std::move(c->stream));
      co_await read_head(tunnel);
      // The last entry is this connection's own only if no other one recorded a decision during
      // the waits above; the tests run one client at a time.
      co_await answer(tunnel, decisions_.back());
    } else if (auto* forward = std::get_if<AcceptedRequest::Forward>(&accepted->value)) {
      // The request's fields exist only on the HTTP session type; any other session ends without
      // an answer. The request head is already parsed here, so unlike the tunnel branch nothing is
      // read before answering.
      auto* f = dynamic_cast<protocol::http::HttpForwardSession*>(forward->session.get());
      if (!f) co_return;
      decisions_.push_back(fmt::format("forward {} {} {} {}", f->request.method, f->request.target.to_string(),
                                       f->request.path, describe(forward->identity)));
      co_await answer(f->stream, decisions_.back());
    }
  }

  static net::awaitable<void> answer_connect(AcceptedRequest::Connect& c) {
    // A failed reply is not reported here; it shows at the client, which gets no valid answer.
    auto replied = co_await c.reply->success(c.stream);
    (void)replied;
  }

  static net::awaitable<void> read_head(core::BufferedReader& reader) {
    std::string head;
    // Relies on read_line appending to head, since the blank line is found by looking at the end
    // of all lines so far. An error or end of stream stops the loop too.
    while (!head.ends_with("\r\n\r\n")) {
      auto got = co_await reader.read_line(head, 8192);
      if (!got || *got == 0) co_return;
    }
  }

  // Plays the origin: the response body is what the server accepted.
  static net::awaitable<void> answer(core::BufferedReader& reader, std::string body) {
    const std::string response = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             body.size(), body);
    // Errors come back as values and are dropped, because a raw client may have hung up after
    // reading its handshake bytes.
    co_await net::async_write(reader, net::buffer(response), net::as_tuple(net::use_awaitable));
    co_await reader.async_shutdown(net::as_tuple(net::use_awaitable));
  }

  net::io_context io_;
  AcceptSettings settings_;
  tcp::acceptor acceptor_;
  std::vector<std::string> decisions_;
};

// All three protocols share one port, so each test also exercises telling them apart by their
// first bytes.
AcceptSettings mixed_listener(ListenerAuth auth = {}) {
  AcceptSettings s;
  s.protocols = {InboundProtocol::Http, InboundProtocol::Socks4, InboundProtocol::Socks5};
  s.auth = std::move(auth);
  return s;
}

class CurlLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing curl fails the test instead of skipping it, and a fatal failure here keeps the
    // test body from running.
    ASSERT_TRUE(test_support::have_program("curl"));
  }
};

TEST_F(CurlLoopback, ByteExactHandshakesOnASocket) {
  using test_support::bytes;
  LoopbackServer open(mixed_listener());
  bool closed = false;
  // The greeting offers one method, 0x00 for no authentication, and the server picks it. It then
  // waits for the request, so the connection is still open.
  EXPECT_EQ(open.raw_exchange(bytes({0x05, 0x01, 0x00}), 2, closed), bytes({0x05, 0x00}));
  EXPECT_FALSE(closed);
  // Execution answers the accepted SOCKS4 request; here the test server stands in for it.
  EXPECT_EQ(open.raw_exchange(bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 'u', 0}), 8, closed),
            bytes({0x00, 0x5a, 0, 0, 0, 0, 0, 0}));

  LoopbackServer locked(mixed_listener(ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"))));
  // Greeting and login go out in one write, so the server must keep the bytes that follow the
  // greeting. It answers 05 02 to choose the password method, then 01 01 to refuse the login.
  const std::string wrong = bytes({0x05, 0x01, 0x02, 0x01, 5}) + "alice" + bytes({5}) + "wrong";
  EXPECT_EQ(locked.raw_exchange(wrong, 4, closed), bytes({0x05, 0x02, 0x01, 0x01}));
  // The server closes right after the failure status.
  EXPECT_EQ(locked.raw_exchange(wrong, 5, closed), bytes({0x05, 0x02, 0x01, 0x01}));
  EXPECT_TRUE(closed);
  // The limit of 1000 exceeds the reply's length, so the read runs until the server closes and the
  // whole reply is compared.
  const std::string reply = locked.raw_exchange("CONNECT example.test:443 HTTP/1.1\r\n\r\n", 1000, closed);
  EXPECT_EQ(reply,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"oxbrow\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(closed);
}

TEST_F(CurlLoopback, EveryClientProtocolWithoutAuthentication) {
  LoopbackServer server(mixed_listener());
  const auto proxy = fmt::format("127.0.0.1:{}", server.port());
  struct Case {
    std::vector<std::string> args;
    std::string decision;
  };
  // With socks5h and socks4a curl passes the name on; with socks5 and socks4 it resolves the name
  // itself, hence the address literals there. -p makes curl tunnel through CONNECT, while a plain
  // HTTP proxy request arrives as a forward with its path and query.
  const std::vector<Case> cases = {
      {{"-x", "socks5h://" + proxy, "http://example.test/a"}, "connect socks5 example.test:80 -"},
      {{"-x", "socks5://" + proxy, "http://127.0.0.1:9/b"}, "connect socks5 127.0.0.1:9 -"},
      {{"-x", "socks4://" + proxy, "http://127.0.0.1:9/c"}, "connect socks4 127.0.0.1:9 -"},
      {{"-x", "socks4a://" + proxy, "http://example.test:81/d"}, "connect socks4 example.test:81 -"},
      {{"-p", "-x", "http://" + proxy, "http://example.test:82/e"}, "connect http example.test:82 -"},
      {{"-x", "http://" + proxy, "http://example.test:83/f?g=1"}, "forward GET example.test:83 /f?g=1 -"},
  };
  for (const auto& c : cases) {
    const auto run = server.curl(c.args);
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(c.args) << ": " << run.errors;
    EXPECT_EQ(run.output, c.decision) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CurlLoopback, PasswordListener) {
  LoopbackServer server(mixed_listener(ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"))));
  const auto proxy = fmt::format("127.0.0.1:{}", server.port());

  auto run = server.curl({"-x", "socks5h://alice:s3cret@" + proxy, "http://example.test/"});
  EXPECT_EQ(run.output, "connect socks5 example.test:80 alice");
  run = server.curl({"-x", "socks5h://alice:wrong@" + proxy, "http://example.test/"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(server.decisions().back(), "authentication failed");

  run = server.curl({"-x", "http://alice:s3cret@" + proxy, "http://example.test/x"});
  EXPECT_EQ(run.output, "forward GET example.test:80 /x alice");
  // curl counts a 407 as a completed transfer, so the test reads the status code instead of the
  // exit code.
  run = server.curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://alice:wrong@" + proxy, "http://example.test/x"});
  EXPECT_EQ(run.output, "407");
  // No credentials this time. The tunnel is never opened, so the status comes from http_connect,
  // the proxy's answer to CONNECT.
  run = server.curl({"-p", "-o", "/dev/null", "-w", "%{http_connect}", "-x", "http://" + proxy, "http://example.test/x"});
  EXPECT_TRUE(run.output.ends_with("407")) << run.output;
  EXPECT_EQ(server.decisions().back(), "authentication failed");

  // SOCKS4 cannot carry the password, so even the right user name is refused.
  run = server.curl({"-x", "socks4a://alice@" + proxy, "http://example.test/"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(server.decisions().back(), "authentication failed");
}

TEST_F(CurlLoopback, ReuseLetsAProvenAddressUseSocks4) {
  LoopbackServer server(mixed_listener(ListenerAuth::credentials_with_reuse(
      core::SecretString("alice"), core::SecretString("s3cret"), std::make_shared<AuthReuseCache>(std::chrono::seconds(60)))));
  const auto proxy = fmt::format("127.0.0.1:{}", server.port());
  // Nobody has logged in yet, so the cache cannot vouch for the address and SOCKS4 is refused.
  auto run = server.curl({"-x", "socks4a://" + proxy, "http://example.test/"});
  EXPECT_NE(run.exit_code, 0);
  run = server.curl({"-x", "http://alice:s3cret@" + proxy, "http://example.test/"});
  EXPECT_EQ(run.output, "forward GET example.test:80 / alice");
  run = server.curl({"-x", "socks4a://" + proxy, "http://example.test/"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output, "connect socks4 example.test:80 alice");
}

}  // namespace
}  // namespace oxbrow::server
