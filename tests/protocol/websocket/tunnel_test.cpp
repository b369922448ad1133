// The WebSocket tunnel over an in-memory connection: our server handshake (with and without
// Basic proxy authorization) against the library's client, then what each kind of message does
// to the tunnel's reads and what its writes and shutdown put on the wire; our client tunnel's
// writes against the library's server; and our client handshake against our server handshake.
// Where what the kernel does with a closed peer matters, the connection is TCP on loopback.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "protocol/http/forward_request.hpp"
#include "protocol/websocket/handshake.hpp"
#include "protocol/websocket/tunnel_stream.hpp"

namespace oxbrow::protocol::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using Peer = bws::stream<core::BoxedStream>;


// Runs a server handshake against a library client; the test body then drives both.
class Tunnel : public ::testing::Test {
 protected:
  // Starts the handshake; the client sends `authorization` as its proxy-authorization header.
  void open(std::optional<CredentialCheck> credentials = std::nullopt,
            std::optional<std::string> authorization = std::nullopt) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    client_.emplace(std::move(pair.first));
    client_->read_message_max(64 << 20);
    net::co_spawn(io_, [this, stream = std::move(pair.second), credentials]() mutable -> net::awaitable<void> {
      auto accepted = co_await websocket_server_handshake(std::move(stream), std::move(credentials));
      if (accepted) {
        server_ = std::move(accepted->stream);
        user_ = std::move(accepted->user);
      } else {
        server_error_ = accepted.error().to_string();
      }
    }, net::detached);
    net::co_spawn(io_, [this, authorization]() -> net::awaitable<void> {
      if (authorization) {
        client_->set_option(bws::stream_base::decorator([value = *authorization](bws::request_type& request) {
          request.set(beast::http::field::proxy_authorization, value);
        }));
      }
      auto [ec] = co_await client_->async_handshake("tunnel", "/", kTuple);
      client_error_ = ec;
    }, net::detached);
    io_.run();
    io_.restart();
  }

  // Runs the loop until `body` is done; what it started may go on in later runs.
  void run(std::function<net::awaitable<void>()> body) {
    bool done = false;
    io_.restart();
    net::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    while (!done && io_.run_one_for(std::chrono::seconds(20)) != 0) {
    }
    EXPECT_TRUE(done) << "the exchange got stuck";
  }

  // Sends the messages one after the other while the test goes on reading.
  void client_sends_later(std::vector<std::string> messages) {
    net::co_spawn(io_, [this, messages = std::move(messages)]() -> net::awaitable<void> {
      client_->binary(true);
      for (const auto& bytes : messages) {
        auto [ec, n] = co_await client_->async_write(net::buffer(bytes), kTuple);
        EXPECT_FALSE(ec) << ec.message();
      }
    }, net::detached);
  }

  void client_sends(std::string bytes, bool binary = true) {
    run([&]() -> net::awaitable<void> {
      client_->binary(binary);
      auto [ec, n] = co_await client_->async_write(net::buffer(bytes), kTuple);
      EXPECT_FALSE(ec) << ec.message();
    });
  }

  // One read of the server's tunnel with a buffer of `size` bytes: the bytes, or the error text.
  std::string server_reads(std::size_t size) {
    std::string out;
    run([&]() -> net::awaitable<void> {
      std::string buffer(size, '\0');
      auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
      out = ec ? "error: " + ec.message() : buffer.substr(0, n);
    });
    return out;
  }

  net::io_context io_;
  std::optional<Peer> client_;
  core::BoxedStream server_;
  std::optional<std::string> user_;
  std::string server_error_;
  boost::system::error_code client_error_;
};

TEST_F(Tunnel, ReadsBinaryMessagesAcrossSmallBuffers) {
  open();
  ASSERT_FALSE(client_error_) << client_error_.message();
  ASSERT_TRUE(server_) << server_error_;
  EXPECT_FALSE(user_);
  client_sends("0123456789abcdefghij");
  EXPECT_EQ(server_reads(8), "01234567");
  EXPECT_EQ(server_reads(8), "89abcdef");
  EXPECT_EQ(server_reads(8), "ghij");
  client_sends("next");
  EXPECT_EQ(server_reads(8), "next");
}

TEST_F(Tunnel, MessageSizeLimit) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  const std::string at_limit(kMaxMessageSize, 'a');
  client_sends_later({at_limit, std::string(kMaxMessageSize + 1, 'b'), "after"});
  std::string got;
  while (got.size() < at_limit.size() && !got.starts_with("error")) got += server_reads(1 << 16);
  EXPECT_TRUE(got == at_limit) << got.substr(0, 100);
  EXPECT_EQ(server_reads(1 << 16), "error: message too large: 8388609 > 8388608");
  // The oversized message was discarded whole; the next one reads as usual.
  EXPECT_EQ(server_reads(1 << 16), "after");
}

TEST_F(Tunnel, FragmentedMessagesAreGatheredAndLimitedWhole) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  net::co_spawn(io_, [this]() -> net::awaitable<void> {
    client_->binary(true);
    const auto send_fragments = [this](std::size_t fragment, std::size_t count, char fill) -> net::awaitable<void> {
      const std::string piece(fragment, fill);
      for (std::size_t i = 0; i < count; ++i) {
        auto [ec, n] = co_await client_->async_write_some(i + 1 == count, net::buffer(piece), kTuple);
        EXPECT_FALSE(ec) << ec.message();
      }
    };
    co_await send_fragments(3, 4, 'x');
    co_await send_fragments(1 << 20, 9, 'y');
    auto [ec, n] = co_await client_->async_write(net::buffer("ok", 2), kTuple);
    EXPECT_FALSE(ec);
  }, net::detached);
  EXPECT_EQ(server_reads(100), "xxxxxxxxxxxx");
  EXPECT_EQ(server_reads(100), "error: message too large: 9437184 > 8388608");
  EXPECT_EQ(server_reads(100), "ok");
}

TEST_F(Tunnel, TextMessagesAreSkippedWithAWarning) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  core::log::ScopedCapture capture;
  client_sends("hello", false);
  client_sends("abc");
  EXPECT_EQ(server_reads(100), "abc");
  const auto warnings = capture.with_message("received text frame on WebSocket tunnel, skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "oxbrow_protocol_websocket");
}

TEST_F(Tunnel, PingsAreAnsweredAndSkipped) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  std::string pong;
  client_->control_callback([&](bws::frame_type kind, beast::string_view payload) {
    if (kind == bws::frame_type::pong) pong = std::string(payload);
  });
  run([&]() -> net::awaitable<void> {
    auto [ec] = co_await client_->async_ping("p", kTuple);
    EXPECT_FALSE(ec);
  });
  client_sends("z");
  EXPECT_EQ(server_reads(10), "z");
  // The client reads the pong on its way to the server's next message.
  run([&]() -> net::awaitable<void> {
    auto written = co_await server_.async_write_some(net::buffer("w", 1), kTuple);
    EXPECT_FALSE(std::get<0>(written));
    beast::flat_buffer buffer;
    auto [ec, n] = co_await client_->async_read(buffer, kTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "w");
  });
  EXPECT_EQ(pong, "p");
}

TEST_F(Tunnel, EachWriteIsOneBinaryMessage) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  std::vector<std::string> messages;
  run([&]() -> net::awaitable<void> {
    for (const std::string piece : {"12345", "abcdefg", "!"}) {
      auto [ec, n] = co_await server_.async_write_some(net::buffer(piece), kTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, piece.size());
    }
    for (int i = 0; i < 3; ++i) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await client_->async_read(buffer, kTuple);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(client_->got_binary());
      messages.push_back(beast::buffers_to_string(buffer.data()));
    }
  });
  EXPECT_EQ(messages, (std::vector<std::string>{"12345", "abcdefg", "!"}));
}

TEST_F(Tunnel, ShutdownSendsAnEmptyCloseAndReadingGoesOnUntilTheReply) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  bool shut = false;
  std::string after_close;
  run([&]() -> net::awaitable<void> {
    const auto executor = co_await net::this_coro::executor;
    // The server's read is pending while it shuts down, as in a relay.
    net::co_spawn(executor, [&]() -> net::awaitable<void> {
      std::string buffer(16, '\0');
      auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
      after_close = ec == net::error::eof ? "eof" : "error: " + ec.message();
    }, net::detached);
    net::co_spawn(executor, [&]() -> net::awaitable<void> {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await client_->async_read(buffer, kTuple);
      EXPECT_EQ(ec, bws::error::closed);
      EXPECT_EQ(client_->reason().code, bws::close_code::none);
      EXPECT_TRUE(client_->reason().reason.empty());
    }, net::detached);
    auto [ec] = co_await server_.async_shutdown(kTuple);
    EXPECT_FALSE(ec) << ec.message();
    shut = true;
  });
  while (after_close.empty() && io_.run_one_for(std::chrono::seconds(5)) != 0) {
  }
  EXPECT_TRUE(shut);
  EXPECT_EQ(after_close, "eof");
}

TEST_F(Tunnel, PeerCloseEndsEveryLaterRead) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  run([&]() -> net::awaitable<void> {
    net::co_spawn(co_await net::this_coro::executor, [&]() -> net::awaitable<void> {
      auto [ec] = co_await client_->async_close(bws::close_code::normal, kTuple);
      EXPECT_FALSE(ec) << ec.message();
    }, net::detached);
    for (int i = 0; i < 2; ++i) {
      std::string buffer(16, '\0');
      auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
      EXPECT_EQ(ec, net::error::eof) << i;
    }
    // The closing handshake is over: the tunnel sends nothing more.
    auto [write_ec, written] = co_await server_.async_write_some(net::buffer("x", 1), kTuple);
    EXPECT_EQ(write_ec.message(), "protocol error: The WebSocket stream was gracefully closed at both endpoints");
    EXPECT_EQ(written, 0u);
    // A shutdown after the peer's Close has nothing left to do.
    auto [ec] = co_await server_.async_shutdown(kTuple);
    EXPECT_FALSE(ec) << ec.message();
  });
}

// A client that starts the closing handshake and then keeps its side open: the server closes
// the connection, as the side that closes first, instead of waiting for the client's end.
TEST_F(Tunnel, ThePeersCloseEndsTheConnectionWithoutWaitingForItsEnd) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  std::string reply;
  run([&]() -> net::awaitable<void> {
    // FIN|close, masked, length 2, zero mask, status 1000; nothing after it, and no end.
    const std::string frame = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xe8'};
    auto [write_ec, written] = co_await net::async_write(client_->next_layer(), net::buffer(frame), kTuple);
    EXPECT_FALSE(write_ec) << write_ec.message();
    std::string buffer(16, '\0');
    auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
    EXPECT_EQ(ec, net::error::eof) << ec.message();
    // The answer, then the end of the connection.
    auto [read_ec, got] = co_await net::async_read(client_->next_layer(), net::dynamic_buffer(reply), kTuple);
    EXPECT_EQ(read_ec, net::error::eof) << read_ec.message();
  });
  EXPECT_EQ(reply, std::string({'\x88', '\x02', '\x03', '\xe8'}));
}

TEST_F(Tunnel, InvalidUtf8TextFailsTheRead) {
  open();
  ASSERT_TRUE(server_) << server_error_;
  run([&]() -> net::awaitable<void> {
    client_->text(true);
    // The library refuses to send invalid text, so the frame goes out as raw bytes: FIN|text,
    // masked, length 1, zero mask, 0xff.
    const std::string frame = {'\x81', '\x81', 0, 0, 0, 0, '\xff'};
    auto [ec, n] = co_await net::async_write(client_->next_layer(), net::buffer(frame), kTuple);
    EXPECT_FALSE(ec);
    // The client takes the server's Close, so that the server's teardown can finish.
    net::co_spawn(co_await net::this_coro::executor, [this]() -> net::awaitable<void> {
      beast::flat_buffer buffer;
      co_await client_->async_read(buffer, kTuple);
    }, net::detached);
  });
  EXPECT_EQ(server_reads(10), "error: protocol error: The WebSocket frame payload was not valid utf8");
}

// Our server tunnel against a client scripted in raw bytes, so that every byte the tunnel puts on
// the wire is checked. The tunnel's reader runs all along, as the relay's does.
class RawClient : public ::testing::Test {
 protected:
  // Completes the upgrade; each direction of the connection buffers `capacity` bytes.
  void open(std::size_t capacity = 1 << 20) {
    auto pair = core::make_duplex_pair(io_.get_executor(), capacity);
    upgrade(std::move(pair.first), std::move(pair.second));
  }
  // Completes the upgrade over a TCP connection on loopback, whose kernel answers what reaches a
  // closed socket with a reset.
  void open_loopback() {
    net::ip::tcp::acceptor acceptor(io_, {net::ip::address_v4::loopback(), 0});
    net::ip::tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    upgrade(core::BoxedStream::box(std::move(client)), core::BoxedStream::box(acceptor.accept()));
  }
  void upgrade(core::BoxedStream client, core::BoxedStream server) {
    client_ = std::move(client);
    net::co_spawn(io_, [this, stream = std::move(server)]() mutable -> net::awaitable<void> {
      auto accepted = co_await websocket_server_handshake(std::move(stream), std::nullopt);
      EXPECT_TRUE(accepted) << accepted.error().to_string();
      if (accepted) server_ = std::move(accepted->stream);
    }, net::detached);
    client_writes(
        "GET / HTTP/1.1\r\nHost: tunnel\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    bool read = false;
    spawn([&]() -> net::awaitable<void> {
      auto [ec, n] = co_await net::async_read_until(client_, net::dynamic_buffer(head), "\r\n\r\n", kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, head.size()) << "the tunnel sent more than its upgrade answer";
      read = true;
    });
    run_until([&] { return read && server_; });
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    spawn([this]() -> net::awaitable<void> {
      std::string buffer(64, '\0');
      for (;;) {
        auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
        if (ec) {
          server_end_ = ec == net::error::eof ? "eof" : "error: " + ec.message();
          co_return;
        }
        server_got_.append(buffer, 0, n);
      }
    });
  }

  void spawn(std::function<net::awaitable<void>()> body) {
    net::co_spawn(io_, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    while (!done() && io_.run_one_for(std::chrono::seconds(20)) != 0) {
    }
    EXPECT_TRUE(done()) << "the exchange got stuck";
  }
  // Lets everything that can go on happen, without waiting for anything.
  void settle() {
    io_.restart();
    while (io_.poll() != 0) {
    }
  }

  // The tunnel's shutdown, or its end as failed, runs on its own; its outcome lands in `shutdown_`.
  void server_shuts_down(bool failed = false) {
    spawn([this, failed]() -> net::awaitable<void> {
      auto [ec] = failed ? co_await server_.async_fail(kTuple) : co_await server_.async_shutdown(kTuple);
      shutdown_ = ec ? ec.message() : "ok";
    });
  }
  void client_writes(std::string bytes) {
    bool done = false;
    spawn([&]() -> net::awaitable<void> {
      auto [ec, n] = co_await net::async_write(client_, net::buffer(bytes), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      done = true;
    });
    run_until([&] { return done; });
  }
  std::string client_reads(std::size_t n) {
    std::string bytes(n, '\0');
    bool done = false;
    spawn([&]() -> net::awaitable<void> {
      auto [ec, got] = co_await net::async_read(client_, net::buffer(bytes), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      bytes.resize(got);
      done = true;
    });
    run_until([&] { return done; });
    return bytes;
  }
  // Everything the client reads until the tunnel closes its side.
  std::string client_reads_to_end() {
    std::string bytes;
    bool done = false;
    spawn([&]() -> net::awaitable<void> {
      auto [ec, n] = co_await net::async_read(client_, net::dynamic_buffer(bytes), kTuple);
      EXPECT_EQ(ec, net::error::eof) << ec.message();
      done = true;
    });
    run_until([&] { return done; });
    return bytes;
  }

  // Closes the client's end once the closing handshake is over; the tunnel's reader then ends.
  void client_closes() {
    client_.close();
    run_until([&] { return !server_end_.empty(); });
  }

  // A frame as a client sends it: final, masked with a zero key, a payload under 126 bytes.
  static std::string frame(uint8_t opcode, std::string_view payload) {
    std::string f = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return f.append(payload);
  }
  static constexpr uint8_t kBinary = 0x2, kClose = 0x8, kPing = 0x9;

  net::io_context io_;
  core::BoxedStream client_;
  core::BoxedStream server_;
  std::string server_got_;
  std::string server_end_;
  std::string shutdown_;
};

TEST_F(RawClient, HalfCloseKeepsReadingThePeersMessagesUntilItsClose) {
  open();
  server_shuts_down();
  EXPECT_EQ(client_reads(2), std::string("\x88\x00", 2));
  settle();
  EXPECT_EQ(shutdown_, "ok");
  // The peer still sends, pings too, before its own Close.
  client_writes(frame(kBinary, "late ") + frame(kPing, "p") + frame(kBinary, "data") + frame(kClose, ""));
  // Nothing follows our Close: no pong, no second Close; the connection's end comes next.
  EXPECT_EQ(client_reads_to_end(), "");
  client_closes();
  EXPECT_EQ(server_got_, "late data");
  EXPECT_EQ(server_end_, "eof");

  std::string written;
  spawn([&]() -> net::awaitable<void> {
    auto [ec, n] = co_await server_.async_write_some(net::buffer("x", 1), kTuple);
    written = ec ? ec.message() : "written";
  });
  run_until([&] { return !written.empty(); });
  EXPECT_EQ(written, "protocol error: Cannot send after transport endpoint shutdown");
}

// The peer's Close crosses ours while ours is still going out: the library's end of the
// connection waits for the rest of our Close, which the peer receives whole.
TEST_F(RawClient, ThePeersCloseWhileOursIsGoingOutLetsOursFinish) {
  open(1);
  server_shuts_down();
  settle();
  client_writes(frame(kClose, ""));
  // The library takes the peer's Close while ours waits for the client to read.
  settle();
  EXPECT_EQ(client_reads_to_end(), std::string("\x88\x00", 2));
  client_closes();
  run_until([&] { return !shutdown_.empty(); });
  EXPECT_EQ(shutdown_, "ok");
  EXPECT_EQ(server_end_, "eof");
}

// The connection's end before any Close is a lost connection, which a relay passes on as an
// abort; after our own Close a peer may end its connection instead of answering, and that is the
// end. Either way, later reads end.
TEST_F(RawClient, TheConnectionsEndWithoutACloseFailsTheReadUnlessOurCloseAskedForIt) {
  struct Case {
    const char* name;
    bool our_close_first;
    const char* end;
  };
  for (const Case& c : {Case{"no Close at all", false, "error: protocol error: the connection ended without a Close frame"},
                        Case{"after our Close", true, "eof"}}) {
    io_.restart();
    server_got_.clear();
    server_end_.clear();
    open();
    if (c.our_close_first) {
      server_shuts_down();
      EXPECT_EQ(client_reads(2), std::string("\x88\x00", 2)) << c.name;
    }
    client_writes(frame(kBinary, "cut"));
    client_closes();
    EXPECT_EQ(server_got_, "cut") << c.name;
    EXPECT_EQ(server_end_, c.end) << c.name;
    std::string later;
    spawn([&]() -> net::awaitable<void> {
      std::string buffer(8, '\0');
      auto [ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
      later = ec == net::error::eof ? "eof" : "error: " + ec.message();
    });
    run_until([&] { return !later.empty(); });
    EXPECT_EQ(later, "eof") << c.name;
  }
}

// The peer sends its data, maybe its Close, and ends its connection before the tunnel has read
// them: everything ahead of the end is read first. After a Close, a peer that has closed its
// socket cannot take the answer (a broken pipe in memory, a reset on TCP); the Close was the end
// all the same. Without a Close the end stays a lost connection.
TEST_F(RawClient, EverythingSentBeforeTheConnectionsEndIsReadBeforeTheEnd) {
  struct Case {
    const char* name;
    bool loopback;
    bool sends_close;
    bool closes_socket;  // else only its sending half
    const char* end;
  };
  constexpr const char* kLost = "error: protocol error: the connection ended without a Close frame";
  std::string frames;
  std::string sent;
  for (int i = 0; i < 600; ++i) {
    const std::string payload(100, static_cast<char>('a' + i % 26));
    frames += frame(kBinary, payload);
    sent += payload;
  }
  for (const Case& c : {Case{"Close, then closed, in memory", false, true, true, "eof"},
                        Case{"Close, then closed, on TCP", true, true, true, "eof"},
                        Case{"Close, then half-closed, on TCP", true, true, false, "eof"},
                        Case{"no Close, closed, in memory", false, false, true, kLost},
                        Case{"no Close, closed, on TCP", true, false, true, kLost},
                        Case{"no Close, half-closed, on TCP", true, false, false, kLost}}) {
    io_.restart();
    server_got_.clear();
    server_end_.clear();
    if (c.loopback) open_loopback();
    else open();
    client_writes(frames + (c.sends_close ? frame(kClose, "\x03\xe8") : ""));
    ASSERT_LT(server_got_.size(), sent.size()) << c.name << ": the tunnel read everything before the end";
    if (c.closes_socket) {
      client_.close();
    } else {
      spawn([this]() -> net::awaitable<void> { co_await client_.async_shutdown(kTuple); });
    }
    run_until([&] { return !server_end_.empty(); });
    EXPECT_EQ(server_got_.size(), sent.size()) << c.name;
    EXPECT_TRUE(server_got_ == sent) << c.name;
    EXPECT_EQ(server_end_, c.end) << c.name;
    client_.close();
    settle();
  }
}

// Frames the library refuses: the read fails once with the library's text as a protocol error,
// the library closes with the status the failure calls for, and from then on reads end and writes
// are refused.
struct RefusedFrame {
  const char* what;
  std::string frame;
  const char* library_text;
  std::string close_frame;
};
void PrintTo(const RefusedFrame& refused, std::ostream* os) { *os << refused.what; }
const std::string kProtocolErrorClose("\x88\x02\x03\xea", 4);

class RawClientRefusals : public RawClient, public ::testing::WithParamInterface<RefusedFrame> {};

TEST_P(RawClientRefusals, ReadFailsAsAProtocolErrorAndTheTunnelIsDoneAfterIt) {
  const RefusedFrame& refused = GetParam();
  open();
  client_writes(refused.frame);
  EXPECT_EQ(client_reads(4), refused.close_frame);
  EXPECT_EQ(client_reads_to_end(), "");
  client_closes();
  EXPECT_EQ(server_end_, std::string("error: protocol error: ") + refused.library_text);
  std::string later;
  spawn([&]() -> net::awaitable<void> {
    std::string buffer(8, '\0');
    auto [read_ec, n] = co_await server_.async_read_some(net::buffer(buffer), kTuple);
    later = read_ec == net::error::eof ? "eof" : "error: " + read_ec.message();
    auto [write_ec, written] = co_await server_.async_write_some(net::buffer("x", 1), kTuple);
    later += write_ec ? ", error: " + write_ec.message() : ", written";
  });
  run_until([&] { return later.find(',') != std::string::npos; });
  EXPECT_EQ(later, "eof, error: protocol error: Transport endpoint is not connected");
  EXPECT_EQ(server_got_, "");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RawClientRefusals,
    ::testing::Values(
        RefusedFrame{"text that is not UTF-8", {'\x81', '\x81', 0, 0, 0, 0, '\xff'},
                     "The WebSocket frame payload was not valid utf8", std::string("\x88\x02\x03\xef", 4)},
        RefusedFrame{"a reserved opcode", {'\x83', '\x81', 0, 0, 0, 0, 'x'},
                     "The WebSocket frame contained an illegal opcode", kProtocolErrorClose},
        RefusedFrame{"an unmasked client frame", {'\x82', '\x01', 'x'}, "The WebSocket frame was unmasked",
                     kProtocolErrorClose},
        RefusedFrame{"reserved bits without an extension", {'\xc2', '\x81', 0, 0, 0, 0, 'x'},
                     "The WebSocket frame contained illegal reserved bits", kProtocolErrorClose},
        RefusedFrame{"a fragmented ping", {'\x09', '\x81', 0, 0, 0, 0, 'p'},
                     "The WebSocket control frame was fragmented", kProtocolErrorClose}),
    [](const ::testing::TestParamInfo<RefusedFrame>& info) {
      std::string name;
      for (const char c : std::string_view(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A tunnel that could not be opened ends as a shutdown does, with the status 1011 in its Close.
TEST_F(RawClient, AFailureClosesWithTheInternalErrorStatusAndReadsOnUntilThePeersClose) {
  open();
  server_shuts_down(true);
  EXPECT_EQ(client_reads(4), std::string("\x88\x02\x03\xf3", 4));
  settle();
  EXPECT_EQ(shutdown_, "ok");
  client_writes(frame(kBinary, "late") + frame(kClose, ""));
  EXPECT_EQ(client_reads_to_end(), "");
  client_closes();
  EXPECT_EQ(server_got_, "late");
  EXPECT_EQ(server_end_, "eof");
}

TEST_F(RawClient, CloseWaitsForThePongTheLibraryIsStillWriting) {
  open(16);
  const std::string payload(40, 'p');
  client_writes(frame(kPing, payload));
  // The 42-byte pong fills the 16-byte direction and waits for the client to read.
  settle();
  server_shuts_down();
  settle();
  EXPECT_EQ(client_reads(44), "\x8a\x28" + payload + std::string("\x88\x00", 2));
  run_until([&] { return !shutdown_.empty(); });
  EXPECT_EQ(shutdown_, "ok");
  client_writes(frame(kClose, ""));
  EXPECT_EQ(client_reads_to_end(), "");
  client_closes();
  EXPECT_EQ(server_end_, "eof");
  EXPECT_EQ(server_got_, "");
}

std::string basic(std::string_view user_pass) { return "Basic " + core::base64_encode(user_pass); }

TEST_F(Tunnel, ProxyAuthorizationIsChecked) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> user;  // none: refused
  };
  const std::vector<Case> cases = {
      {basic("alice:s3cret"), "alice"},
      {std::nullopt, std::nullopt},
      {basic("alice:wrong"), std::nullopt},
      {basic("mallory:s3cret"), std::nullopt},
      {"basic " + core::base64_encode("alice:s3cret"), std::nullopt},
      {"Basic  " + core::base64_encode("alice:s3cret"), std::nullopt},
      {"Basic YWxpY2U6czNjcmU", std::nullopt},  // "alice:s3cre" without its padding
      {basic("alices3cret"), std::nullopt},
      {basic("alice:s3cret") + "\x80", std::nullopt},
  };
  const auto alice = inbound::ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"));
  for (const Case& c : cases) {
    io_.restart();
    server_ = core::BoxedStream();
    user_.reset();
    server_error_.clear();
    open(CredentialCheck{&alice}, c.header);
    const std::string label = c.header.value_or("(none)");
    SCOPED_TRACE(label);
    if (c.user) {
      EXPECT_FALSE(client_error_) << label << ": " << client_error_.message();
      EXPECT_EQ(user_, c.user) << label;
    } else {
      EXPECT_FALSE(server_) << label;
      EXPECT_EQ(server_error_, "WebSocket handshake failed: proxy authorization refused") << label;
      // No 101 reached the client.
      EXPECT_TRUE(client_error_) << label;
    }
  }
}

TEST(BasicProxyAuthorization, Parsing) {
  auto two_colons = parse_basic_proxy_authorization(basic("u:p:q"));
  ASSERT_TRUE(two_colons);
  EXPECT_EQ(two_colons->username, "u");
  EXPECT_EQ(two_colons->password.expose(), "p:q");
  auto empty = parse_basic_proxy_authorization(basic(":"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->username, "");
  EXPECT_TRUE(empty->password.empty());
  for (const std::string& refused : {std::string("Basic "), std::string("Basic"), " " + basic("u:p"), basic("u:p") + " "}) {
    EXPECT_FALSE(parse_basic_proxy_authorization(refused)) << refused;
  }
}

// Upgrade requests with large heads, as browsers send with their cookies, are taken up to the
// size the HTTP listeners allow; a larger one is answered 431. A frame sent right behind the head
// reaches the tunnel.
TEST(ServerHandshake, RequestHeadsUpToTheHttpLimit) {
  struct Case {
    std::size_t cookie;
    bool upgraded;
  };
  const std::string start =
      "GET / HTTP/1.1\r\nHost: tunnel\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: ";
  // A final masked binary frame with a zero key carrying "hi".
  const std::string frame = {'\x82', '\x82', 0, 0, 0, 0, 'h', 'i'};
  const std::size_t largest = protocol::http::kMaxHeadBytes - start.size() - 4;
  for (const Case& c : {Case{1400, true}, Case{largest, true}, Case{largest + 1, false}}) {
    SCOPED_TRACE(c.cookie);
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    std::string at_server, server_error, answer;
    net::co_spawn(io, [&, stream = std::move(pair.second)]() mutable -> net::awaitable<void> {
      auto accepted = co_await websocket_server_handshake(std::move(stream), std::nullopt);
      if (!accepted) {
        server_error = accepted.error().to_string();
        co_return;
      }
      std::string buffer(64, '\0');
      auto [ec, n] = co_await accepted->stream.async_read_some(net::buffer(buffer), kTuple);
      at_server = buffer.substr(0, n);
    }, net::detached);
    net::co_spawn(io, [&, stream = std::move(pair.first)]() mutable -> net::awaitable<void> {
      const std::string request = start + std::string(c.cookie, 'c') + "\r\n\r\n" + frame;
      co_await net::async_write(stream, net::buffer(request), kTuple);
      co_await net::async_read_until(stream, net::dynamic_buffer(answer), "\r\n\r\n", kTuple);
    }, net::detached);
    io.run();
    if (c.upgraded) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
      EXPECT_EQ(at_server, "hi") << server_error;
    } else {
      EXPECT_EQ(answer, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(server_error, "WebSocket handshake failed: request header fields too large");
    }
  }
}

TEST(ClientHandshake, ReachesOurServerAndCarriesBytesBothWays) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  std::string at_server, at_client;
  net::co_spawn(io, [&, stream = std::move(pair.second)]() mutable -> net::awaitable<void> {
    auto accepted = co_await websocket_server_handshake(std::move(stream), std::nullopt);
    EXPECT_TRUE(accepted) << accepted.error().to_string();
    if (!accepted) co_return;
    std::string buffer(64, '\0');
    auto [ec, n] = co_await accepted->stream.async_read_some(net::buffer(buffer), kTuple);
    at_server = buffer.substr(0, n);
    auto written = co_await accepted->stream.async_write_some(net::buffer("pong", 4), kTuple);
    EXPECT_FALSE(std::get<0>(written));
  }, net::detached);
  net::co_spawn(io, [&, stream = std::move(pair.first)]() mutable -> net::awaitable<void> {
    auto tunnel = co_await websocket_client_handshake(std::move(stream), "2001:db8::1", 80);
    EXPECT_TRUE(tunnel) << tunnel.error().to_string();
    if (!tunnel) co_return;
    auto written = co_await tunnel->async_write_some(net::buffer("ping", 4), kTuple);
    EXPECT_FALSE(std::get<0>(written));
    std::string buffer(64, '\0');
    auto [ec, n] = co_await tunnel->async_read_some(net::buffer(buffer), kTuple);
    at_client = buffer.substr(0, n);
  }, net::detached);
  io.run();
  EXPECT_EQ(at_server, "ping");
  EXPECT_EQ(at_client, "pong");
}

// A layer whose shutdown ends a turn of the loop after it is asked for, as one with bytes of its
// own still to send does (TLS and its close_notify); a write in that turn still goes through.
class LateShutdown final : public core::StreamImpl {
 public:
  explicit LateShutdown(core::BoxedStream inner) : inner_(std::move(inner)) {}
  net::any_io_executor get_executor() noexcept override { return inner_.get_executor(); }
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    inner_.async_read_some(buffers, std::move(handler));
  }
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    inner_.async_write_some(buffers, std::move(handler));
  }
  void async_shutdown(core::ShutdownHandler handler) override {
    net::post(inner_.get_executor(),
              [this, handler = std::move(handler)]() mutable { inner_.async_shutdown(std::move(handler)); });
  }
  bool is_write_vectored() const noexcept override { return false; }
  void close() noexcept override { inner_.close(); }

 private:
  core::BoxedStream inner_;
};

// The frames a client sent, each as its opcode and payload size.
std::vector<std::pair<int, std::size_t>> client_frames(std::string_view wire) {
  std::vector<std::pair<int, std::size_t>> frames;
  while (wire.size() >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(wire[i]); };
    std::size_t size = byte(1) & 0x7f;
    std::size_t header = 2;
    if (size >= 126) {
      const std::size_t width = size == 126 ? 2 : 8;
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = size << 8 | byte(2 + i);
      header += width;
    }
    header += 4;
    frames.emplace_back(byte(0) & 0x0f, size);
    wire.remove_prefix(std::min(wire.size(), header + size));
  }
  return frames;
}

// Our client tunnel against a library server over a connection of `capacity` bytes a direction.
class LibraryServer : public ::testing::Test {
 protected:
  void open(std::size_t capacity, bool late_shutdown = false) {
    auto pair = core::make_duplex_pair(io_.get_executor(), capacity);
    if (late_shutdown) pair.first = core::BoxedStream(std::make_unique<LateShutdown>(std::move(pair.first)));
    server_.emplace(std::move(pair.second));
    server_->read_message_max(64 << 20);
    server_->control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) pongs_.emplace_back(payload);
    });
    bool accepted = false;
    net::co_spawn(io_, [this, &accepted]() -> net::awaitable<void> {
      auto [ec] = co_await server_->async_accept(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      accepted = true;
    }, net::detached);
    net::co_spawn(io_, [this, stream = std::move(pair.first)]() mutable -> net::awaitable<void> {
      auto tunnel = co_await websocket_client_handshake(std::move(stream), "127.0.0.1", 80);
      EXPECT_TRUE(tunnel) << tunnel.error().to_string();
      if (tunnel) client_ = std::move(*tunnel);
    }, net::detached);
    run_until([&] { return accepted && client_; });
  }
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    while (!done() && io_.run_one_for(std::chrono::seconds(20)) != 0) {
    }
    ASSERT_TRUE(done()) << "the exchange got stuck";
  }
  // The server's next `count` messages, each as text or the error's.
  void server_reads_later(std::size_t count) {
    net::co_spawn(io_, [this, count]() -> net::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        beast::flat_buffer message;
        auto [ec, n] = co_await server_->async_read(message, kTuple);
        messages_.push_back(ec ? "error: " + ec.message() : beast::buffers_to_string(message.data()));
        if (ec) co_return;
      }
    }, net::detached);
  }

  net::io_context io_;
  std::optional<Peer> server_;
  core::BoxedStream client_;
  std::vector<std::string> messages_;
  std::vector<std::string> pongs_;
};

// Each write is one binary message, masked as a client's must be, cut into frames of at most a
// relay buffer when longer, which the library gathers back into the one message.
TEST_F(LibraryServer, EachClientWriteIsOneMaskedMessage) {
  open(1 << 20);
  const std::vector<std::string> writes = {"hello", std::string(125, 'a'), std::string(126, 'b'),
                                           std::string(65535, 'c'), std::string(65536, 'd'),
                                           std::string(200'000, 'e') + "end", ""};
  server_reads_later(writes.size());
  bool written = false;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    for (const auto& bytes : writes) {
      auto [ec, n] = co_await client_.async_write_some(net::buffer(bytes), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, bytes.size());
    }
    written = true;
  }, net::detached);
  run_until([&] { return written && messages_.size() == writes.size(); });
  EXPECT_EQ(messages_, writes);
}

// A ping that comes while a long message is on its way is answered between two of its frames,
// never inside one.
TEST_F(LibraryServer, APongGoesOutBetweenTheFramesOfALongMessage) {
  open(4096);
  const std::string bytes = std::string(300'000, 'x') + "end";
  // The relay reads the tunnel all along; its read is what answers pings.
  net::co_spawn(io_, [this]() -> net::awaitable<void> {
    std::string buffer(64, '\0');
    co_await client_.async_read_some(net::buffer(buffer), kTuple);
  }, net::detached);
  bool written = false;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    auto [ec, n] = co_await client_.async_write_some(net::buffer(bytes), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    written = true;
  }, net::detached);
  // The ping goes out once the first frame is under way.
  io_.restart();
  io_.poll();
  bool pinged = false;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    auto [ec] = co_await server_->async_ping(bws::ping_data("p"), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    pinged = true;
  }, net::detached);
  server_reads_later(1);
  run_until([&] { return written && pinged && messages_.size() == 1; });
  EXPECT_EQ(messages_, std::vector<std::string>{bytes});
  EXPECT_EQ(pongs_, std::vector<std::string>{"p"});
}

// The peer's Close while a long write is on its way: the library answers it between two frames,
// and from then on no frame of the write goes out, which fails.
TEST_F(LibraryServer, NoDataFrameFollowsTheAnswerToThePeersClose) {
  open(4096, true);
  std::string read_end;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    std::string buffer(64, '\0');
    auto [ec, n] = co_await client_.async_read_some(net::buffer(buffer), kTuple);
    read_end = ec == net::error::eof ? "eof" : "read " + std::to_string(n) + " " + ec.message();
  }, net::detached);
  std::string written;
  const std::string bytes(200 * 1024, 'x');
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    auto [ec, n] = co_await client_.async_write_some(net::buffer(bytes), kTuple);
    written = ec ? ec.message() : "written " + std::to_string(n);
  }, net::detached);
  // The first frame fills the 4096-byte direction and waits for the peer to read.
  io_.restart();
  io_.poll();
  std::string wire;
  bool wire_ended = false;
  net::co_spawn(io_, [&]() -> net::awaitable<void> {
    auto& raw = server_->next_layer();
    co_await net::async_write(raw, net::buffer(std::string("\x88\x02\x03\xe8", 4)), kTuple);
    auto [ec, n] = co_await net::async_read(raw, net::dynamic_buffer(wire), kTuple);
    EXPECT_EQ(ec, net::error::eof) << ec.message();
    wire_ended = true;
    raw.close();
  }, net::detached);
  run_until([&] { return wire_ended && !written.empty() && !read_end.empty(); });
  const auto frames = client_frames(wire);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().first, 0x2);
  // The answer carries the peer's status back.
  EXPECT_EQ(frames.back(), std::make_pair(0x8, std::size_t{2}));
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].first, 0x0) << "frame " << i;
  EXPECT_TRUE(written.starts_with("protocol error: ")) << written;
  EXPECT_EQ(read_end, "eof");
}

TEST(ClientHandshake, RefusedUpgradeIsAConnectError) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  std::string error;
  net::co_spawn(io, [&, stream = std::move(pair.second)]() mutable -> net::awaitable<void> {
    std::string buffer(2048, '\0');
    co_await stream.async_read_some(net::buffer(buffer), kTuple);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    co_await net::async_write(stream, net::buffer(reply), kTuple);
  }, net::detached);
  net::co_spawn(io, [&, stream = std::move(pair.first)]() mutable -> net::awaitable<void> {
    auto tunnel = co_await websocket_client_handshake(std::move(stream), "example.org", 80);
    if (!tunnel) error = tunnel.error().to_string();
  }, net::detached);
  io.run();
  EXPECT_TRUE(error.starts_with("connection failed: ")) << error;
}

}  // namespace
}  // namespace oxbrow::protocol::websocket
