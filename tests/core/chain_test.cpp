/*
 * Runs connect_chain against loopback sockets and checks its exact error texts, the address each
 * handshake is given and the stream that comes back. Handlers in the HopTable stand in for the
 * protocols: most pass the stream on or fail as told, so a test with several hops needs only the
 * first one to be reachable. ChainTest runs one chain at a time on its own io_context, against a
 * listener whose backlog completes connects that nobody accepts. ChainEndToEnd adds an echo server
 * and sends bytes through the finished stream, first behind a fake handler and then behind SOCKS5
 * proxies.
 */
#include "core/chain.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"
#include "support/peers.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using K = ProtocolKind;
// Returns the error code as a value where a failure is an expected outcome. Operations that use
// plain use_awaitable throw instead.
constexpr auto tuple = net::as_tuple(net::use_awaitable);

// One recorded handshake. The target is kept as text, so tests compare the printed form, in which
// an IPv6 host has brackets.
struct Call {
  ProtocolKind handler;
  std::string target;
  std::size_t hop_index;
};

// Passes the stream on unchanged (as Raw and Unix do), or fails with `failure`, recording
// every handshake it is asked for.
class FakeHandler final : public HopHandler {
 public:
  FakeHandler(ProtocolKind kind, std::vector<Call>* calls, std::optional<std::string> failure = std::nullopt)
      : kind_(kind), calls_(calls), failure_(std::move(failure)) {}
  ProtocolKind protocol() const noexcept override { return kind_; }
  // Not a coroutine itself: the call is recorded as soon as the chain asks, before the returned
  // operation runs. The coroutine is the static pass(), which owns its arguments and so does not
  // depend on the handler.
  HopOperation handshake(BoxedStream stream, const TargetAddr& target, const Hop&, std::size_t i) const override {
    calls_->push_back({kind_, target.to_string(), i});
    return pass(std::move(stream), failure_);
  }

 private:
  static HopOperation pass(BoxedStream stream, std::optional<std::string> failure) {
    if (failure) co_return unexpected(AnyError(*failure));
    co_return std::move(stream);
  }
  ProtocolKind kind_;
  // Not owned. The fixtures declare their vector before the handler table, so it outlives the
  // handlers that write to it.
  std::vector<Call>* calls_;
  std::optional<std::string> failure_;
};

// A transport kind's handler: offers no transport, or one that fails.
class TransportHandler final : public HopHandler {
 public:
  TransportHandler(ProtocolKind kind, bool offers) : kind_(kind), offers_(offers) {}
  ProtocolKind protocol() const noexcept override { return kind_; }
  // Two different failures can be tested here: nullopt means there is no transport to try, while
  // an operation means there is one whose outcome must be awaited. Since the return type is an
  // optional, the awaited part has to be a separate coroutine, fail().
  std::optional<HopOperation> open_transport(const HopAddress&, const Hop&, const TargetAddr&) const override {
    if (!offers_) return std::nullopt;
    return fail();
  }
  HopOperation handshake(BoxedStream stream, const TargetAddr&, const Hop&, std::size_t) const override {
    co_return std::move(stream);
  }

 private:
  static HopOperation fail() { co_return unexpected(AnyError("no route to the QUIC peer")); }
  ProtocolKind kind_;
  bool offers_;
};

// A handshake that never ends on its own: it waits for bytes that never come.
class StallingHandler final : public HopHandler {
 public:
  ProtocolKind protocol() const noexcept override { return ProtocolKind::Socks5; }
  HopOperation handshake(BoxedStream stream, const TargetAddr&, const Hop&, std::size_t) const override {
    char byte;
    // The stream lives in this coroutine's frame while the read waits, so ending the coroutine is
    // what closes the connection. A cancelled read comes back as an error code, and each outcome
    // leads to the error below.
    co_await stream.async_read_some(net::buffer(&byte, 1), tuple);
    co_return unexpected(AnyError("stalled handshake ended"));
  }
};

// A minimal SOCKS5 client (no authentication, CONNECT only), enough to drive a real proxy.
class Socks5Handler final : public HopHandler {
 public:
  ProtocolKind protocol() const noexcept override { return ProtocolKind::Socks5; }
  HopOperation handshake(BoxedStream stream, const TargetAddr& target, const Hop&, std::size_t) const override {
    return run(std::move(stream), target);
  }

 private:
  // Takes the target by value: the coroutine uses it after several suspensions, when a reference
  // passed to handshake() might no longer hold.
  static HopOperation run(BoxedStream stream, TargetAddr target) {
    // Version 5, one method offered, and that method is 0, no authentication. The proxy must pick
    // it, which the check on `choice` confirms.
    std::array<unsigned char, 3> hello{5, 1, 0};
    co_await net::async_write(stream, net::buffer(hello), net::use_awaitable);
    std::array<unsigned char, 2> choice{};
    co_await net::async_read(stream, net::buffer(choice), net::use_awaitable);
    if (choice[0] != 5 || choice[1] != 0) co_return unexpected(AnyError("socks5 method refused"));
    // Version 5, command 1 (CONNECT) and a reserved zero. The address type, the address and the
    // port are appended in that order.
    std::vector<unsigned char> request{5, 1, 0};
    if (target.host.is_domain()) {
      const std::string& name = target.host.domain_name();
      request.push_back(3);
      // The length takes a single byte, so a name may have at most 255 bytes. For example,
      // example.org is sent as 3, 11 and then its 11 characters.
      request.push_back(static_cast<unsigned char>(name.size()));
      request.insert(request.end(), name.begin(), name.end());
    } else if (target.host.ip().is_v4()) {
      request.push_back(1);
      const auto bytes = target.host.ip().to_v4().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
      request.push_back(4);
      const auto bytes = target.host.ip().to_v6().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    }
    // The port goes out high byte first: 443 becomes 1, 187.
    request.push_back(static_cast<unsigned char>(target.port >> 8));
    request.push_back(static_cast<unsigned char>(target.port & 0xff));
    co_await net::async_write(stream, net::buffer(request), net::use_awaitable);
    std::array<unsigned char, 4> head{};
    // A proxy may close the connection instead of answering, so this read reports its error as a
    // value and the chain gets a readable message rather than an exception.
    auto [ec, n] = co_await net::async_read(stream, net::buffer(head), tuple);
    if (ec) co_return unexpected(AnyError("socks5 reply missing"));
    // The second byte is the reply code, and 0 means connected. On failure the rest of the reply
    // can stay unread, because the stream is dropped.
    if (head[1] != 0) co_return unexpected(AnyError("socks5 connect failed with reply " + std::to_string(head[1])));
    // The reply ends with a bound address and port: 6 bytes for type 1 (IPv4), otherwise 18 as for
    // IPv6, which is the size of `tail`. They must be read although nobody uses them, or they
    // would appear in front of the first bytes from the next hop or the target.
    std::size_t rest = head[3] == 1 ? 4 + 2 : 16 + 2;
    std::array<unsigned char, 18> tail{};
    co_await net::async_read(stream, net::buffer(tail.data(), rest), net::use_awaitable);
    co_return std::move(stream);
  }
};

// Records what the chain asks of TLS and passes the stream on.
class FakeTlsWrapper final : public TlsWrapper {
 public:
  struct Request {
    std::string server_name;
    // No value means the chain asked for no ALPN at all, which the tests tell apart from a list.
    std::optional<std::vector<std::string>> alpn;
  };
  // Mutable because wrap() is const, yet has to record.
  mutable std::vector<Request> requests;
  // The stream is returned as it came, with no TLS spoken, so the plain loopback listener can
  // serve a hop that has tls set.
  net::awaitable<Result<BoxedStream, AnyError>> wrap(BoxedStream stream, std::string name,
                                                     std::optional<std::vector<std::string>> alpn, bool) const override {
    requests.push_back({std::move(name), std::move(alpn)});
    co_return std::move(stream);
  }
};

// Fills in only the protocols and the endpoint; tests set TLS, server name and local bind
// afterwards. For a Unix hop the host is the socket path and the port is 0.
Hop hop(std::vector<ProtocolKind> protocols, std::string host, uint16_t port) {
  Hop h;
  h.protocols = std::move(protocols);
  h.endpoint = {std::move(host), port};
  return h;
}

// Holds the context, a loopback listener and the handler table for one test. Member order matters:
// `io` comes first so that it outlives the listener and the stream, and `calls` precedes the table
// whose handlers point to it.
class ChainTest : public ::testing::Test {
 protected:
  net::io_context io;
  // Port 0 lets the kernel choose a free port, which port() reads back.
  tcp::acceptor listener{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::vector<Call> calls;
  HopTable executor;

  uint16_t port() const { return listener.local_endpoint().port(); }
  // Appends, so the order of add() calls is the order of the table. This decides which handler
  // serves a hop that lists several protocols.
  void add(ProtocolKind kind, std::optional<std::string> failure = std::nullopt) {
    executor.handlers.push_back(std::make_shared<FakeHandler>(kind, &calls, std::move(failure)));
  }

  // The chain's error text, or none on success (the stream is then kept in `stream`).
  std::optional<std::string> connect(std::vector<Hop> hops, TargetAddr target = TargetAddr::from_endpoint("example.org", 443),
                                     std::optional<net::ip::tcp::endpoint> local_bind = std::nullopt) {
    std::optional<std::string> error;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto r = co_await connect_chain(executor, hops, target, local_bind);
      // Replaces the stream of an earlier run. A failed run leaves that earlier stream in place.
      if (r) stream = std::move(*r);
      else error = r.error().to_string();
    }, net::detached);
    // Returns as soon as the context has no work left, so the 10 seconds are only a cap. Without
    // the restart, a second connect() in the same test would find the context stopped and run
    // nothing.
    io.run_for(10s);
    io.restart();
    return error;
  }

  // Whether anyone connected to the listener so far.
  bool listener_was_dialed() {
    // Without this, accept would block when nobody has connected. A connection completed by the
    // kernel waits in the backlog, so it is found even if the client has closed it since.
    listener.non_blocking(true);
    error_code ec;
    // Takes one connection out of the backlog, so each call uses up one dial.
    tcp::socket s = listener.accept(ec);
    return !ec;
  }

  // Keeps the connection open after connect() returns, so tests can inspect its socket.
  BoxedStream stream;
};

TEST_F(ChainTest, RefusalsBeforeAnyNetworkActivity) {
  add(K::Http);
  add(K::Socks5);
  Hop tls_hop = hop({K::Socks5}, "127.0.0.1", port());
  tls_hop.tls = true;
  Hop insecure_tls_hop = tls_hop;
  insecure_tls_hop.insecure = true;
  Hop insecure_plain = hop({K::Socks5}, "127.0.0.1", port());
  insecure_plain.insecure = true;
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    std::string error;
    bool with_wrapper = false;
  };
  // The messages differ in detail. Hop 1 with Trojan and Quic is reported as [Trojan] only, and a
  // lone Quic at hop 0 gets a text without a hop number. The "later hop" case also shows that hop
  // 1 is checked before hop 0 is dialed.
  const Case cases[] = {
      {"empty", {}, "chain is empty, at least one hop is required"},
      {"port 0", {hop({K::Socks5}, "127.0.0.1", 0)}, "invalid chain: hop 0: port cannot be 0"},
      {"insecure without tls", {insecure_plain}, "invalid chain: hop 0: insecure=true requires tls=true"},
      {"no ssh handler", {hop({K::Ssh}, "127.0.0.1", port())}, "invalid chain: hop 0: no handler for protocols: [Ssh]"},
      {"later hop without handler",
       {hop({K::Socks5}, "127.0.0.1", port()), hop({K::Trojan, K::Quic}, "proxy.example", 443)},
       "invalid chain: hop 1: no handler for protocols: [Trojan]"},
      {"quic without handler", {hop({K::Quic}, "127.0.0.1", port())}, "invalid chain: no handler for protocols: [Quic]"},
      {"tls without wrapper", {tls_hop}, "invalid chain: hop 0: tls=true but no tls_wrapper configured"},
      {"insecure tls", {insecure_tls_hop}, "invalid chain: hop 0: insecure=true requires the insecure-tls feature", true},
  };
  for (const Case& c : cases) {
    // Set anew for each case. The insecure case gets a wrapper so that its refusal cannot be the
    // one about a missing wrapper.
    executor.tls_wrapper = c.with_wrapper ? std::make_shared<FakeTlsWrapper>() : nullptr;
    EXPECT_EQ(connect(c.hops), c.error) << c.name;
    // TLS is checked after the transport is up; every other refusal comes first.
    if (std::string(c.name).find("tls") == std::string::npos) {
      // The name filter also skips "insecure without tls", but a dial from that case would stay in
      // the backlog and fail the next check. The two cases that do dial must stay last for the
      // same reason: their connections would be blamed on a later case.
      EXPECT_FALSE(listener_was_dialed()) << c.name;
    }
  }
  // Covers the TLS cases too: they are refused after the dial but before a handshake is asked for.
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChainTest, TransportKindsAtHopZero) {
  // A handler exists here, so the error is not the one about missing handlers; it has no transport
  // to offer, and the text names the hop.
  executor.handlers.push_back(std::make_shared<TransportHandler>(K::Quic, false));
  EXPECT_EQ(connect({hop({K::Quic}, "127.0.0.1", port())}), "invalid chain: hop 0: transport Quic cannot be opened");
  // Replaces the whole table. This handler returns an operation that fails when awaited, and the
  // chain words that as a handshake failure of the hop.
  executor.handlers = {std::make_shared<TransportHandler>(K::Http3, true)};
  EXPECT_EQ(connect({hop({K::Http3}, "127.0.0.1", port())}),
            "hop 0: Http3 handshake failed: no route to the QUIC peer");
}

TEST_F(ChainTest, DialFailuresNameHopZero) {
  add(K::Socks5);
  // Relies on nothing listening on loopback port 1, so the kernel refuses at once. Error number
  // 111 is the Linux value.
  EXPECT_EQ(connect({hop({K::Socks5}, "127.0.0.1", 1)}),
            "hop 0: connection to 127.0.0.1:1 failed: IO error: Connection refused (os error 111)");
  const auto reserved = connect({hop({K::Socks5}, "localhost", port())});
  const std::string prefix = "hop 0: connection to localhost:" + std::to_string(port()) + " failed: ";
  EXPECT_TRUE(reserved == prefix + "reserved or private target IP: 127.0.0.1" ||
              reserved == prefix + "reserved or private target IP: ::1")
      << reserved.value_or("connected");

  Hop bad_bind = hop({K::Socks5}, "127.0.0.1", port());
  bad_bind.local_bind = "not-an-address";
  EXPECT_EQ(connect({bad_bind}),
            "invalid chain: hop 0: invalid local bind 'not-an-address': invalid socket address syntax");
  // One check for both cases above: neither the refused name nor the unreadable bind may reach the
  // listener.
  EXPECT_FALSE(listener_was_dialed());
}

TEST_F(ChainTest, LocalBindIsAppliedBeforeTheConnect) {
  add(K::Socks5);
  Hop bound = hop({K::Socks5}, "127.0.0.1", port());
  bound.local_bind = "127.0.0.1";  // a bare address binds with port 0
  ASSERT_EQ(connect({bound}), std::nullopt);
  ASSERT_NE(stream.tcp_socket(), nullptr);
  EXPECT_EQ(stream.tcp_socket()->local_endpoint().address(), net::ip::make_address("127.0.0.1"));
}

TEST_F(ChainTest, CallersLocalBindServesAHopZeroWithoutItsOwn) {
  add(K::Socks5);
  const TargetAddr target = TargetAddr::from_endpoint("example.org", 443);
  const net::ip::tcp::endpoint listener_bind(net::ip::make_address("127.0.0.2"), 0);
  ASSERT_EQ(connect({hop({K::Socks5}, "127.0.0.1", port())}, target, listener_bind), std::nullopt);
  ASSERT_NE(stream.tcp_socket(), nullptr);
  EXPECT_EQ(stream.tcp_socket()->local_endpoint().address(), net::ip::make_address("127.0.0.2"));

  Hop own = hop({K::Socks5}, "127.0.0.1", port());
  own.local_bind = "127.0.0.3";
  ASSERT_EQ(connect({own}, target, listener_bind), std::nullopt);
  EXPECT_EQ(stream.tcp_socket()->local_endpoint().address(), net::ip::make_address("127.0.0.3"));
}

TEST_F(ChainTest, EachHandshakeIsAskedForTheNextAddress) {
  add(K::Http);
  add(K::Socks5);
  auto wrapper = std::make_shared<FakeTlsWrapper>();
  executor.tls_wrapper = wrapper;
  // Only hop 0 is dialed. The fake handlers pass its stream on, so the addresses of the second and
  // third hop need not exist.
  Hop second = hop({K::Http, K::Http2}, "2001:db8::7", 8443);
  second.tls = true;
  Hop third = hop({K::Socks5, K::Http}, "gate.example", 1080);
  third.tls = true;
  third.server_name = "sni.example";
  ASSERT_EQ(connect({hop({K::Socks5}, "127.0.0.1", port()), second, third}), std::nullopt);
  ASSERT_EQ(calls.size(), 3u);
  // Handshake i is given the address of hop i+1, and the last one the final target. Here hop 0 is
  // asked for the second hop, hop 1 for gate.example:1080 and hop 2 for example.org:443.
  EXPECT_EQ(calls[0].target, "[2001:db8::7]:8443");
  EXPECT_EQ(calls[0].handler, K::Socks5);
  EXPECT_EQ(calls[1].target, "gate.example:1080");
  EXPECT_EQ(calls[1].handler, K::Http);
  EXPECT_EQ(calls[2].target, "example.org:443");
  // The handler listed first wins, whatever the hop's order.
  EXPECT_EQ(calls[2].handler, K::Http);
  EXPECT_EQ(calls[2].hop_index, 2u);
  ASSERT_EQ(wrapper->requests.size(), 2u);
  // Hop 0 has no TLS, so the first request belongs to hop 1. The server name has no brackets,
  // unlike the target text above, and the ALPN list appears for the hop that lists Http2 but not
  // for the third.
  EXPECT_EQ(wrapper->requests[0].server_name, "2001:db8::7");
  EXPECT_EQ(wrapper->requests[0].alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(wrapper->requests[1].server_name, "sni.example");
  EXPECT_EQ(wrapper->requests[1].alpn, std::nullopt);
}

TEST_F(ChainTest, HandshakeFailuresNameTheHopAndItsFullLabel) {
  add(K::Http, "proxy said 403");
  add(K::Socks5);
  // The label shows everything the hop lists, although only the Http handler ran. Quic has no
  // handler here, which is accepted because Http has one.
  EXPECT_EQ(connect({hop({K::Socks5}, "127.0.0.1", port()), hop({K::Http, K::Quic}, "next.example", 8080)}),
            "hop 1: Http+Quic handshake failed: proxy said 403");
  // The hop lists Socks5 first, but Http was added first and is chosen, so its failure is the one
  // reported. The label keeps the hop's own order.
  EXPECT_EQ(connect({hop({K::Socks5, K::Http}, "127.0.0.1", port())}),
            "hop 0: Socks5+Http handshake failed: proxy said 403");
}

TEST_F(ChainTest, UnixSocketTransportIgnoresTheLocalBind) {
  add(K::Unix);
  // The process id keeps test processes that run at the same time apart.
  const std::string path = (std::filesystem::temp_directory_path() / ("oxbrow-chain-" + std::to_string(::getpid()) + ".sock")).string();
  // A file left by an earlier run would make the bind below fail.
  std::filesystem::remove(path);
  net::local::stream_protocol::acceptor unix_listener(io, net::local::stream_protocol::endpoint(path));
  Hop unix_hop = hop({K::Unix}, path, 0);
  // At a TCP hop this text is refused as an invalid bind, so success here shows that it is not
  // read.
  unix_hop.local_bind = "not-an-address";
  EXPECT_EQ(connect({unix_hop}), std::nullopt);
  // The listener stays open, but without its file the path can no longer be found.
  std::filesystem::remove(path);
  EXPECT_EQ(connect({unix_hop}), "hop 0: connection to " + path + " failed: IO error: No such file or directory (os error 2)");
  // A leading null byte selects Linux's abstract namespace, which leaves no file to remove. It is
  // built with a count because a plain literal would end at the null.
  const std::string abstract = std::string(1, '\0') + "oxbrow-chain-" + std::to_string(::getpid());
  net::local::stream_protocol::acceptor abstract_listener(io, net::local::stream_protocol::endpoint(abstract));
  EXPECT_EQ(connect({hop({K::Unix}, abstract, 0)}), std::nullopt);
  // The explicit length keeps both nulls: 1 + 8 + 1 + 5 = 15 bytes. The leading one is allowed,
  // the second is refused.
  EXPECT_EQ(connect({hop({K::Unix}, std::string("\0abstract\0inner", 15), 0)}),
            "hop 0: connection to " + std::string("\0abstract\0inner", 15) +
                " failed: IO error: paths must not contain interior null bytes");
}

TEST_F(ChainTest, DroppingThePendingChainClosesTheConnectionToHopZero) {
  using namespace net::experimental::awaitable_operators;
  executor.handlers = {std::make_shared<StallingHandler>()};
  const std::vector<Hop> hops{hop({K::Socks5}, "127.0.0.1", port())};
  const TargetAddr target = TargetAddr::from_endpoint("example.org", 443);
  bool timer_won = false;
  error_code peer_read;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    net::steady_timer timer(io, 200ms);
    // The || operator cancels the side that loses. The chain is stuck in its handshake, so the
    // timer should win, giving index 1, and the cancellation has to travel down to the stalled
    // read.
    auto winner = co_await (connect_chain(executor, hops, target) || timer.async_wait(net::use_awaitable));
    timer_won = winner.index() == 1;
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket peer = co_await listener.async_accept(net::use_awaitable);
    char byte;
    // Nothing is ever sent, so this read ends only when the chain's socket closes. If it stayed
    // open, `peer_read` would still hold no error when the time is up.
    auto [ec, n] = co_await peer.async_read_some(net::buffer(&byte, 1), tuple);
    peer_read = ec;
  }, net::detached);
  io.run_for(5s);
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(peer_read, net::error::eof);
}

// End to end: a loopback echo server behind fake handlers, then behind real SOCKS5 proxies.
class ChainEndToEnd : public ::testing::Test {
 protected:
  // Only queues the server; it starts to accept when round_trip() runs the context.
  ChainEndToEnd() { net::co_spawn(io, serve_echo(), net::detached); }

  net::awaitable<void> serve_echo() {
    for (;;) {
      auto [ec, peer] = co_await echo.async_accept(tuple);
      if (ec) co_return;
      // Each peer gets its own coroutine, so accepting goes on while others are served. The socket
      // lives in the closure, which co_spawn keeps until the coroutine ends.
      net::co_spawn(io, [p = std::move(peer)]() mutable -> net::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
          auto [rec, n] = co_await p.async_read_some(net::buffer(buf), tuple);
          if (rec) co_return;
          // A write error is not looked at here; the next read on the broken connection ends the
          // loop.
          co_await net::async_write(p, net::buffer(buf.data(), n), tuple);
        }
      }, net::detached);
    }
  }

  // Connects through the chain and checks the echo; returns the chain's error, if any.
  std::optional<std::string> round_trip(std::vector<Hop> hops, TargetAddr target) {
    std::optional<std::string> error;
    std::string echoed;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto r = co_await connect_chain(executor, hops, target);
      if (!r) {
        error = r.error().to_string();
        co_return;
      }
      const std::string message = "through the chain";
      co_await net::async_write(*r, net::buffer(message), net::use_awaitable);
      // async_read fills exactly the buffer's size, so the string needs its full length first.
      echoed.resize(message.size());
      co_await net::async_read(*r, net::buffer(echoed), net::use_awaitable);
    }, [&](std::exception_ptr e) {
      // The reads and writes above throw on failure, and such an exception arrives here rather
      // than in `error`.
      EXPECT_FALSE(e);
      io.stop();  // the echo server would keep the context running
    });
    io.run_for(10s);
    // Clears the stop so that the next round trip can run. The echo server's pending accept
    // survives in between.
    io.restart();
    if (!error) {
      EXPECT_EQ(echoed, "through the chain");
    }
    return error;
  }

  TargetAddr echo_target() const { return TargetAddr::from_endpoint("127.0.0.1", echo.local_endpoint().port()); }

  net::io_context io;
  tcp::acceptor echo{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::vector<Call> calls;
  HopTable executor;
};

// Hop 0 is the echo server itself. The fake handler sends no request, so the target is only
// recorded.
TEST_F(ChainEndToEnd, FakeRawHopReachesTheEcho) {
  executor.handlers = {std::make_shared<FakeHandler>(K::Raw, &calls)};
  EXPECT_EQ(round_trip({hop({K::Raw}, "127.0.0.1", echo.local_endpoint().port())}, echo_target()), std::nullopt);
}

TEST_F(ChainEndToEnd, RealSocks5ProxiesReachTheEcho) {
  const auto first = test_support::microsocks();
  ASSERT_TRUE(first) << first.error;
  const auto second = test_support::microsocks();
  ASSERT_TRUE(second) << second.error;
  executor.handlers = {std::make_shared<Socks5Handler>()};
  EXPECT_EQ(round_trip({hop({K::Socks5}, "127.0.0.1", first.port)}, echo_target()), std::nullopt);
  // The first proxy is asked to connect to the second, and the handshake with the second travels
  // through that connection before it is asked for the echo server.
  EXPECT_EQ(round_trip({hop({K::Socks5}, "127.0.0.1", first.port), hop({K::Socks5}, "127.0.0.1", second.port)},
                       echo_target()),
            std::nullopt);

  // An unreachable second proxy is the first hop's handshake failure.
  const test_support::ClosedPort closed;
  const auto error = round_trip(
      {hop({K::Socks5}, "127.0.0.1", first.port), hop({K::Socks5}, "127.0.0.1", closed.port())}, echo_target());
  ASSERT_TRUE(error);
  // Only the start is compared, which leaves the proxy's reply code open.
  EXPECT_TRUE(error->starts_with("hop 0: Socks5 handshake failed: socks5 connect failed with reply ")) << *error;
}

}  // namespace
}  // namespace oxbrow::core
