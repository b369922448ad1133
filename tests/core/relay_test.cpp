#include "core/relay.hpp"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/duplex_stream.hpp"
#include "core/forwarding_stream.hpp"
#include "core/log.hpp"
#include "core/splice_pipe.hpp"

namespace oxbrow::core {
namespace {

using net::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = net::as_tuple(net::use_awaitable);

// Forwards to a stream but hides its socket, so the relay takes the buffered path.
class HiddenSocket final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }
};

// Forwards to a stream, asks the relay for a buffer of `bulk` bytes and records the size of
// every buffer a read is offered.
class BulkAsking final : public ForwardingStream {
 public:
  BulkAsking(BoxedStream inner, std::size_t bulk, std::vector<std::size_t>& offered)
      : ForwardingStream(std::move(inner)), bulk_(bulk), offered_(offered) {}
  std::size_t bulk_buffer_size() const noexcept override { return bulk_; }
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override {
    offered_.push_back(buffers.total_size());
    ForwardingStream::async_read_some(buffers, std::move(handler));
  }

 private:
  std::size_t bulk_;
  std::vector<std::size_t>& offered_;
};

// A write half that accepts nothing.
class ZeroWriter final : public StreamImpl {
 public:
  explicit ZeroWriter(net::any_io_executor ex) : ex_(ex) {}
  net::any_io_executor get_executor() noexcept override { return ex_; }
  void async_read_some(const MutableBufferList&, IoHandler h) override { h.swap(pending_read_); }
  void async_write_some(const ConstBufferList&, IoHandler h) override {
    net::post(ex_, net::append(std::move(h), error_code{}, std::size_t{0}));
  }
  void async_shutdown(ShutdownHandler h) override { net::post(ex_, net::append(std::move(h), error_code{})); }
  bool is_write_vectored() const noexcept override { return false; }
  void close() noexcept override {
    if (pending_read_) net::post(ex_, net::append(std::move(pending_read_), net::error::operation_aborted, std::size_t{0}));
  }

 private:
  net::any_io_executor ex_;
  IoHandler pending_read_;
};

std::pair<tcp::socket, tcp::socket> tcp_pair(net::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  return {std::move(a), acceptor.accept()};
}

net::awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Runs what is ready now, a bounded number of handlers: a stream that never pauses keeps the
// context busy for ever.
void run_ready(net::io_context& io) {
  for (int i = 0; i < 200 && io.poll_one() != 0; ++i) {
  }
}

// Runs the context until `done` holds; false when it still does not after ten seconds.
bool run_until(net::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.run_one_for(10ms);
  }
  return true;
}

// Runs the context until the relay waits out a drain window: its only wait on the clock is a
// whole second long. The shorter looks at a destination's queue before it are let pass.
bool run_until_drain_window(net::io_context& io, ManualClock& clock) {
  return run_until(io, [&] {
    const std::optional<Clock::duration> wake = clock.next_wake();
    if (clock.sleepers() != 1 || !wake) return false;
    if (*wake < 1s) clock.advance(*wake);
    return clock.sleepers() == 1 && clock.next_wake() == Clock::duration(1s);
  });
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

// A relay between two loopback connections: the test drives `client` and `server`, the far
// ends; the relay sits in between, spliced or through its buffers.
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  RelayTest() {
    auto [c, rc] = tcp_pair(io);
    auto [rs, s] = tcp_pair(io);
    client = std::move(c);
    server = std::move(s);
    relay_client = BoxedStream::box(std::move(rc));
    relay_server = BoxedStream::box(std::move(rs));
    if (!GetParam()) {
      relay_client = BoxedStream(std::make_unique<HiddenSocket>(std::move(relay_client)));
      relay_server = BoxedStream(std::make_unique<HiddenSocket>(std::move(relay_server)));
    }
  }

  template <class ClientScript, class ServerScript>
  void start(ClientScript client_script, ServerScript server_script) {
    net::co_spawn(io, relay_streams(std::move(relay_client), std::move(relay_server), clock),
                  [&](std::exception_ptr e, RelayResult r) {
                    EXPECT_FALSE(e);
                    result = r;
                  });
    // A script's captures live in its closure: co_spawn keeps the closure for the coroutine's
    // life, where a coroutine made here would outlive it.
    net::co_spawn(io, std::move(client_script), net::detached);
    net::co_spawn(io, std::move(server_script), net::detached);
  }

  // Runs every side to its end.
  RelayResult finish() {
    io.run_for(10s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(RelayResult{});
  }

  template <class ClientScript, class ServerScript>
  RelayResult run(ClientScript client_script, ServerScript server_script) {
    start(client_script, server_script);
    return finish();
  }

  // The relay has one side done and waits out its drain window: it must not end a moment
  // before the window's second is over, and must end once it is.
  void expect_cut_after_one_second() {
    ASSERT_TRUE(run_until_drain_window(io, clock));
    clock.advance(999ms);
    run_ready(io);
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
  }

  net::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  BoxedStream relay_client;
  BoxedStream relay_server;
  ManualClock clock;
  std::optional<RelayResult> result;
};

TEST_P(RelayTest, ClientHalfCloseThenServerAnswerGivesClientClosed) {
  std::string client_got, server_got;
  const RelayResult r = run(
      [&]() -> net::awaitable<void> {
        co_await net::async_write(client, net::buffer(std::string("GET / HTTP/1.0\r\n\r\n")), net::use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
        client_got = co_await read_to_end(client);
      },
      [&]() -> net::awaitable<void> {
        server_got = co_await read_to_end(server);
        co_await net::async_write(server, net::buffer(std::string("HTTP/1.0 200 OK\r\n\r\nbody")), net::use_awaitable);
        server.close();
      });
  EXPECT_EQ(r.outcome, RelayOutcome::ClientClosed);
  EXPECT_EQ(server_got, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client_got, "HTTP/1.0 200 OK\r\n\r\nbody");
  EXPECT_EQ(r.upstream_bytes, server_got.size());
  EXPECT_EQ(r.downstream_bytes, client_got.size());
  EXPECT_EQ(clock.sleepers(), 0u);  // the drain window was never needed to the end
}

TEST_P(RelayTest, ServerClosesFirstAndSilentClientIsAbortedAfterOneSecond) {
  std::string client_got;
  // The client never sends nor closes: its socket stays open until the test ends.
  start([&]() -> net::awaitable<void> { client_got = co_await read_to_end(client); },
        [&]() -> net::awaitable<void> {
          co_await net::async_write(server, net::buffer(std::string("bye")), net::use_awaitable);
          server.close();
        });
  expect_cut_after_one_second();
  const RelayResult r = finish();
  EXPECT_EQ(r.outcome, RelayOutcome::ServerClosed);
  EXPECT_EQ(r.downstream_bytes, 3u);
  EXPECT_EQ(r.upstream_bytes, 0u);
  EXPECT_EQ(client_got, "bye");
}

// The client half-closes and the server streams its answer for far longer than a second: while
// bytes move the remaining direction is never cut, and every byte arrives and is counted.
TEST_P(RelayTest, StreamingServerRunsToItsEndAfterTheClientFinished) {
  std::size_t client_received = 0;
  start(
      [&]() -> net::awaitable<void> {
        client.shutdown(tcp::socket::shutdown_send);
        char buf[8192];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(net::buffer(buf), tuple);
          client_received += n;
          if (ec) break;
        }
      },
      []() -> net::awaitable<void> { co_return; });
  ASSERT_TRUE(run_until_drain_window(io, clock));
  // Each chunk crosses the relay before the clock moves on: 16 s of the clock, never 1 s idle.
  const std::string chunk(64 * 1024, 'x');
  constexpr std::size_t kChunks = 40;
  for (std::size_t i = 1; i <= kChunks; ++i) {
    net::async_write(server, net::buffer(chunk), [](error_code, std::size_t) {});
    ASSERT_TRUE(run_until(io, [&] { return client_received == i * chunk.size(); }));
    clock.advance(400ms);
    run_ready(io);
    ASSERT_FALSE(result.has_value()) << "cut after chunk " << i;
  }
  server.close();
  const RelayResult r = finish();
  EXPECT_EQ(r.outcome, RelayOutcome::ClientClosed);
  EXPECT_EQ(r.upstream_bytes, 0u);
  EXPECT_EQ(r.downstream_bytes, kChunks * chunk.size());
  EXPECT_EQ(client_received, kChunks * chunk.size());
}

// Bytes just before the window's second is over extend it; a second of silence after them cuts
// the direction, and the outcome still names the side that finished first.
TEST_P(RelayTest, ProgressJustBeforeTheWindowEndsExtendsIt) {
  std::string client_got;
  start(
      [&]() -> net::awaitable<void> {
        client.shutdown(tcp::socket::shutdown_send);
        char buf[8192];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(net::buffer(buf), tuple);
          client_got.append(buf, n);
          if (ec) break;
        }
      },
      []() -> net::awaitable<void> { co_return; });
  ASSERT_TRUE(run_until_drain_window(io, clock));
  clock.advance(999ms);
  net::write(server, net::buffer(std::string("late")));
  ASSERT_TRUE(run_until(io, [&] { return client_got == "late"; }));
  clock.advance(1ms);
  run_ready(io);
  EXPECT_FALSE(result.has_value());
  // The server stays open and silent from here on.
  expect_cut_after_one_second();
  const RelayResult r = finish();
  EXPECT_EQ(r.outcome, RelayOutcome::ClientClosed);
  EXPECT_EQ(r.upstream_bytes, 0u);
  EXPECT_EQ(r.downstream_bytes, 4u);
  EXPECT_EQ(client_got, "late");
}

TEST_P(RelayTest, ServerResetGivesErrorNamingTheDirection) {
  log::ScopedCapture capture;
  // Once bytes have crossed the relay, the server resets.
  const RelayResult r = run(
      [&]() -> net::awaitable<void> {
        std::string ping(4, '\0');
        co_await net::async_read(client, net::buffer(ping), net::use_awaitable);
        server.set_option(net::socket_base::linger(true, 0));
        server.close();
        co_await read_to_end(client);
      },
      [&]() -> net::awaitable<void> {
        co_await net::async_write(server, net::buffer(std::string("ping")), net::use_awaitable);
      });
  EXPECT_EQ(r.outcome, RelayOutcome::Error);
  auto failed = capture.with_message("relay direction failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "oxbrow_core::relay");
  EXPECT_EQ(failed[0].level, log::Level::debug);
  EXPECT_EQ(failed[0].field("direction"), "Downstream");
  EXPECT_EQ(failed[0].field("error"), "Connection reset by peer (os error 104)");
  // The other direction was aborted and reaped as a failed task.
  auto aborted = capture.with_message("relay direction task failed");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_TRUE(aborted[0].field("error").has_value());
}

// How each far side's connection ends, by how the relay ended: a transfer that stopped (a reset
// on either side, a drain window that cut the remaining direction) reaches both far sides as a
// reset, so that neither takes a cut stream for a whole one; a clean end stays an end of stream.
struct FarEnd {
  std::string bytes;
  std::optional<error_code> end;
};

net::awaitable<void> read_far_end(tcp::socket& s, FarEnd& out) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tuple);
    out.bytes.append(buf, n);
    if (ec) {
      out.end = ec;
      co_return;
    }
  }
}

void reset_socket(tcp::socket& s) {
  s.set_option(net::socket_base::linger(true, 0));
  s.close();
}

// A relay on `ctx` between two loopback connections, spliced or through its buffers; the far
// client and far server it returns are what a test drives. `relayed` takes the result.
std::pair<tcp::socket, tcp::socket> relay_between_far_sides(net::io_context& ctx, bool spliced, const Clock& clock,
                                                            std::optional<RelayResult>& relayed) {
  auto [far_client, rc] = tcp_pair(ctx);
  auto [rs, far_server] = tcp_pair(ctx);
  BoxedStream near_client = BoxedStream::box(std::move(rc));
  BoxedStream near_server = BoxedStream::box(std::move(rs));
  if (!spliced) {
    near_client = BoxedStream(std::make_unique<HiddenSocket>(std::move(near_client)));
    near_server = BoxedStream(std::make_unique<HiddenSocket>(std::move(near_server)));
  }
  net::co_spawn(ctx, relay_streams(std::move(near_client), std::move(near_server), clock),
                [&relayed](std::exception_ptr, RelayResult r) { relayed = r; });
  return {std::move(far_client), std::move(far_server)};
}

TEST_P(RelayTest, EachFarSideSeesAResetWhenTheTransferStoppedAndAnEndOfStreamWhenItEnded) {
  enum class End { ServerResets, ClientResets, DrainCutsTheServer, Clean };
  // `server_write`: what a write of the far server's meets once the relay is over; a server that
  // has read the end of the client's half-close learns of a reset only so. The server the drain
  // window leaves had all the client sent and is closed normally, so its write is still taken. A
  // clean end's server has shut its own write half.
  struct Case {
    const char* name;
    End how;
    RelayOutcome outcome;
    error_code client_end;
    error_code server_end;
    std::optional<error_code> server_write;
  };
  const error_code reset = net::error::connection_reset, eof = net::error::eof, gone = net::error::broken_pipe;
  const Case cases[] = {
      {"origin resets mid-transfer", End::ServerResets, RelayOutcome::Error, reset, {}, std::nullopt},
      {"client resets mid-transfer", End::ClientResets, RelayOutcome::Error, {}, reset, gone},
      {"drain window cuts a silent server", End::DrainCutsTheServer, RelayOutcome::ClientClosed, reset, eof, error_code{}},
      {"clean end", End::Clean, RelayOutcome::ServerClosed, eof, eof, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ctx;
    ManualClock manual;
    std::optional<RelayResult> relayed;
    auto [far_client, far_server] = relay_between_far_sides(ctx, GetParam(), manual, relayed);
    FarEnd client_saw, server_saw;
    const std::string chunk(256 * 1024, 'd');
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
          if (c.how == End::DrainCutsTheServer) far_client.shutdown(tcp::socket::shutdown_send);
          if (c.how == End::ClientResets) {
            std::string first(chunk.size(), '\0');
            co_await net::async_read(far_client, net::buffer(first), net::use_awaitable);
            reset_socket(far_client);
            co_return;
          }
          co_await read_far_end(far_client, client_saw);
        },
        net::detached);
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
          co_await net::async_write(far_server, net::buffer(chunk), net::use_awaitable);
          if (c.how == End::ServerResets) {
            reset_socket(far_server);
            co_return;
          }
          if (c.how == End::Clean) far_server.shutdown(tcp::socket::shutdown_send);
          co_await read_far_end(far_server, server_saw);
        },
        net::detached);
    if (c.how == End::DrainCutsTheServer) {
      // Once the chunk is across, the remaining direction is silent: each window that ends
      // without progress cuts it.
      ASSERT_TRUE(run_until(ctx, [&] {
        if (client_saw.bytes.size() == chunk.size() && manual.sleepers() == 1) manual.advance(1s);
        return relayed.has_value();
      }));
    }
    if (c.how == End::Clean) {
      ASSERT_TRUE(run_until(ctx, [&] { return client_saw.end.has_value(); }));
      far_client.close();
    }
    ASSERT_TRUE(run_until(ctx, [&] {
      return relayed && (!c.client_end || client_saw.end) && (!c.server_end || server_saw.end);
    })) << "relay over: " << relayed.has_value() << ", client got " << client_saw.bytes.size() << " bytes";
    EXPECT_EQ(relayed->outcome, c.outcome);
    if (c.client_end) {
      EXPECT_EQ(*client_saw.end, c.client_end) << client_saw.end->message();
      if (c.how == End::Clean || c.how == End::DrainCutsTheServer) {
        EXPECT_EQ(client_saw.bytes, chunk);
      }
      EXPECT_TRUE(chunk.starts_with(client_saw.bytes));
    }
    if (c.server_end) {
      EXPECT_EQ(*server_saw.end, c.server_end) << server_saw.end->message();
    }
    if (c.server_write) {
      error_code written;
      net::write(far_server, net::buffer(std::string("late")), written);
      EXPECT_EQ(written, *c.server_write) << written.message();
    }
  }
}

// A side that reads more slowly than the relay writes still has the tail of its data queued in
// the kernel when the relay has handed over the last byte. It gets every byte and a clean end,
// however long it pauses, and also when the other direction then fails or is cut; only that
// other direction's destination is reset.
TEST_P(RelayTest, ASlowReaderGetsItsWholeTailAndACleanEnd) {
  enum class Then { WindowCutsTheOther, OtherFails };
  struct Case {
    const char* name;
    bool download;  // the far server sends; otherwise the far client uploads and half-closes
    Then then;
    RelayOutcome outcome;
  };
  const Case cases[] = {
      {"download, then the silent client's direction is cut", true, Then::WindowCutsTheOther, RelayOutcome::ServerClosed},
      {"upload, then the silent server's direction is cut", false, Then::WindowCutsTheOther, RelayOutcome::ClientClosed},
      {"download, then the client writes to a server that reset", true, Then::OtherFails, RelayOutcome::Error},
  };
  const std::string payload = [] {
    std::string p(8 << 20, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 7 + i / 4096);
    return p;
  }();
  // A splice into a reset socket raises SIGPIPE, which the module's Python host ignores.
  std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ctx;
    ManualClock manual;
    std::optional<RelayResult> relayed;
    auto [far_client, far_server] = relay_between_far_sides(ctx, GetParam(), manual, relayed);
    tcp::socket& sender = c.download ? far_server : far_client;
    tcp::socket& receiver = c.download ? far_client : far_server;
    tcp::socket& other_end = c.download ? far_server : far_client;
    // A small receive buffer keeps most of the tail in the relay's send queue, not the receiver's.
    receiver.set_option(net::socket_base::receive_buffer_size(16 * 1024));
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
          co_await net::async_write(sender, net::buffer(payload), net::use_awaitable);
          sender.shutdown(tcp::socket::shutdown_send);
        },
        net::detached);
    // The receiver reads all but a tail that the kernel's buffers hold, then pauses: the relay
    // hands the tail's last byte over and waits on the clock, for five seconds of it.
    constexpr std::size_t kTail = 128 * 1024;
    FarEnd received;
    std::vector<char> buf(64 * 1024);
    ASSERT_TRUE(run_until(ctx, [&] {
      if (received.bytes.size() + kTail >= payload.size()) return manual.sleepers() == 1;
      error_code ec;
      const std::size_t room = std::min(buf.size(), payload.size() - kTail - received.bytes.size());
      if (receiver.available(ec) > 0) received.bytes.append(buf.data(), receiver.read_some(net::buffer(buf.data(), room), ec));
      return false;
    })) << "received " << received.bytes.size();
    if (c.then == Then::OtherFails) {
      reset_socket(far_server);
      error_code ignored;
      net::write(far_client, net::buffer(std::string("more")), ignored);
    }
    for (auto paused = Clock::duration::zero(); paused < 5s && !relayed;) {
      ASSERT_TRUE(run_until(ctx, [&] { return relayed.has_value() || manual.sleepers() == 1; }));
      if (relayed) break;
      const Clock::duration step = std::min<Clock::duration>(*manual.next_wake(), 5s - paused);
      manual.advance(step);
      paused += step;
      run_ready(ctx);
    }
    // Where the other direction failed, the receiver's kernel may have taken the tail meanwhile.
    if (c.then == Then::WindowCutsTheOther) {
      EXPECT_FALSE(relayed.has_value()) << "the relay ended before the tail was taken";
    }
    // A context whose relay is over has run out of work and stopped.
    ctx.restart();
    net::co_spawn(ctx, read_far_end(receiver, received), net::detached);
    FarEnd other_saw;
    if (c.then == Then::WindowCutsTheOther) net::co_spawn(ctx, read_far_end(other_end, other_saw), net::detached);
    ASSERT_TRUE(run_until(ctx, [&] {
      if (relayed && received.end) return true;
      if (manual.sleepers() == 1 && received.end) manual.advance(*manual.next_wake());
      return false;
    })) << "received " << received.bytes.size() << ", relay over: " << relayed.has_value();
    EXPECT_EQ(*received.end, net::error::eof) << received.end->message();
    EXPECT_EQ(received.bytes.size(), payload.size());
    EXPECT_TRUE(received.bytes == payload);
    EXPECT_EQ(relayed->outcome, c.outcome);
    if (c.then == Then::WindowCutsTheOther) {
      ASSERT_TRUE(run_until(ctx, [&] { return other_saw.end.has_value(); }));
      EXPECT_EQ(*other_saw.end, net::error::connection_reset) << other_saw.end->message();
    }
  }
}

TEST_P(RelayTest, LargeTransfersAreCountedInFullBothWays) {
  const std::string up(1 << 20, 'u'), down(3 * (1 << 19) + 7, 'd');
  std::string client_got, server_got;
  const RelayResult r = run(
      [&]() -> net::awaitable<void> {
        co_await net::async_write(client, net::buffer(up), net::use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
        client_got = co_await read_to_end(client);
      },
      [&]() -> net::awaitable<void> {
        co_await net::async_write(server, net::buffer(down), net::use_awaitable);
        server.shutdown(tcp::socket::shutdown_send);
        server_got = co_await read_to_end(server);
      });
  EXPECT_NE(r.outcome, RelayOutcome::Error);
  EXPECT_EQ(server_got.size(), up.size());
  EXPECT_EQ(client_got, down);
  EXPECT_EQ(r.upstream_bytes, up.size());
  EXPECT_EQ(r.downstream_bytes, down.size());
}

// An idle spliced tunnel holds its two sockets and nothing more: a direction borrows a pipe from
// its thread's pool only while it moves bytes, one kept pipe serves both directions in turn, and
// the relay leaves nothing open behind it but what the pool keeps.
TEST(Relay, SplicedDirectionBorrowsAPipeOnlyWhileBytesMove) {
  net::io_context io;
  auto [client, relay_client] = tcp_pair(io);
  auto [relay_server, server] = tcp_pair(io);
  const PipePool& pool = PipePool::this_thread();
  const std::size_t sockets_only = open_descriptors() - 2 * pool.idle();
  auto held_by_relay = [&] { return open_descriptors() - 2 * pool.idle() - sockets_only; };
  std::optional<RelayResult> result;
  net::co_spawn(io, relay_streams(BoxedStream::box(std::move(relay_client)), BoxedStream::box(std::move(relay_server))),
                [&](std::exception_ptr, RelayResult r) { result = r; });
  run_ready(io);
  EXPECT_EQ(held_by_relay(), 0u);

  auto pass = [&](tcp::socket& from, tcp::socket& to) {
    net::write(from, net::buffer(std::string("x")));
    char got = 0;
    std::size_t n = 0;
    to.async_read_some(net::buffer(&got, 1), [&](error_code, std::size_t k) { n = k; });
    ASSERT_TRUE(run_until(io, [&] { return n == 1; }));
    EXPECT_EQ(got, 'x');
  };
  pass(client, server);
  EXPECT_EQ(held_by_relay(), 0u);
  pass(server, client);
  EXPECT_EQ(held_by_relay(), 0u);
  EXPECT_GE(pool.idle(), 1u);

  client.shutdown(tcp::socket::shutdown_send);
  error_code server_end;
  server.async_wait(tcp::socket::wait_read, [&](error_code ec) { server_end = ec ? ec : net::error::eof; });
  ASSERT_TRUE(run_until(io, [&] { return server_end == net::error::eof; }));
  server.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
  EXPECT_EQ(result->outcome, RelayOutcome::ClientClosed);
  EXPECT_EQ(open_descriptors(), sockets_only - 2 + 2 * pool.idle());  // the relay's own two sockets are closed
  EXPECT_LE(pool.idle(), PipePool::kKeep);
}

// A bulk stream moves through an enlarged pipe however its bytes fill pages. Here each segment
// lies in a page of its own, as a network card's frames do, so a default pipe's page slots fill
// with a quarter of its byte capacity.
TEST(Relay, BulkStreamOfPartPagesMovesThroughAnEnlargedPipe) {
  net::io_context io;
  auto [client, relay_client] = tcp_pair(io);
  auto [relay_server, server] = tcp_pair(io);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kSegment = 1000;
  constexpr std::size_t kPages = 1024;
  const int file = ::memfd_create("segments", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  for (std::size_t i = 0; i < kPages; ++i) {
    const std::string filled(page, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::write(file, filled.data(), page), static_cast<ssize_t>(page));
  }
  client.set_option(tcp::no_delay(true));
  client.non_blocking(true);
  // Queued before the relay starts, as much as the sockets take.
  std::string sent;
  for (std::size_t i = 0; i < kPages; ++i) {
    off_t offset = static_cast<off_t>(i * page);
    if (::sendfile(client.native_handle(), file, &offset, kSegment) != static_cast<ssize_t>(kSegment)) break;
    sent.append(kSegment, static_cast<char>('a' + i % 26));
  }
  ::close(file);
  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_GT(sent.size(), 8 * 16 * kSegment);
  // Small buffers on the way out, so that the relay comes to wait with bytes in its pipe.
  relay_server.set_option(tcp::socket::send_buffer_size(64 * 1024));
  server.set_option(tcp::socket::receive_buffer_size(64 * 1024));

  const PipePageBudget& budget = PipePageBudget::process();
  const std::size_t before = budget.used();
  std::optional<RelayResult> result;
  net::co_spawn(io, relay_streams(BoxedStream::box(std::move(relay_client)), BoxedStream::box(std::move(relay_server))),
                [&](std::exception_ptr, RelayResult r) { result = r; });
  // The server reads nothing yet: the relay comes to hold its pipe, full, waiting to write.
  ASSERT_TRUE(run_until(io, [&] { return budget.used() > before; }));

  std::optional<std::string> server_got;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    server_got = co_await read_to_end(server);
    server.shutdown(tcp::socket::shutdown_send);
  }, net::detached);
  ASSERT_TRUE(run_until(io, [&] { return result.has_value() && server_got.has_value(); }));
  EXPECT_EQ(*server_got, sent);
  EXPECT_EQ(result->upstream_bytes, sent.size());
  EXPECT_EQ(budget.used(), before);
}

// Pipes go from one relay to the next on a thread, across event loops: what each tunnel
// delivers is its own bytes, whole, never a byte left over from the one before.
TEST(Relay, PipesPassedBetweenTunnelsCarryOnlyTheirOwnBytes) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    net::io_context io;
    auto [client, relay_client] = tcp_pair(io);
    auto [relay_server, server] = tcp_pair(io);
    std::optional<RelayResult> result;
    net::co_spawn(io, relay_streams(BoxedStream::box(std::move(relay_client)), BoxedStream::box(std::move(relay_server))),
                  [&](std::exception_ptr, RelayResult r) { result = r; });
    // Sizes on both sides of the default pipe's capacity, so some rounds hand back pipes that
    // filled and grew, others pipes that carried a few bytes.
    const std::string up(round % 2 == 0 ? 7 : 300'000, static_cast<char>('a' + round));
    const std::string down(round % 3 == 0 ? 5 : 100'000, static_cast<char>('A' + round));
    std::string client_got;
    std::string server_got;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(client, net::buffer(up), net::use_awaitable);
      client.shutdown(tcp::socket::shutdown_send);
      client_got = co_await read_to_end(client);
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(server, net::buffer(down), net::use_awaitable);
      server.shutdown(tcp::socket::shutdown_send);
      server_got = co_await read_to_end(server);
    }, net::detached);
    ASSERT_TRUE(run_until(io, [&] { return result.has_value() && client_got.size() == down.size() &&
                                           server_got.size() == up.size(); }));
    EXPECT_EQ(server_got, up);
    EXPECT_EQ(client_got, down);
    EXPECT_LE(PipePool::this_thread().idle(), PipePool::kKeep);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Spliced" : "Buffered"; });

// A plain socket facing a stream that hides its own: no splice, and the socket's direction waits
// for data before it takes its buffer. Both a full exchange and an idle side cut by the abort.
TEST(Relay, PlainSocketAgainstHiddenOneCopiesAndAbortsLikeTheOtherPaths) {
  struct Case {
    const char* name;
    bool client_silent;
  };
  for (const Case c : {Case{"exchange", false}, Case{"silent client", true}}) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto [client, relay_client] = tcp_pair(io);
    auto [relay_server, server] = tcp_pair(io);
    BoxedStream hidden(std::make_unique<HiddenSocket>(BoxedStream::box(std::move(relay_server))));
    ManualClock clock;
    std::optional<RelayResult> result;
    net::co_spawn(io, relay_streams(BoxedStream::box(std::move(relay_client)), std::move(hidden), clock),
                  [&](std::exception_ptr e, RelayResult r) {
                    EXPECT_FALSE(e);
                    result = r;
                  });
    const std::string up(200 * 1024 + 3, 'u');
    std::string client_got, server_got;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      if (!c.client_silent) {
        co_await net::async_write(client, net::buffer(up), net::use_awaitable);
        client.shutdown(tcp::socket::shutdown_send);
      }
      client_got = co_await read_to_end(client);
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      if (!c.client_silent) server_got = co_await read_to_end(server);
      co_await net::async_write(server, net::buffer(std::string("bye")), net::use_awaitable);
      server.close();
    }, net::detached);
    if (c.client_silent) {
      // Cut when its drain window's second is over, not a moment before.
      ASSERT_TRUE(run_until_drain_window(io, clock));
      clock.advance(999ms);
      run_ready(io);
      EXPECT_FALSE(result);
      clock.advance(1ms);
    }
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, c.client_silent ? RelayOutcome::ServerClosed : RelayOutcome::ClientClosed);
    EXPECT_EQ(result->upstream_bytes, c.client_silent ? 0u : up.size());
    EXPECT_EQ(result->downstream_bytes, 3u);
    EXPECT_EQ(client_got, "bye");
    EXPECT_EQ(server_got.size(), c.client_silent ? 0u : up.size());
  }
}

TEST(Relay, WriteHalfThatAcceptsNothingEndsWithError) {
  log::ScopedCapture capture;
  net::io_context io;
  auto [client, client_peer] = make_duplex_pair(io.get_executor());
  BoxedStream server(std::make_unique<ZeroWriter>(io.get_executor()));
  std::optional<RelayResult> result;
  net::co_spawn(io, relay_streams(std::move(client), std::move(server)),
                [&](std::exception_ptr, RelayResult r) { result = r; });
  net::async_write(client_peer, net::buffer(std::string("data")), [](error_code, std::size_t) {});
  io.run_for(5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, RelayOutcome::Error);
  EXPECT_EQ(result->upstream_bytes, 0u);
  auto failed = capture.with_message("relay direction failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("direction"), "Upstream");
  EXPECT_EQ(failed[0].field("error"), "write zero byte into writer");
}

// A stream that asks for a bulk buffer gets it once a read brings more than half of the first
// one; a trickle, or a stream that asks for nothing, keeps the 64 KiB buffer.
TEST(Relay, BulkBufferReplacesTheFirstOnceReadsComeInBulk) {
  struct Case {
    const char* name;
    std::size_t bulk;
    std::size_t pipe;  // at most this much per read
    std::size_t first_offered;
    std::size_t last_offered;
  };
  const Case cases[] = {
      {"bulk stream asking for more", 256 * 1024, 1 << 20, 64 * 1024, 256 * 1024},
      {"bulk stream asking for nothing", 0, 1 << 20, 64 * 1024, 64 * 1024},
      {"trickle asking for more", 256 * 1024, 1000, 64 * 1024, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto [client, client_peer] = make_duplex_pair(io.get_executor(), c.pipe);
    auto [server, server_peer] = make_duplex_pair(io.get_executor(), 1 << 20);
    std::vector<std::size_t> offered;
    BoxedStream asking(std::make_unique<BulkAsking>(std::move(client), c.bulk, offered));
    std::optional<RelayResult> result;
    net::co_spawn(io, relay_streams(std::move(asking), std::move(server)),
                  [&](std::exception_ptr, RelayResult r) { result = r; });
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);
    std::string at_server;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(client_peer, net::buffer(sent), net::use_awaitable);
      co_await client_peer.async_shutdown(net::use_awaitable);
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      std::array<char, 8192> buf;
      for (;;) {
        auto [ec, n] = co_await server_peer.async_read_some(net::buffer(buf), tuple);
        at_server.append(buf.data(), n);
        if (ec) break;
      }
      server_peer = BoxedStream();
    }, net::detached);
    io.run_for(10s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->upstream_bytes, sent.size());
    EXPECT_TRUE(at_server == sent);
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), c.first_offered);
    EXPECT_EQ(offered.back(), c.last_offered);
  }
}

TEST(Relay, InMemoryStreamsRelayBothWays) {
  net::io_context io;
  auto [client, client_peer] = make_duplex_pair(io.get_executor(), 1000);
  auto [server, server_peer] = make_duplex_pair(io.get_executor(), 1000);
  std::optional<RelayResult> result;
  net::co_spawn(io, relay_streams(std::move(client), std::move(server)),
                [&](std::exception_ptr, RelayResult r) { result = r; });
  std::string at_server(5000, '\0');
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await net::async_write(client_peer, net::buffer(std::string(5000, 'c')), net::use_awaitable);
    co_await client_peer.async_shutdown(net::use_awaitable);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await net::async_read(server_peer, net::buffer(at_server), net::use_awaitable);
    co_await net::async_write(server_peer, net::buffer(std::string("ok")), net::use_awaitable);
    server_peer = BoxedStream();
  }, net::detached);
  io.run_for(5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, RelayOutcome::ClientClosed);
  EXPECT_EQ(result->upstream_bytes, 5000u);
  EXPECT_EQ(result->downstream_bytes, 2u);
  EXPECT_EQ(at_server, std::string(5000, 'c'));
}

}  // namespace
}  // namespace oxbrow::core
