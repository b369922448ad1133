// The HTTP/2 side of the server: sessions under TLS turn Nagle's algorithm off on the kernel
// socket beneath; a listener connection stopped by the service reports every tunnel still open as
// cancelled; a client of raw frames meets the limits on streams, unread answers and idle time,
// sees every tunnel end as it ended, and is told goodbye with GOAWAY.

#include "server/h2_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>

#include "core/async/semaphore.hpp"
#include "core/forwarding_stream.hpp"
#include "core/log.hpp"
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

// A listener connection under test over an in-memory pair, with origins that echo.
struct ListenerBase {
  Driver driver;
  core::ManualClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::deque<core::BoxedStream> origins;
  ConnectionContext context;
  net::cancellation_signal stop;
  std::optional<ExecutionReport> served;

  ListenerBase() {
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
  }

  // As the service's connection task does: a stop fires the connection's token, then cancels
  // the handler's task.
  void serve(core::BoxedStream server_end) {
    net::co_spawn(driver.io(), serve_h2_connection(std::move(server_end), context),
                  net::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e, ExecutionReport report) {
                    if (e) std::rethrow_exception(e);
                    served = std::move(report);
                  }));
  }
};

struct ListenerFixture : ListenerBase {
  std::shared_ptr<http::H2Session> client;

  ListenerFixture() {
    auto pair = core::make_duplex_pair(driver.executor(), 1 << 20);
    client = *http::H2Session::start(http::H2Session::Role::Client, std::move(pair.first));
    serve(std::move(pair.second));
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

// Raw frames, for what a library client never sends: more streams than the server allows,
// requests whose answers it never reads, nothing at all after its preface.
namespace frames {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kWindowUpdate = 0x8,
                  kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kProtocolError = 0x1, kRefusedStream = 0x7, kCancel = 0x8, kConnectError = 0xa;

std::string be(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::string frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  return be(static_cast<uint32_t>(payload.size()), 3) + static_cast<char>(type) + static_cast<char>(flags) +
         be(static_cast<uint32_t>(stream), 4) + std::string(payload);
}

// Literal fields with new names, neither indexed nor Huffman-coded.
std::string header_block(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (auto [name, value] : fields) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }
  return out;
}

std::string hello() { return std::string(kPreface) + frame(kSettings, 0, 0, ""); }
std::string connect(int32_t stream) {
  return frame(kHeaders, kEndHeaders, stream, header_block({{":method", "CONNECT"}, {":authority", "origin.test:80"}}));
}
std::string get(int32_t stream) {
  return frame(kHeaders, kEndHeaders | kEndStream, stream,
               header_block({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "x"}}));
}
std::string rst(int32_t stream, uint32_t code) { return frame(kRstStream, 0, stream, be(code, 4)); }
std::string go_away(int32_t last, uint32_t code) { return frame(kGoaway, 0, 0, be(last, 4) + be(code, 4)); }

struct Frame {
  std::string bytes;
  uint8_t type() const { return static_cast<uint8_t>(bytes[3]); }
  uint8_t flags() const { return static_cast<uint8_t>(bytes[4]); }
  int32_t stream() const {
    uint32_t id = 0;
    for (int i = 5; i < 9; ++i) id = (id << 8) | static_cast<uint8_t>(bytes[i]);
    return static_cast<int32_t>(id & 0x7fffffff);
  }
  std::string_view payload() const { return std::string_view(bytes).substr(9); }
  // A response head answering 200 (the static table's ":status: 200") that leaves the stream open.
  bool answers_200() const { return type() == kHeaders && !(flags() & kEndStream) && payload() == "\x88"; }
  uint32_t error_code() const {
    uint32_t code = 0;
    for (char c : payload().substr(0, 4)) code = (code << 8) | static_cast<uint8_t>(c);
    return code;
  }
};

}  // namespace frames

struct RawClientFixture : ListenerBase {
  core::BoxedStream client;
  std::optional<core::BoxedStream> server_end;
  std::string inbox;
  std::array<char, 16384> buffer;
  // A read of the client's that has not completed yet; the next frame waits on it.
  std::shared_ptr<std::optional<std::tuple<boost::system::error_code, std::size_t>>> reading;
  // The server closed the connection.
  bool closed = false;

  explicit RawClientFixture(std::size_t capacity = 1 << 20) {
    auto pair = core::make_duplex_pair(driver.executor(), capacity);
    client = std::move(pair.first);
    server_end = std::move(pair.second);
  }
  ~RawClientFixture() {
    client.close();
    driver.poll();
  }
  void start() { serve(std::move(*server_end)); }
  void send(const std::string& bytes) { ASSERT_TRUE(driver.run(write_text(client, bytes))); }

  // The next frame from the server; none at the connection's end, or when nothing comes for a
  // quiet spell (its read then stays pending, and the next call waits on it).
  std::optional<frames::Frame> next() {
    for (;;) {
      if (inbox.size() >= 9) {
        const std::size_t size = (static_cast<uint8_t>(inbox[0]) << 16) | (static_cast<uint8_t>(inbox[1]) << 8) |
                                 static_cast<uint8_t>(inbox[2]);
        if (inbox.size() >= 9 + size) {
          frames::Frame frame{inbox.substr(0, 9 + size)};
          inbox.erase(0, 9 + size);
          return frame;
        }
      }
      if (closed) return std::nullopt;
      if (!reading) reading = driver.start(client.async_read_some(net::buffer(buffer), kTuple));
      driver.run_until(reading);
      if (!*reading) return std::nullopt;
      auto [ec, n] = **reading;
      reading.reset();
      if (ec) {
        closed = true;
        return std::nullopt;
      }
      inbox.append(buffer.data(), n);
    }
  }
  // Frames up to the first that `last` holds for.
  std::vector<frames::Frame> until(const std::function<bool(const frames::Frame&)>& last) {
    std::vector<frames::Frame> seen;
    while (auto frame = next()) {
      seen.push_back(*frame);
      if (last(*frame)) return seen;
    }
    ADD_FAILURE() << "the server stopped sending before the awaited frame";
    return seen;
  }
  std::optional<frames::Frame> on_stream(int32_t stream) {
    for (auto& frame : until([&](const frames::Frame& f) { return f.stream() == stream; })) {
      if (frame.stream() == stream) return frame;
    }
    return std::nullopt;
  }
  // Nothing ends the connection a moment before `after` has passed; at `after` the server's last
  // frame is GOAWAY (NO_ERROR, `last`), followed by the end of its direction. The connection
  // ends once the client closes.
  void expect_goes_away_after(core::Clock::duration after, int32_t last) {
    driver.poll();
    clock.advance(after - 1ms);
    while (auto frame = next()) EXPECT_NE(frame->type(), frames::kGoaway);
    EXPECT_FALSE(closed);
    clock.advance(1ms);
    const auto seen = until([](const frames::Frame& frame) { return frame.type() == frames::kGoaway; });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(hex(seen.back().bytes), hex(frames::go_away(last, 0)));
    EXPECT_FALSE(next());
    EXPECT_TRUE(closed);
    client.close();
    driver.poll();
    EXPECT_TRUE(served);
  }
};

TEST(H2ListenerLimits, AdvertisesAStreamLimitAndRefusesTheStreamsOpenedBeyondIt) {
  RawClientFixture f;
  f.start();
  // Every CONNECT at once, before the server's SETTINGS could have been read.
  std::string burst = frames::hello();
  for (int32_t i = 0; i < 101; ++i) burst += frames::connect(1 + 2 * i);
  f.send(burst);
  auto first = f.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->bytes), "00 00 06 04 00 00 00 00 00 00 03 00 00 00 64");  // SETTINGS_MAX_CONCURRENT_STREAMS 100
  // The refusal may come before the answers: it goes out as the request arrives.
  std::optional<frames::Frame> refused;
  std::size_t answered = 0;
  f.until([&](const frames::Frame& frame) {
    EXPECT_NE(frame.type(), frames::kGoaway);
    if (frame.stream() == 201) refused = frame;
    if (frame.answers_200()) ++answered;
    return refused && answered == 100;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type(), frames::kRstStream);
  EXPECT_EQ(refused->error_code(), frames::kRefusedStream);
  EXPECT_EQ(answered, 100u);
}

TEST(H2ListenerLimits, EveryTunnelTakesASlotOfTheListenersConnectionLimit) {
  RawClientFixture f;
  f.context.connection_slots = std::make_shared<core::async::Semaphore>(3);
  // The connection's own slot, which its accept took.
  auto own = f.context.connection_slots->try_acquire();
  f.start();
  f.send(frames::hello() + frames::connect(1) + frames::connect(3) + frames::connect(5));
  EXPECT_TRUE(f.on_stream(1)->answers_200());
  EXPECT_TRUE(f.on_stream(3)->answers_200());
  auto refused = f.on_stream(5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type(), frames::kRstStream);
  EXPECT_EQ(refused->error_code(), frames::kRefusedStream);
  EXPECT_EQ(f.connector->calls.size(), 2u);

  // A tunnel that ends gives its slot back.
  f.send(frames::rst(1, frames::kCancel));
  f.driver.poll();
  EXPECT_EQ(f.context.connection_slots->available(), 1u);
  f.send(frames::connect(7));
  EXPECT_TRUE(f.on_stream(7)->answers_200());
  EXPECT_EQ(f.context.connection_slots->available(), 0u);
}

TEST(H2ListenerLimits, AClientThatTakesNoAnswersIsNotReadUntilItTakesThem) {
  constexpr int32_t kRequests = 20000;
  RawClientFixture f(16 * 1024);
  f.start();
  std::string flood = frames::hello();
  for (int32_t i = 0; i < kRequests; ++i) flood += frames::get(1 + 2 * i);
  auto written = f.driver.start(write_text(f.client, flood));
  f.driver.run_until(written);
  // Far less than the flood fits in the pipe, the server's read buffer and its bounded queue.
  EXPECT_FALSE(*written);

  // Taking the answers lets the server read on: every request is reset, none was dropped.
  int32_t resets = 0;
  while (resets < kRequests) {
    auto frame = f.next();
    ASSERT_TRUE(frame) << resets << " resets";
    ASSERT_NE(frame->type(), frames::kGoaway);
    if (frame->type() == frames::kRstStream) ++resets;
  }
  f.driver.run_until(written);
  EXPECT_TRUE(*written && **written);
}

TEST(H2ListenerLimits, AnAnswerThatKeepsFailingIsLoggedOncePerConnection) {
  core::log::ScopedCapture capture;
  RawClientFixture f;
  f.start();
  // Each stream is gone by the time it is answered.
  std::string burst = frames::hello();
  for (int32_t stream = 1; stream <= 9; stream += 2) burst += frames::connect(stream) + frames::rst(stream, frames::kCancel);
  f.send(burst);
  f.driver.poll();
  EXPECT_EQ(capture.sink().with_message("H2 send 200 response failed").size(), 1u);
}

// The 200 goes out before the connect; a connect that fails then resets the stream, where a
// clean end would read as an empty answer.
TEST(H2ListenerFailures, ATunnelWhoseConnectFailsIsResetWithConnectError) {
  struct Case {
    const char* what;
    std::function<void(RawClientFixture&)> arrange;
  };
  const std::vector<Case> cases{
      {"refused", [](RawClientFixture& f) { f.connector->on_dial = [] { return FakeConnector::DialResult(core::unexpected(core::ConnectError::refused())); }; }},
      {"unresolvable", [](RawClientFixture& f) { f.connector->on_dial = [] { return FakeConnector::DialResult(core::unexpected(core::ConnectError::dns("no such host"))); }; }},
      {"rejected by a rule", [](RawClientFixture& f) { f.context.router = std::make_shared<ScriptedRouter>([] { return rejected_outcome(); }); }},
  };
  for (const auto& c : cases) {
    RawClientFixture f;
    c.arrange(f);
    f.start();
    f.send(frames::hello() + frames::connect(1));
    // Of the stream's frames (besides its window's update), the answer and the reset, nothing
    // that ends it cleanly.
    std::vector<frames::Frame> on_stream;
    for (const auto& frame : f.until([](const frames::Frame& fr) { return fr.stream() == 1 && fr.type() == frames::kRstStream; })) {
      if (frame.stream() == 1 && frame.type() != frames::kWindowUpdate) on_stream.push_back(frame);
    }
    ASSERT_EQ(on_stream.size(), 2u) << c.what;
    EXPECT_TRUE(on_stream[0].answers_200()) << c.what;
    EXPECT_EQ(on_stream[1].error_code(), frames::kConnectError) << c.what;
  }
}

namespace frames {

// Sends `size` bytes of a pattern, ends its direction, and closes once the other has ended.
net::awaitable<void> serve_then_end(core::BoxedStream& stream, std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  auto [wec, n] = co_await net::async_write(stream, net::buffer(body), kTuple);
  if (!wec) co_await stream.async_shutdown(kTuple);
  co_await read_all(stream);
  stream.close();
}

// A client that opens every window at once, so that only the server's own batching orders its
// frames.
std::string open_windows() {
  constexpr uint32_t kMaxWindow = 0x7fffffff;
  return std::string(kPreface) + frame(kSettings, 0, 0, be(0x4, 2) + be(kMaxWindow, 4)) +
         frame(kWindowUpdate, 0, 0, be(kMaxWindow - 65535, 4));
}

}  // namespace frames

// Every dial reaches a new origin that sends `size` bytes and ends, over a pipe of `capacity`.
void dial_origins_that_end(RawClientFixture& f, std::size_t size, std::size_t capacity = 64 * 1024) {
  f.connector->on_dial = [&f, size, capacity] {
    auto pair = core::make_duplex_pair(f.driver.executor(), capacity);
    f.origins.push_back(std::move(pair.second));
    net::co_spawn(f.driver.io(), frames::serve_then_end(f.origins.back(), size), net::detached);
    return FakeConnector::DialResult(std::move(pair.first));
  };
}

// How each stream of a connection ended, as the client saw it.
struct StreamEnding {
  std::size_t bytes = 0;
  bool end_stream = false;
  std::optional<uint32_t> reset;
  bool done() const { return end_stream || reset; }
};

TEST(H2ListenerEnds, EveryTunnelThatEndsCleanlyBothWaysEndsWithEndStreamAfterAllItsBytes) {
  constexpr int kStreams = 100;
  constexpr std::size_t kBody = 400 * 1024;
  RawClientFixture f(8 << 20);
  dial_origins_that_end(f, kBody, 256 * 1024);
  f.start();
  // Each client sends its request and ends its direction at once.
  std::string burst = frames::open_windows();
  for (int32_t i = 0; i < kStreams; ++i) {
    burst += frames::connect(1 + 2 * i) + frames::frame(frames::kData, frames::kEndStream, 1 + 2 * i, "");
  }
  f.send(burst);
  std::map<int32_t, StreamEnding> endings;
  std::size_t done = 0;
  f.until([&](const frames::Frame& frame) {
    if (frame.stream() == 0) return false;
    StreamEnding& ending = endings[frame.stream()];
    if (ending.done()) {
      ADD_FAILURE() << "a frame of type " << int(frame.type()) << " after the end of stream " << frame.stream();
      return false;
    }
    if (frame.type() == frames::kData) {
      ending.bytes += frame.payload().size();
      ending.end_stream = frame.flags() & frames::kEndStream;
    } else if (frame.type() == frames::kRstStream) {
      ending.reset = frame.error_code();
    }
    if (ending.done()) ++done;
    return done == kStreams;
  });
  ASSERT_EQ(endings.size(), std::size_t{kStreams});
  int resets = 0;
  for (const auto& [id, ending] : endings) {
    EXPECT_EQ(ending.bytes, kBody) << "stream " << id;
    if (ending.reset) ++resets;
  }
  EXPECT_EQ(resets, 0) << "of " << kStreams << " streams ended with RST_STREAM";
}

// A client that never reads holds its tunnel's END_STREAM behind a closed window; once the relay
// gives up on it, the stream is reset as a tunnel whose transfer was cut, with CONNECT_ERROR,
// and nothing of it stays on the connection.
TEST(H2ListenerEnds, ATunnelWhoseClientNeverOpensItsWindowIsResetOnceTheRelayGivesUpOnIt) {
  constexpr std::size_t kWindow = 65535;
  RawClientFixture f;
  f.context.connection_slots = std::make_shared<core::async::Semaphore>(2);
  auto own = f.context.connection_slots->try_acquire();
  dial_origins_that_end(f, kWindow);
  f.start();
  f.send(frames::hello() + frames::connect(1) + frames::frame(frames::kData, frames::kEndStream, 1, ""));
  std::size_t bytes = 0;
  f.until([&](const frames::Frame& frame) {
    if (frame.stream() == 1 && frame.type() == frames::kData) bytes += frame.payload().size();
    return bytes == kWindow;
  });
  EXPECT_FALSE(f.next());
  // The drain window starts again once, for the bytes that moved during the first.
  for (int window = 0; window < 2; ++window) {
    f.clock.advance(1s);
    f.driver.poll();
  }
  auto reset = f.on_stream(1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type(), frames::kRstStream);
  EXPECT_EQ(reset->error_code(), frames::kConnectError);
  EXPECT_EQ(f.context.connection_slots->available(), 1u);
  f.expect_goes_away_after(f.context.handshake_timeout, 1);
}

TEST(H2ListenerIdle, AConnectionThatOpensNoTunnelGoesAwayAHandshakeTimeoutAfterItsStart) {
  RawClientFixture f;
  f.start();
  f.send(frames::hello());
  f.expect_goes_away_after(f.context.handshake_timeout, 0);
}

TEST(H2ListenerIdle, AClientThatSendsNoPrefaceIsToldGoodbyeAtTheHandshakeDeadline) {
  core::log::ScopedCapture capture;
  RawClientFixture f;
  f.start();
  f.expect_goes_away_after(f.context.handshake_timeout, 0);
  const auto ended = capture.sink().with_message("advanced listener ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("error"), "H2 handshake failed: handshake timed out");
}

// The GOAWAY waits for the client's end so that what it still sends cannot make the kernel reset
// the connection over it; a client that never ends is let go a drain window later.
TEST(H2ListenerIdle, AClientThatNeitherReadsTheGoAwayNorClosesIsLetGoADrainWindowLater) {
  RawClientFixture f;
  f.start();
  f.send(frames::hello());
  f.driver.poll();
  f.clock.advance(f.context.handshake_timeout);
  f.driver.poll();
  f.clock.advance(999ms);
  f.driver.poll();
  EXPECT_FALSE(f.served);
  f.clock.advance(1ms);
  f.driver.poll();
  EXPECT_TRUE(f.served);
}

// What the client of a request racing a deadline heard: its stream answered and served to its
// end, or never processed (above the GOAWAY's last stream id, or refused); never answered and
// then cut, never the connection closed without a GOAWAY.
struct RaceOutcomes {
  int served = 0;
  int unprocessed = 0;

  // The request: a CONNECT on stream 1 that sends "ping" and ends its direction.
  static std::string request() {
    return frames::connect(1) + frames::frame(frames::kData, 0, 1, "ping") +
           frames::frame(frames::kData, frames::kEndStream, 1, "");
  }

  void settle(RawClientFixture& f) {
    bool answered = false;
    bool ended = false;
    std::optional<uint32_t> reset;
    std::string echoed;
    std::optional<frames::Frame> goaway;
    auto take = [&](const frames::Frame& frame) {
      if (frame.type() == frames::kGoaway) goaway = frame;
      if (frame.stream() != 1) return;
      EXPECT_FALSE(ended || reset) << "a frame after the stream's end";
      if (frame.answers_200()) answered = true;
      if (frame.type() == frames::kData) {
        echoed += frame.payload();
        ended = frame.flags() & frames::kEndStream;
      }
      if (frame.type() == frames::kRstStream) reset = frame.error_code();
    };
    while (auto frame = f.next()) take(*frame);
    if (!goaway) {
      // A tunnel served to its end leaves the connection idle a timeout later.
      f.clock.advance(f.context.handshake_timeout);
      for (const auto& frame : f.until([](const frames::Frame& fr) { return fr.type() == frames::kGoaway; })) take(frame);
    }
    ASSERT_TRUE(goaway);
    EXPECT_FALSE(f.next());
    EXPECT_TRUE(f.closed);
    if (answered) {
      ++served;
      EXPECT_EQ(echoed, "ping");
      EXPECT_TRUE(ended);
      EXPECT_FALSE(reset);
      EXPECT_EQ(hex(goaway->bytes), hex(frames::go_away(1, 0)));
    } else {
      ++unprocessed;
      EXPECT_TRUE(!reset || *reset == frames::kRefusedStream);
      EXPECT_EQ(echoed, "");
      EXPECT_EQ(hex(goaway->bytes), hex(frames::go_away(0, 0)));
    }
  }
};

// Whichever of the request and the deadline the connection sees first, the stream is served
// whole or not processed. The deadline passes after each step of the request's way in turn, from
// its bytes in the pipe to its tunnel's end.
TEST(H2ListenerIdle, ARequestRacingTheIdleDeadlineIsServedWholeOrNotProcessed) {
  RaceOutcomes outcomes;
  for (int steps = 0; steps <= 16; ++steps) {
    SCOPED_TRACE(fmt::format("the deadline after {} steps", steps));
    RawClientFixture f;
    f.start();
    f.send(frames::hello());
    f.until([](const frames::Frame& frame) { return frame.type() == frames::kSettings && (frame.flags() & 0x1); });
    const auto written = f.driver.start(write_text(f.client, RaceOutcomes::request()));
    f.driver.io().restart();
    for (int step = 0; step < steps; ++step) f.driver.io().poll_one();
    f.clock.advance(f.context.handshake_timeout);
    f.driver.poll();
    outcomes.settle(f);
  }
  // The steps cover both sides of the race.
  EXPECT_GT(outcomes.served, 0);
  EXPECT_GT(outcomes.unprocessed, 0);
}

// The same with the preface and the request in one write, racing the handshake's deadline; at
// step -1 the deadline passes before the client writes.
TEST(H2ListenerIdle, APrefaceAndARequestRacingTheHandshakeDeadlineAreServedWholeOrNotProcessed) {
  RaceOutcomes outcomes;
  for (int steps = -1; steps <= 16; ++steps) {
    SCOPED_TRACE(fmt::format("the deadline after {} steps", steps));
    RawClientFixture f;
    f.start();
    f.driver.poll();
    if (steps < 0) f.clock.advance(f.context.handshake_timeout);
    const auto written = f.driver.start(write_text(f.client, frames::hello() + RaceOutcomes::request()));
    f.driver.io().restart();
    for (int step = 0; step < steps; ++step) f.driver.io().poll_one();
    if (steps >= 0) f.clock.advance(f.context.handshake_timeout);
    f.driver.poll();
    outcomes.settle(f);
  }
  EXPECT_GT(outcomes.served, 0);
  EXPECT_GT(outcomes.unprocessed, 0);
}

// A header block has a handshake timeout from its first frame to its end, however the
// connection stands otherwise: a client that never ends it is told goodbye then, its stream not
// processed, and holds the connection no longer. Trailers on an open tunnel are such a block too.
TEST(H2ListenerIdle, AHeadThatNeverEndsEndsTheConnectionAHandshakeTimeoutAfterItsFirstFrame) {
  struct Case {
    const char* what;
    bool tunnel;
    int32_t head;
    int32_t last;
    bool continued = false;
  };
  const std::vector<Case> cases{
      {"on a connection without a tunnel", false, 1, 0},
      {"beside an open tunnel", true, 3, 1},
      {"continued, beside an open tunnel", true, 3, 1, true},
      {"trailers on an open tunnel", true, 1, 1},
      {"continued trailers on an open tunnel", true, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClientFixture f;
    f.start();
    f.send(frames::hello() + (c.tunnel ? frames::connect(1) : std::string()));
    if (c.tunnel) {
      EXPECT_TRUE(f.on_stream(1)->answers_200());
    }
    // Half a timeout in, the first byte of a block, without END_HEADERS and never continued.
    f.driver.poll();
    f.clock.advance(f.context.handshake_timeout / 2);
    f.driver.poll();
    f.send(frames::frame(frames::kHeaders, 0, c.head, std::string(1, '\0')) +
           (c.continued ? frames::frame(frames::kContinuation, 0, c.head, std::string(1, '\x03')) : std::string()));
    f.expect_goes_away_after(f.context.handshake_timeout, c.last);
  }
}

// Once a CONNECT is answered its stream carries DATA only: a header block on it is a stream
// error, and the stream is reset; the connection goes on with its other tunnels.
TEST(H2ListenerFailures, TrailersOnATunnelResetItsStreamAndLeaveTheConnectionInService) {
  for (const uint8_t end_stream : {uint8_t{0}, frames::kEndStream}) {
    SCOPED_TRACE(end_stream ? "with END_STREAM" : "without END_STREAM");
    RawClientFixture f;
    f.start();
    f.send(frames::hello() + frames::connect(1) + frames::connect(3));
    EXPECT_TRUE(f.on_stream(1)->answers_200());
    EXPECT_TRUE(f.on_stream(3)->answers_200());
    f.send(frames::frame(frames::kHeaders, frames::kEndHeaders | end_stream, 1,
                         frames::header_block({{"x-trailer", "t"}})));
    const auto seen = f.until([](const frames::Frame& frame) { return frame.type() == frames::kRstStream; });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().stream(), 1);
    EXPECT_EQ(seen.back().error_code(), frames::kProtocolError);
    f.send(frames::connect(5));
    EXPECT_TRUE(f.on_stream(5)->answers_200());
    EXPECT_FALSE(f.closed);
  }
}

TEST(H2ListenerIdle, AConnectionGoesAwayAHandshakeTimeoutAfterItsLastTunnelEnded) {
  RawClientFixture f;
  f.start();
  f.send(frames::hello() + frames::connect(1) + frames::connect(3));
  EXPECT_TRUE(f.on_stream(1)->answers_200());
  EXPECT_TRUE(f.on_stream(3)->answers_200());
  // Open tunnels keep it, however long they carry nothing.
  f.clock.advance(3 * f.context.handshake_timeout);
  f.driver.poll();
  f.send(frames::rst(1, frames::kCancel));
  f.driver.poll();
  f.clock.advance(f.context.handshake_timeout);
  f.driver.poll();
  EXPECT_FALSE(f.served);
  f.send(frames::rst(3, frames::kCancel));
  f.expect_goes_away_after(f.context.handshake_timeout, 3);
}

// A tunnel whose origin ended cleanly ends with END_STREAM, after all its bytes. A client that
// has not ended its own direction by the time the tunnel is done is told it need not (RST_STREAM
// with NO_ERROR, after the END_STREAM); one that has hears nothing more.
TEST(H2ListenerEnds, ATunnelWhoseOriginEndedEndsWithEndStreamAndAClientStillOpenIsResetWithNoError) {
  constexpr std::size_t kBody = 100 * 1024;
  for (const bool client_ends : {false, true}) {
    SCOPED_TRACE(client_ends ? "the client ends its direction" : "the client sends nothing");
    RawClientFixture f;
    dial_origins_that_end(f, kBody);
    f.start();
    f.send(frames::open_windows() + frames::connect(1));
    StreamEnding ending;
    std::vector<frames::Frame> after_end;
    f.until([&](const frames::Frame& frame) {
      if (frame.stream() == 1 && frame.type() == frames::kData) {
        ending.bytes += frame.payload().size();
        ending.end_stream = frame.flags() & frames::kEndStream;
      }
      return ending.end_stream;
    });
    EXPECT_EQ(ending.bytes, kBody);
    if (client_ends) f.send(frames::frame(frames::kData, frames::kEndStream, 1, ""));
    // The relay's drain windows pass, however many it takes.
    for (int window = 0; window < 40 && !f.closed; ++window) {
      while (auto frame = f.next()) {
        if (frame->stream() == 1 && frame->type() != frames::kWindowUpdate) after_end.push_back(*frame);
      }
      if (!after_end.empty()) break;
      f.clock.advance(1s);
    }
    if (client_ends) {
      EXPECT_TRUE(after_end.empty());
    } else {
      ASSERT_EQ(after_end.size(), 1u);
      EXPECT_EQ(hex(after_end[0].bytes), hex(frames::rst(1, 0)));
    }
  }
}

// An origin that reads nothing until told, then everything, and records how its stream ended.
struct SlowOrigin {
  core::BoxedStream stream;
  std::string received;
  std::optional<boost::system::error_code> ended;
};

net::awaitable<void> read_when_told(std::shared_ptr<SlowOrigin> origin, core::async::Semaphore& told) {
  auto permit = co_await told.acquire();
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await origin->stream.async_read_some(net::buffer(buf), kTuple);
    origin->received.append(buf, n);
    if (ec) {
      origin->ended = ec;
      co_return;
    }
  }
}

// A client that ends its upload and closes its connection at once still has the upload reach
// the origin whole, with a clean end: the connection's end cuts only the tunnels whose client had
// not ended, and the others read on to their end.
TEST(H2ListenerEnds, AnUploadEndedBeforeTheClientLeftReachesTheOriginWholeAndOthersAreCut) {
  constexpr std::size_t kUpload = 200 * 1024;
  RawClientFixture f;
  auto told = std::make_shared<core::async::Semaphore>(0);
  std::vector<std::shared_ptr<SlowOrigin>> slow;
  f.connector->on_dial = [&] {
    auto pair = core::make_duplex_pair(f.driver.executor(), 16 * 1024);
    auto origin = std::make_shared<SlowOrigin>();
    origin->stream = std::move(pair.second);
    slow.push_back(origin);
    net::co_spawn(f.driver.io(), read_when_told(origin, *told), net::detached);
    return FakeConnector::DialResult(std::move(pair.first));
  };
  f.start();
  f.send(frames::hello() + frames::connect(1) + frames::connect(3));
  EXPECT_TRUE(f.on_stream(1)->answers_200());
  EXPECT_TRUE(f.on_stream(3)->answers_200());
  f.driver.poll();
  // Within the tunnels' windows: stream 1 ends its upload, stream 3 does not.
  std::string upload(kUpload, '\0');
  for (std::size_t i = 0; i < kUpload; ++i) upload[i] = static_cast<char>('a' + i % 23);
  std::string burst;
  for (std::size_t at = 0; at < kUpload; at += 16384) {
    const std::string_view piece = std::string_view(upload).substr(at, 16384);
    const bool last = at + piece.size() == kUpload;
    burst += frames::frame(frames::kData, last ? frames::kEndStream : 0, 1, piece);
    burst += frames::frame(frames::kData, 0, 3, piece);
  }
  f.send(burst);
  f.driver.poll();
  f.client.close();
  f.driver.poll();
  told->add_permits(2);
  ASSERT_EQ(slow.size(), 2u);
  const auto both_ended = [&] { return slow[0]->ended && slow[1]->ended; };
  while (!both_ended() && f.driver.io().run_one_for(std::chrono::seconds(5)) != 0) {
  }
  ASSERT_TRUE(both_ended());
  EXPECT_EQ(slow[0]->received.size(), kUpload);
  EXPECT_TRUE(slow[0]->received == upload);
  EXPECT_EQ(*slow[0]->ended, net::error::eof);
  EXPECT_EQ(*slow[1]->ended, net::error::connection_reset);
  // The tunnel that went on ends in its relay, and the connection with it.
  for (int window = 0; window < 40 && !f.served; ++window) {
    f.clock.advance(1s);
    f.driver.poll();
  }
  EXPECT_TRUE(f.served);
}

}  // namespace
}  // namespace oxbrow::server
