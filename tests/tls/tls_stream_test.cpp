#include "tls/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/duplex_stream.hpp"
#include "tls/handshake.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using core::BoxedStream;
using core::error_code;
using net::ip::tcp;
using testing::Pki;
using namespace std::chrono_literals;
constexpr auto tuple = net::as_tuple(net::use_awaitable);

// What the TLS session runs over: a kernel TCP socket (OpenSSL uses the socket itself), a
// local socket and an in-memory pipe so small that every record crosses it in pieces (both
// through the session's own buffers).
enum class Below { Tcp, Local, TinyPipe };

const char* name_of(Below b) {
  switch (b) {
    case Below::Tcp: return "tcp";
    case Below::Local: return "local";
    case Below::TinyPipe: return "tiny pipe";
  }
  return "";
}

std::pair<BoxedStream, BoxedStream> lower_pair(net::io_context& io, Below below) {
  switch (below) {
    case Below::Tcp: {
      tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      tcp::socket a(io);
      a.connect(acceptor.local_endpoint());
      tcp::socket b = acceptor.accept();
      // Small kernel buffers, so that a writer soon finds the socket full (and no Nagle delay
      // for the small segments that makes).
      for (tcp::socket* s : {&a, &b}) {
        s->set_option(tcp::no_delay(true));
        s->set_option(net::socket_base::send_buffer_size(65536));
        s->set_option(net::socket_base::receive_buffer_size(65536));
      }
      return {BoxedStream::box(std::move(a)), BoxedStream::box(std::move(b))};
    }
    case Below::Local: {
      net::local::stream_protocol::socket a(io), b(io);
      net::local::connect_pair(a, b);
      return {BoxedStream::box(std::move(a)), BoxedStream::box(std::move(b))};
    }
    case Below::TinyPipe: {
      auto pair = core::make_duplex_pair(io.get_executor(), 1024);
      return {std::move(pair.first), std::move(pair.second)};
    }
  }
  return {};
}

SharedTlsServerConfig server_config() {
  auto options = TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  auto keyed = std::move(*options).with_private_key_pem(Pki::get().pem("server.key"));
  auto built = build_tls_server_config(std::move(*keyed));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

SharedTlsClientConfig client_config() {
  TlsClientOptions o;
  o.roots = *load_root_store(Pki::get().pem("ca.pem"));
  auto built = build_tls_client_config(std::move(o));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

TlsStream& tls_of(BoxedStream& s) { return *dynamic_cast<TlsStream*>(s.impl()); }

// A connected pair of TLS streams over `below`: the server first, then the client.
std::pair<BoxedStream, BoxedStream> tls_pair(net::io_context& io, Below below) {
  auto [server_lower, client_lower] = lower_pair(io, below);
  std::optional<BoxedStream> server, client;
  net::co_spawn(io, [&, lower = std::move(server_lower)]() mutable -> net::awaitable<void> {
    auto r = co_await accept_tls(server_config(), std::move(lower));
    EXPECT_TRUE(r) << r.error();
    if (r) server = std::move(*r);
  }, net::detached);
  net::co_spawn(io, [&, lower = std::move(client_lower)]() mutable -> net::awaitable<void> {
    auto r = co_await connect_tls(client_config(), std::move(lower), "localhost");
    EXPECT_TRUE(r) << r.error();
    if (r) client = std::move(*r);
  }, net::detached);
  io.run_for(20s);
  io.restart();
  if (!server || !client) return {};
  return {std::move(*server), std::move(*client)};
}

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 1000);
  return s;
}

// Reads to the end; the error that ended it lands in `end`.
net::awaitable<std::string> read_all(BoxedStream& s, error_code& end) {
  std::string out;
  std::vector<char> buf(50000);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tuple);
    out.append(buf.data(), n);
    if (ec) {
      end = ec;
      co_return out;
    }
  }
}

net::awaitable<void> write_then_shut(BoxedStream& s, const std::string& data) {
  auto [ec, n] = co_await net::async_write(s, net::buffer(data), tuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
  auto [shut] = co_await s.async_shutdown(tuple);
  EXPECT_FALSE(shut) << shut.message();
}

class TlsStreamOver : public ::testing::TestWithParam<Below> {};

TEST_P(TlsStreamOver, UsesTheSocketItselfOnlyOverPlainTcp) {
  net::io_context io;
  auto [server, client] = tls_pair(io, GetParam());
  ASSERT_TRUE(server && client);
  EXPECT_EQ(tls_of(server).on_socket(), GetParam() == Below::Tcp);
  EXPECT_EQ(tls_of(client).on_socket(), GetParam() == Below::Tcp);
  EXPECT_EQ(server.base_socket() != nullptr, GetParam() == Below::Tcp);
  EXPECT_EQ(server.tcp_socket(), nullptr);  // the bytes on the socket are not the stream's
}

// Both sides write megabytes while reading what the other writes: a read waiting for data never
// holds up the write of the same session, and half-closes end each direction with eof.
TEST_P(TlsStreamOver, BothDirectionsAtOnceArriveWholeAndEndWithEof) {
  net::io_context io;
  auto [server, client] = tls_pair(io, GetParam());
  ASSERT_TRUE(server && client);
  const std::string up = pattern(3 << 20, 'a'), down = pattern(2 << 20, 'k');
  std::string at_server, at_client;
  error_code server_end, client_end;
  net::co_spawn(io, write_then_shut(client, up), net::detached);
  net::co_spawn(io, write_then_shut(server, down), net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> { at_server = co_await read_all(server, server_end); }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> { at_client = co_await read_all(client, client_end); }, net::detached);
  io.run_for(60s);
  EXPECT_TRUE(at_server == up) << at_server.size() << " of " << up.size();
  EXPECT_TRUE(at_client == down) << at_client.size() << " of " << down.size();
  EXPECT_EQ(server_end, net::error::eof) << server_end.message();
  EXPECT_EQ(client_end, net::error::eof) << client_end.message();
}

// The server asks for a key update while the client is busy writing into a full connection:
// the client answers it from its read direction without disturbing the write in progress.
TEST_P(TlsStreamOver, KeyUpdateArrivingWhileWritingIsAnsweredAndNothingIsLost) {
  net::io_context io;
  auto [server, client] = tls_pair(io, GetParam());
  ASSERT_TRUE(server && client);
  const std::string up = pattern(4 << 20, 'c');
  std::string at_server, ping;
  error_code server_end, client_end;
  net::co_spawn(io, write_then_shut(client, up), net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    EXPECT_EQ(SSL_key_update(tls_of(server).native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    auto [ec, n] = co_await net::async_write(server, net::buffer(std::string("ping")), tuple);
    EXPECT_FALSE(ec) << ec.message();
    at_server = co_await read_all(server, server_end);
    co_await server.async_shutdown(tuple);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    ping = co_await read_all(client, client_end);
  }, net::detached);
  io.run_for(60s);
  EXPECT_TRUE(at_server == up) << at_server.size() << " of " << up.size();
  EXPECT_EQ(server_end, net::error::eof) << server_end.message();
  EXPECT_EQ(ping, "ping");
  EXPECT_EQ(client_end, net::error::eof) << client_end.message();
}

// A peer that says goodbye with close_notify ends the stream with eof; one that just drops the
// connection ends it with stream_truncated, after the bytes it sent.
TEST_P(TlsStreamOver, CloseNotifyIsEofAndADroppedConnectionIsTruncation) {
  for (const bool notify : {true, false}) {
    net::io_context io;
    auto [server, client] = tls_pair(io, GetParam());
    ASSERT_TRUE(server && client);
    std::string got;
    error_code end;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(server, net::buffer(std::string("bye")), tuple);
      if (notify) co_await server.async_shutdown(tuple);
      else server.close();
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> { got = co_await read_all(client, end); }, net::detached);
    io.run_for(20s);
    EXPECT_EQ(got, "bye") << notify;
    EXPECT_EQ(end, notify ? error_code(net::error::eof) : error_code(net::ssl::error::stream_truncated))
        << notify << ": " << end.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Below, TlsStreamOver, ::testing::Values(Below::Tcp, Below::Local, Below::TinyPipe),
                         [](const auto& info) {
                           std::string n = name_of(info.param);
                           std::erase(n, ' ');
                           return n;
                         });

// A cancelled read ends with operation_aborted and leaves the session usable: the write that
// follows still arrives (over kernel sockets, whose waits can be cancelled one by one).
TEST(TlsStream, CancellingAPendingReadLeavesWritesWorking) {
  for (const Below below : {Below::Tcp, Below::Local}) {
    net::io_context io;
    auto [server, client] = tls_pair(io, below);
    ASSERT_TRUE(server && client);
    net::cancellation_signal cancel;
    std::optional<error_code> read_end;
    std::string at_server;
    error_code server_end;
    char buf[16];
    client.async_read_some(net::buffer(buf), net::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) {
                             read_end = ec;
                           }));
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      cancel.emit(net::cancellation_type::terminal);
      co_await write_then_shut(client, "after the cancel");
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> { at_server = co_await read_all(server, server_end); }, net::detached);
    io.run_for(20s);
    EXPECT_EQ(read_end, error_code(net::error::operation_aborted)) << name_of(below);
    EXPECT_EQ(at_server, "after the cancel") << name_of(below);
    EXPECT_EQ(server_end, net::error::eof) << name_of(below);
  }
}

// A peer that goes away during the handshake is "tls handshake eof" over a lower stream too.
TEST(TlsStream, PeerGoneDuringTheHandshakeOverALowerStream) {
  net::io_context io;
  auto [server_lower, client_lower] = lower_pair(io, Below::TinyPipe);
  std::optional<std::string> error;
  net::co_spawn(io, [&, lower = std::move(server_lower)]() mutable -> net::awaitable<void> {
    auto r = co_await accept_tls(server_config(), std::move(lower));
    if (!r) error = r.error().to_string();
  }, net::detached);
  client_lower.close();
  io.run_for(20s);
  EXPECT_EQ(error, "I/O error: tls handshake eof");
}

}  // namespace
}  // namespace oxbrow::tls
