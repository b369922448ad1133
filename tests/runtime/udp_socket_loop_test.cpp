/*
 * Drives udp_socket_loop on a single thread, with real loopback sockets and a manual clock.
 * LoopFixture spawns the loop either as an echo or with a fixed target, and the tests play both
 * the clients and the target. Nothing runs by itself: each send() or clock advance must be
 * followed by settle(), which send() does itself, before take() looks for the outcome.
 */
#include "runtime/udp_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"

namespace oxbrow::runtime {
namespace {

namespace net = boost::asio;
using Socket = net::ip::udp::socket;
using Endpoint = net::ip::udp::endpoint;
using namespace std::chrono_literals;

// The loop holds references to members, so the destructor cancels it and lets it finish while they
// still exist; io is declared first and therefore outlives the sockets built on it.
struct LoopFixture {
  net::io_context io;
  core::ManualClock clock;
  core::async::CancellationToken shutdown;
  Socket target{io, {net::ip::make_address("127.0.0.1"), 0}};
  Endpoint listening;

  explicit LoopFixture(bool echo) {
    Socket socket(io, {net::ip::make_address("127.0.0.1"), 0});
    listening = socket.local_endpoint();
    std::optional<core::TargetAddr> to;
    // An empty `to` selects the echo.
    if (!echo) to = core::TargetAddr{core::TargetHost(target.local_endpoint().address()), target.local_endpoint().port()};
    net::co_spawn(io, udp_socket_loop(std::move(socket), to, 65535, shutdown, clock, core::system_resolver()),
                  net::detached);
    settle();
  }
  ~LoopFixture() {
    shutdown.cancel();
    settle();
  }
  void settle() {
    // A context that ran out of work stays stopped until restart(). The loop then runs handlers
    // until 20 ms pass without one.
    io.restart();
    while (io.run_one_for(20ms) != 0) {
    }
  }
  Socket client() { return Socket(io, {net::ip::make_address("127.0.0.1"), 0}); }
  void send(Socket& from, const std::string& text, const Endpoint& to) {
    from.send_to(net::buffer(text), to);
    settle();
  }
  // What is waiting on `on`, and from where; empty when nothing is.
  std::pair<std::string, Endpoint> take(Socket& on) {
    std::array<char, 2048> buffer{};
    Endpoint from;
    boost::system::error_code ec;
    // Non-blocking, so an empty queue gives an error and the empty pair instead of hanging the
    // test.
    on.non_blocking(true);
    const std::size_t n = on.receive_from(net::buffer(buffer), from, 0, ec);
    if (ec) return {};
    return {std::string(buffer.data(), n), from};
  }
};

TEST(UdpSocketLoop, EchoSendsEachDatagramBackToItsSender) {
  LoopFixture f(true);
  auto client = f.client();
  f.send(client, "abc", f.listening);
  auto [text, from] = f.take(client);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(from, f.listening);
}

TEST(UdpSocketLoop, FixedTargetNeverHandsOneClientsLateReplyToAnother) {
  for (const bool timed_out : {true, false}) {
    SCOPED_TRACE(timed_out ? "reply after the window" : "second reply within the window");
    LoopFixture f(false);
    auto first = f.client();
    auto second = f.client();
    f.send(first, "from first", f.listening);
    auto [request, forwarder] = f.take(f.target);
    ASSERT_EQ(request, "from first");
    if (timed_out) {
      // Moves past the reply window without real waiting; settle() then lets the loop act on it.
      f.clock.advance(5s);
      f.settle();
    } else {
      f.send(f.target, "reply to first", forwarder);
      EXPECT_EQ(f.take(first).first, "reply to first");
    }
    // Late, or a duplicate: nobody asked for it any more.
    f.send(f.target, "stale reply to first", forwarder);
    f.send(second, "from second", f.listening);
    auto [second_request, second_forwarder] = f.take(f.target);
    ASSERT_EQ(second_request, "from second");
    f.send(f.target, "reply to second", second_forwarder);
    EXPECT_EQ(f.take(second).first, "reply to second");
    // Each client's queue must now be empty: a stale reply passed on to either would surface here.
    EXPECT_EQ(f.take(second).first, "");
    EXPECT_EQ(f.take(first).first, "");
  }
}

}  // namespace
}  // namespace oxbrow::runtime
