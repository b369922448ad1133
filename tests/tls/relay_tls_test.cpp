/*
 * Runs a relay between a TLS client and a plain TCP server over loopback and checks bytes, outcome
 * and counters at the end. Three coroutines share one io_context driven by a single thread: the
 * relay with its TLS accept, the client, and the server. The request is decrypted on its way up
 * and the answer encrypted on its way down. Each side waits for the other's end of stream, so a
 * lost half-close stalls the exchange until the time limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/relay.hpp"
#include "tls/handshake.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using testing::Pki;
using namespace std::chrono_literals;
// Errors come back as values instead of exceptions, so read_all still gets the byte count that
// accompanies an error.
constexpr auto tuple = net::as_tuple(net::use_awaitable);

template <class Stream>
net::awaitable<std::string> read_all(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Port 0 lets the system pick a free port. The blocking connect can finish before accept is called
// because the listening socket queues the connection. The connecting end is returned first.
std::pair<tcp::socket, tcp::socket> tcp_pair(net::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  return {std::move(a), acceptor.accept()};
}

// A TLS client behind the relay half-closes; the plain server answers; the answer reaches the
// client and the TLS side ends cleanly with close_notify.
TEST(RelayOverTls, HalfCloseTravelsThroughTheTlsSide) {
  net::io_context io;
  // The relay gets the inner ends of the two connections, relay_client_raw and relay_server_raw;
  // the test plays the outer ones.
  auto [client_raw, relay_client_raw] = tcp_pair(io);
  auto [relay_server_raw, server] = tcp_pair(io);
  auto server_options = TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  auto keyed = std::move(*server_options).with_private_key_pem(Pki::get().pem("server.key"));
  auto server_config = build_tls_server_config(std::move(*keyed));
  ASSERT_TRUE(server_config);
  TlsClientOptions client_options;
  client_options.roots = *load_root_store(Pki::get().pem("ca.pem"));
  auto client_config = build_tls_client_config(std::move(client_options));
  ASSERT_TRUE(client_config);

  // Stays empty if the handshake fails or the relay doesn't finish in time, which the ASSERT after
  // the run detects.
  std::optional<core::RelayResult> result;
  std::string at_server, at_client;
  // A TLS record carries at most 16384 bytes of plaintext, so 200000 bytes need at least 13
  // records and many reads.
  const std::string request(200000, 'q');
  const std::string answer = "answer";
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto accepted = co_await accept_tls(*server_config, core::BoxedStream::box(std::move(relay_client_raw)));
    EXPECT_TRUE(accepted) << accepted.error();
    if (!accepted) co_return;
    auto relay = core::relay_streams(std::move(*accepted), core::BoxedStream::box(std::move(relay_server_raw)));
    result = co_await std::move(relay);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto connected = co_await connect_tls(*client_config, core::BoxedStream::box(std::move(client_raw)), "localhost");
    EXPECT_TRUE(connected) << connected.error();
    if (!connected) co_return;
    co_await net::async_write(*connected, net::buffer(request), net::use_awaitable);
    co_await connected->async_shutdown(net::use_awaitable);
    at_client = co_await read_all(*connected);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    // Returns only once the client's half-close has come through the relay, so the answer is sent
    // after the upstream direction has ended.
    at_server = co_await read_all(server);
    co_await net::async_write(server, net::buffer(answer), net::use_awaitable);
    server.close();
  }, net::detached);
  // Returns as soon as no work is left; the ten seconds only bound a hang.
  io.run_for(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, core::RelayOutcome::ClientClosed);
  EXPECT_EQ(at_server.size(), request.size());
  EXPECT_EQ(at_client, answer);
  // Counts plaintext: 200000 bytes up and 6 down, without handshake or record overhead.
  EXPECT_EQ(result->upstream_bytes, request.size());
  EXPECT_EQ(result->downstream_bytes, answer.size());
}

}  // namespace
}  // namespace oxbrow::tls
