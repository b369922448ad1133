// The connection handler on a loopback listener, end to end: curl as the client, a loopback
// HTTP origin, and tinyproxy and microsocks as upstream proxies of routed chains.

#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "execute_fakes.hpp"
#include "outbound/hop_table.hpp"
#include "server/connection_handler.hpp"
#include "server/execute/standard_connector.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace oxbrow::server {
namespace {

using inbound::ListenerAuth;
using namespace testing;
using core::InboundProtocol;
using tcp = net::ip::tcp;

// Decides by the target's host: "blocked.test" is rejected, everything else takes the route set
// last. The test sets it between connections, which reach the I/O thread through a client
// process: nothing orders the two threads but the lock.
class HostRouter final : public routing::RouteResolver {
 public:
  void set_route_all(std::function<routing::RouteOutcome()> route) {
    std::lock_guard lock(mutex_);
    route_all_ = std::move(route);
  }
  routing::RouteOutcome route(const routing::RouteRequest& request) override {
    if (request.target.host.is_domain() && request.target.host.domain_name() == "blocked.test") {
      return rejected_outcome();
    }
    std::function<routing::RouteOutcome()> route_all;
    {
      std::lock_guard lock(mutex_);
      route_all = route_all_;
    }
    return route_all();
  }

 private:
  std::mutex mutex_;
  std::function<routing::RouteOutcome()> route_all_ = [] { return direct_outcome(); };
};

// The handler behind a loopback listener, on an I/O thread of its own; every connection runs
// on its own strand and its report is kept.
class ProxyServer {
 public:
  explicit ProxyServer(std::vector<InboundProtocol> protocols, ListenerAuth auth = {})
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    auto settings = std::make_shared<AcceptSettings>();
    settings->protocols = std::move(protocols);
    settings->auth = std::move(auth);
    settings_ = settings;
    connector_ = std::make_shared<StandardConnector>(outbound::build_hop_table());
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProxyServer() {
    net::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  HostRouter& router() { return *router_; }
  std::chrono::milliseconds connect_timeout{5000};

  // Waits until `n` connections have ended.
  std::vector<ExecutionReport> reports(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (reports_.size() >= n) return reports_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      ConnectionContext context;
      context.listener_name = "e2e";
      context.peer_addr = socket.remote_endpoint(ec);
      context.handshake_timeout = std::chrono::seconds(5);
      context.connect_timeout = connect_timeout;
      context.accept = settings_;
      context.router = router_;
      context.connector = connector_;
      context.metrics = sink_;
      auto strand = net::make_strand(io_);
      net::co_spawn(strand, handle_connection(core::BoxedStream::box(std::move(socket)), std::move(context)),
                    [this](std::exception_ptr e, ExecutionReport report) {
                      if (e) std::rethrow_exception(e);
                      std::lock_guard lock(mutex_);
                      reports_.push_back(std::move(report));
                    });
    }
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::shared_ptr<const AcceptSettings> settings_;
  std::shared_ptr<HostRouter> router_ = std::make_shared<HostRouter>();
  std::shared_ptr<StandardConnector> connector_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::mutex mutex_;
  std::vector<ExecutionReport> reports_;
  std::thread thread_;
};

// curl's output, or a failure naming its exit status.
std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto done = test_support::run_program(argv);
  std::string out = done.out;
  if (done.code != 0) out += "\n[curl exit " + std::to_string(done.code) + "]";
  return out;
}

// A blocking loopback client: for each step sends its bytes and reads the given number of
// reply bytes, then returns everything received until the server closes.
std::string raw_exchange(uint16_t port, const std::vector<std::pair<std::string, std::size_t>>& steps) {
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  boost::system::error_code ec;
  for (const auto& [send, expect] : steps) {
    net::write(s, net::buffer(send), ec);
    std::string part(expect, '\0');
    if (expect) net::read(s, net::buffer(part), ec);
    got += part;
  }
  char buf[4096];
  for (;;) {
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got;
}

std::string port_bytes(uint16_t port) { return octets({port >> 8, port & 0xff}); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::have_program("curl"));
    ASSERT_TRUE(origin_) << origin_.error;
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin_.port);
  }

  // Starts a peer kept until the test ends; its port.
  uint16_t keep(test_support::Peer peer) {
    EXPECT_TRUE(peer) << peer.error;
    peers_.push_back(std::move(peer));
    return peers_.back().port;
  }
  uint16_t start_microsocks(std::vector<std::string> extra) { return keep(test_support::microsocks(std::move(extra))); }
  uint16_t start_tinyproxy() { return keep(test_support::tinyproxy(dir_)); }

  test_support::Peer origin_ = test_support::http_echo_origin();
  std::string origin_url_;
  test_support::TempDir dir_;
  std::vector<test_support::Peer> peers_;
};

TEST_F(EndToEnd, CurlThroughSocks5Socks4AndHttpConnectReachesTheOriginDirectly) {
  ProxyServer proxy({InboundProtocol::Socks5, InboundProtocol::Socks4, InboundProtocol::Http});
  struct Case {
    std::vector<std::string> args;
    std::string path;
    InboundProtocol protocol;
  };
  const std::vector<Case> cases = {
      {{"--socks5", proxy.address()}, "/socks5", InboundProtocol::Socks5},
      {{"--socks4", proxy.address()}, "/socks4", InboundProtocol::Socks4},
      {{"-p", "-x", "http://" + proxy.address()}, "/connect", InboundProtocol::Http},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto args = cases[i].args;
    args.push_back(origin_url_ + cases[i].path);
    const std::string out = curl(args);
    EXPECT_NE(out.find("GET " + cases[i].path + " HTTP/1.1"), std::string::npos) << out;
    const auto reports = proxy.reports(i + 1);
    ASSERT_EQ(reports.size(), i + 1);
    const ExecutionReport& r = reports.back();
    EXPECT_EQ(r.protocol, cases[i].protocol);
    EXPECT_EQ(r.route, "direct");
    EXPECT_EQ(r.target, "127.0.0.1:" + std::to_string(origin_.port));
    EXPECT_EQ(r.outcome, ConnectionOutcome::Completed);
    EXPECT_GT(r.bytes_upstream, 0u);
    EXPECT_GT(r.bytes_downstream, r.bytes_upstream);
  }
}

TEST_F(EndToEnd, ForwardRequestsReachTheOriginInOriginFormWithoutProxyCredentials) {
  ProxyServer proxy({InboundProtocol::Http},
                    ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret")));
  const std::string out =
      curl({"-x", "http://alice:s3cret@" + proxy.address(), origin_url_ + "/forward?q=1", "-H", "X-Probe: yes"});
  EXPECT_NE(out.find("GET /forward?q=1 HTTP/1.1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Probe: yes\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Proxy-Authorization"), std::string::npos) << out;
  const auto reports = proxy.reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].route, "direct");
  EXPECT_EQ(reports[0].protocol, std::nullopt);
  EXPECT_EQ(reports[0].outcome, ConnectionOutcome::Completed);
  EXPECT_GT(reports[0].bytes_downstream, 0u);
}

TEST_F(EndToEnd, ChainsThroughTinyproxyAndAPasswordMicrosocksReachTheOrigin) {
  const uint16_t http_port = start_tinyproxy();
  const uint16_t socks_port = start_microsocks({"-u", "alice", "-P", "s3cret"});
  core::Hop socks = hop_of({core::ProtocolKind::Socks5}, "127.0.0.1", socks_port);
  socks.credentials = core::HopCredentials{core::SecretString("alice"), core::SecretString("s3cret")};
  struct Case {
    std::shared_ptr<routing::Upstream> upstream;
    std::vector<std::string> client;
    std::string path;
  };
  const std::vector<Case> cases = {
      {make_upstream("tiny", {hop_of({core::ProtocolKind::Http}, "127.0.0.1", http_port)}),
       {"-p", "-x", "http://"}, "/via-tinyproxy"},
      {make_upstream("ms", {socks}), {"--socks4a"}, "/via-microsocks"},
  };
  ProxyServer proxy({InboundProtocol::Http, InboundProtocol::Socks4});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto upstream = cases[i].upstream;
    proxy.router().set_route_all([upstream] { return upstream_outcome(upstream, "g"); });
    std::vector<std::string> args = cases[i].client;
    if (args.back() == "http://") args.back() += proxy.address();
    else args.push_back(proxy.address());
    args.push_back(origin_url_ + cases[i].path);
    const std::string out = curl(args);
    EXPECT_NE(out.find("GET " + cases[i].path + " HTTP/1.1"), std::string::npos) << out;
    const auto reports = proxy.reports(i + 1);
    ASSERT_EQ(reports.size(), i + 1);
    EXPECT_EQ(reports.back().route, "upstream(g/" + upstream->id + ")");
    EXPECT_EQ(reports.back().outcome, ConnectionOutcome::Completed);
    EXPECT_EQ(upstream->active.load(), 0u);
    EXPECT_EQ(upstream->in_flight.load(), 0u);
  }
}

TEST_F(EndToEnd, FailedConnectsGetTheClientProtocolsErrorReply) {
  const test_support::ClosedPort closed_port;
  const uint16_t closed = closed_port.port();
  // Takes connections and never answers, so a handshake with it outlasts the connect timeout.
  net::io_context silent_io;
  tcp::acceptor silent(silent_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const uint16_t silent_port = silent.local_endpoint().port();

  ProxyServer proxy({InboundProtocol::Socks5, InboundProtocol::Http});
  proxy.connect_timeout = std::chrono::milliseconds(300);
  const auto to_closed = make_upstream("dead", {hop_of({core::ProtocolKind::Socks5}, "127.0.0.1", closed)});
  const auto to_silent = make_upstream("mute", {hop_of({core::ProtocolKind::Socks5}, "127.0.0.1", silent_port)});
  const std::string connect = "CONNECT origin.test:80 HTTP/1.1\r\nHost: origin.test:80\r\n\r\n";
  const std::string greeting = octets({5, 1, 0});

  // A rejected route: the 45-byte 403.
  std::string got = raw_exchange(proxy.port(), {{"CONNECT blocked.test:80 HTTP/1.1\r\n\r\n", 0}});
  EXPECT_EQ(got, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  // A hop that refuses: the 502.
  proxy.router().set_route_all([to_closed] { return upstream_outcome(to_closed); });
  got = raw_exchange(proxy.port(), {{connect, 0}});
  EXPECT_EQ(got, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
  // A hop that never answers within the connect timeout: the 504.
  proxy.router().set_route_all([to_silent] { return upstream_outcome(to_silent); });
  got = raw_exchange(proxy.port(), {{connect, 0}});
  EXPECT_EQ(got, "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(to_silent->in_flight.load(), 0u);
  // A direct connection refused by the target's host: REP 0x05.
  proxy.router().set_route_all([] { return direct_outcome(); });
  got = raw_exchange(proxy.port(),
                     {{greeting, 2}, {octets({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed), 0}});
  EXPECT_EQ(hex(got), "05 00 05 05 00 01 00 00 00 00 00 00");
  // A host name resolving into the reserved ranges is refused before connecting: REP 0x01.
  got = raw_exchange(proxy.port(), {{greeting, 2}, {octets({5, 1, 0, 3, 9}) + "localhost" + port_bytes(origin_.port), 0}});
  EXPECT_EQ(hex(got), "05 00 05 01 00 01 00 00 00 00 00 00");

  const auto reports = proxy.reports(5);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].route, "reject");
  EXPECT_EQ(reports[0].failure, FailureClass::PolicyDenied);
  EXPECT_EQ(reports[1].failure, FailureClass::RouteHop);
  EXPECT_EQ(reports[2].failure, FailureClass::RouteTimeout);
  EXPECT_EQ(reports[3].failure, FailureClass::ConnectionRefused);
  EXPECT_EQ(reports[4].failure, FailureClass::Relay);
  for (const auto& r : reports) EXPECT_EQ(r.outcome, ConnectionOutcome::RouteFailed);
}

}  // namespace
}  // namespace oxbrow::server
