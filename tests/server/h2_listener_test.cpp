// The HTTP/2 side of the server: sessions under TLS turn Nagle's algorithm off on the kernel
// socket beneath, and a listener connection stopped by the service reports every tunnel still
// open as cancelled.

#include "server/h2_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>

#include "core/forwarding_stream.hpp"
#include "execute_fakes.hpp"
#include "protocol/http/h2/session.hpp"
#include "protocol/http/h2/stream.hpp"
#include "tls/handshake.hpp"
#include "tls/tls_fixture.hpp"

namespace oxbrow::server {
namespace {

using namespace testing;
namespace http = protocol::http;
using net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

int no_delay_of(int fd) {
  int value = -1;
  socklen_t size = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value;
}

// A layer that changes the bytes, as a hop's framing does: the splice path must not see the
// socket under it.
class Framing final : public core::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }
};

tls::SharedTlsServerConfig server_tls() {
  using tls::testing::Pki;
  auto options = tls::TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  EXPECT_TRUE(options);
  auto keyed = std::move(*options).with_private_key_pem(Pki::get().pem("server.key"));
  EXPECT_TRUE(keyed);
  auto built = tls::build_tls_server_config(std::move(*keyed));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

tls::SharedTlsClientConfig client_tls() {
  tls::TlsClientOptions options;
  options.roots = *tls::load_root_store(tls::testing::Pki::get().pem("ca.pem"));
  auto built = tls::build_tls_client_config(std::move(options));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

TEST(H2SessionOverTls, TurnsNagleOffOnTheKernelSocketUnderTheTlsLayer) {
  Driver driver;
  tcp::acceptor acceptor(driver.io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_raw(driver.io());
  client_raw.connect(acceptor.local_endpoint());
  tcp::socket server_raw = acceptor.accept();
  const int client_fd = client_raw.native_handle();
  const int server_fd = server_raw.native_handle();
  ASSERT_EQ(no_delay_of(client_fd), 0);
  ASSERT_EQ(no_delay_of(server_fd), 0);

  // The server's TLS sits on the socket itself, the client's on a framing layer over it.
  auto accepted = driver.start(tls::accept_tls(server_tls(), core::BoxedStream::box(std::move(server_raw))));
  auto framed = core::BoxedStream(std::make_unique<Framing>(core::BoxedStream::box(std::move(client_raw))));
  auto connected = driver.start(tls::connect_tls(client_tls(), std::move(framed), "localhost"));
  driver.run_until(accepted);
  driver.run_until(connected);
  ASSERT_TRUE(*accepted && **accepted);
  ASSERT_TRUE(*connected && **connected);

  auto server = http::H2Session::start(http::H2Session::Role::Server, std::move(***accepted));
  auto client = http::H2Session::start(http::H2Session::Role::Client, std::move(***connected));
  ASSERT_TRUE(server && client);
  EXPECT_EQ(no_delay_of(server_fd), 1);
  EXPECT_EQ(no_delay_of(client_fd), 1);
  auto handshake = driver.start((*server)->handshake());
  driver.run_until(handshake);
  ASSERT_TRUE(*handshake);
  EXPECT_FALSE(std::get<0>(**handshake));
  (*client)->close();
  (*server)->close();
  driver.poll();
}

// Echoes what it reads until the end of its stream, then closes it.
net::awaitable<void> echo(core::BoxedStream& stream) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), kTuple);
    if (ec || n == 0) break;
    auto [wec, m] = co_await net::async_write(stream, net::buffer(buf, n), kTuple);
    if (wec) break;
  }
  stream.close();
}

struct ListenerFixture {
  Driver driver;
  core::ManualClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::deque<core::BoxedStream> origins;
  ConnectionContext context;
  std::shared_ptr<http::H2Session> client;
  net::cancellation_signal stop;
  std::optional<ExecutionReport> served;

  ListenerFixture() {
    context.listener_name = "h2";
    context.peer_addr = tcp::endpoint(net::ip::make_address("127.0.0.9"), 40000);
    context.router = std::make_shared<ScriptedRouter>([] { return direct_outcome(); });
    context.connector = connector;
    context.metrics = sink;
    context.clock = &clock;
    // Every dial reaches a new echoing origin.
    connector->on_dial = [this] {
      auto pair = core::make_duplex_pair(driver.executor());
      origins.push_back(std::move(pair.second));
      net::co_spawn(driver.io(), echo(origins.back()), net::detached);
      return FakeConnector::DialResult(std::move(pair.first));
    };
    auto pair = core::make_duplex_pair(driver.executor(), 1 << 20);
    client = *http::H2Session::start(http::H2Session::Role::Client, std::move(pair.first));
    // As the service's connection task does: a stop fires the connection's token, then cancels
    // the handler's task.
    net::co_spawn(driver.io(), serve_h2_connection(std::move(pair.second), context),
                  net::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e, ExecutionReport report) {
                    if (e) std::rethrow_exception(e);
                    served = std::move(report);
                  }));
  }
  ~ListenerFixture() {
    client->close();
    driver.poll();
  }

  // A CONNECT answered 200, as a byte stream.
  core::BoxedStream tunnel(std::string authority) {
    http::H2HeaderList head{{":method", "CONNECT"}, {":authority", std::move(authority)}};
    http::H2ConnectResponse response = driver.run(client->request(std::move(head)));
    EXPECT_EQ(response.status, 200);
    return http::make_h2_tunnel_stream(client, std::move(response.stream), driver.executor());
  }

  std::string round_trip(core::BoxedStream& stream, std::string text) {
    EXPECT_TRUE(driver.run(write_text(stream, text)));
    std::string back(text.size(), '\0');
    auto [ec, n] = driver.run(net::async_read(stream, net::buffer(back), kTuple));
    EXPECT_FALSE(ec) << ec.message();
    return back.substr(0, n);
  }

  std::vector<std::string> connection_calls() const {
    std::vector<std::string> out;
    for (const auto& call : sink->calls()) {
      if (call.rfind("connection_", 0) == 0) out.push_back(call);
    }
    return out;
  }
};

TEST(H2Listener, AStopReportsEveryOpenTunnelAsCancelledWithNoBytes) {
  ListenerFixture f;
  const std::string opened = "connection_opened()";
  // A tunnel that ends before the stop reports what it carried.
  auto done = f.tunnel("origin-done.test:443");
  EXPECT_EQ(f.round_trip(done, "hello"), "hello");
  EXPECT_FALSE(std::get<0>(f.driver.run(done.async_shutdown(kTuple))));
  EXPECT_EQ(f.driver.run(read_all(done)), "");
  f.driver.poll();
  const std::string completed = fmt::format("connection_closed({},5,5)", static_cast<int>(metrics::ConnectionOutcome::Completed));
  EXPECT_EQ(f.connection_calls(), (std::vector<std::string>{opened, completed}));

  auto first = f.tunnel("origin-a.test:80");
  auto second = f.tunnel("origin-b.test:8080");
  EXPECT_EQ(f.round_trip(first, "ping a"), "ping a");
  EXPECT_EQ(f.round_trip(second, "ping b"), "ping b");

  f.context.cancel.cancel();
  f.stop.emit(net::cancellation_type::terminal);
  while (!f.served && f.driver.io().run_one_for(std::chrono::seconds(5)) != 0) {
  }
  f.driver.poll();
  ASSERT_TRUE(f.served);
  EXPECT_EQ(f.served->route, "h2");
  const std::string cancelled = fmt::format("connection_closed({},0,0)", static_cast<int>(metrics::ConnectionOutcome::Cancelled));
  EXPECT_EQ(f.connection_calls(), (std::vector<std::string>{opened, completed, opened, opened, cancelled, cancelled}));
  // The tunnels end with their connection.
  char rest[16];
  auto [ec, n] = f.driver.run(first.async_read_some(net::buffer(rest), kTuple));
  EXPECT_TRUE(ec);
  EXPECT_EQ(n, 0u);
}

// Without a stop, a tunnel whose client connection goes away ends in its relay and reports what
// it carried.
TEST(H2Listener, AClientThatGoesAwayEndsItsTunnelsWithTheirOwnReports) {
  ListenerFixture f;
  auto tunnel = f.tunnel("origin.test:80");
  EXPECT_EQ(f.round_trip(tunnel, "ping"), "ping");
  f.client->close();
  while (!f.served && f.driver.io().run_one_for(std::chrono::seconds(5)) != 0) {
  }
  f.driver.poll();
  ASSERT_TRUE(f.served);
  const std::string failed = fmt::format("connection_closed({},4,4)", static_cast<int>(metrics::ConnectionOutcome::RelayFailed));
  EXPECT_EQ(f.connection_calls(), (std::vector<std::string>{"connection_opened()", failed}));
}

}  // namespace
}  // namespace oxbrow::server
