// A fixed-target forwarder made of the core relay alone, to measure the relay without the
// handshakes and routing around it: every accepted connection is connected to the target and
// handed to relay_streams.
//   relay_forward --target PORT --mode splice|copy [--threads N]
// "splice" boxes the plain sockets, so the relay takes its splice(2) path; "copy" hides the
// sockets behind an adapter, so the bytes go through the type-erased read/write path and its
// 64 KiB buffers. Prints "port P" once listening on 127.0.0.1.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "core/relay.hpp"
#include "core/stream.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A TCP socket the relay cannot see through.
struct OpaqueTcp {
  tcp::socket socket;

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() noexcept { return socket.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket.async_write_some(buffers, std::forward<Token>(token));
  }
  void async_shutdown(oxbrow::core::ShutdownHandler handler) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    net::post(socket.get_executor(), net::append(std::move(handler), ec));
  }
  void close() noexcept {
    error_code ignored;
    socket.close(ignored);
  }
};

oxbrow::core::BoxedStream box(tcp::socket socket, bool opaque) {
  if (opaque) return oxbrow::core::BoxedStream::box(OpaqueTcp{std::move(socket)});
  return oxbrow::core::BoxedStream::box(std::move(socket));
}

net::awaitable<void> forward(tcp::socket client, tcp::endpoint target, bool opaque) {
  tcp::socket server(client.get_executor());
  auto [ec] = co_await server.async_connect(target, kTuple);
  if (ec) co_return;
  client.set_option(tcp::no_delay(true), ec);
  server.set_option(tcp::no_delay(true), ec);
  co_await oxbrow::core::relay_streams(box(std::move(client), opaque), box(std::move(server), opaque));
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, net::io_context& ctx, tcp::endpoint target, bool opaque) {
  for (;;) {
    // Each connection on a strand of its own: the relay's two copies share its streams.
    auto strand = net::make_strand(ctx);
    auto [ec, client] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) continue;
    net::co_spawn(strand, forward(std::move(client), target, opaque), net::detached);
  }
}

std::string arg(int argc, char** argv, std::string_view key, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == key) return argv[i + 1];
  if (fallback == nullptr) {
    std::fprintf(stderr, "relay_forward: missing %s\n", std::string(key).c_str());
    std::exit(2);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  const auto port = static_cast<unsigned short>(std::stoi(arg(argc, argv, "--target", nullptr)));
  const std::string mode = arg(argc, argv, "--mode", "splice");
  if (mode != "splice" && mode != "copy") {
    std::fprintf(stderr, "relay_forward: --mode is splice or copy\n");
    return 2;
  }
  const int threads = std::max(1, std::stoi(arg(argc, argv, "--threads", "4")));
  net::io_context ctx(threads);
  tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
  const tcp::endpoint target(net::ip::address_v4::loopback(), port);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  net::co_spawn(ctx, accept_loop(acceptor, ctx, target, mode == "copy"), net::detached);
  net::signal_set signals(ctx, SIGTERM, SIGINT);
  signals.async_wait([&](const error_code&, int) { ctx.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}
