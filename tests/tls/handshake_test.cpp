#include "tls/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using testing::Pki;
using namespace std::chrono_literals;
constexpr auto tuple = net::as_tuple(net::use_awaitable);

SharedTlsServerConfig server_config(std::vector<std::string> alpn = {}, bool client_ca = false) {
  auto options = TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  EXPECT_TRUE(options);
  auto keyed = std::move(*options).with_private_key_pem(Pki::get().pem("server.key"));
  EXPECT_TRUE(keyed);
  TlsServerOptions o = std::move(*keyed).with_alpn(std::move(alpn));
  if (client_ca) {
    auto with_ca = std::move(o).with_client_ca_pem(Pki::get().pem("client_ca.pem"));
    EXPECT_TRUE(with_ca);
    o = std::move(*with_ca);
  }
  auto built = build_tls_server_config(std::move(o));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

SharedTlsClientConfig client_config(std::vector<std::string> alpn = {}, bool test_roots = true) {
  TlsClientOptions o;
  o.roots = test_roots ? *load_root_store(Pki::get().pem("ca.pem")) : builtin_root_store();
  o.alpn = std::move(alpn);
  auto built = build_tls_client_config(std::move(o));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

net::awaitable<std::string> read_all(core::BoxedStream& s) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

struct Listener {
  net::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

TEST(TlsHandshake, HalfCloseSendsCloseNotifyWithoutWaitingAndTheOtherDirectionGoesOn) {
  net::io_context io;
  Listener listener{io};
  std::string server_got, client_got;
  std::optional<std::string> server_alpn, client_alpn;
  bool shutdown_done_while_reading = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw = co_await listener.acceptor.async_accept(net::use_awaitable);
    auto config = server_config({"h2", "http/1.1"});
    auto tls = co_await accept_tls(config, core::BoxedStream::box(std::move(raw)));
    EXPECT_TRUE(tls) << tls.error();
    if (!tls) co_return;
    server_alpn = negotiated_alpn(*tls);
    server_got = co_await read_all(*tls);  // ends at the client's close_notify
    const std::string reply = "reply after half-close";
    co_await net::async_write(*tls, net::buffer(reply), net::use_awaitable);
    co_await tls->async_shutdown(net::use_awaitable);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw(io);
    co_await raw.async_connect(listener.acceptor.local_endpoint(), net::use_awaitable);
    auto config = client_config({"http/1.1", "h2"});
    auto tls = co_await connect_tls(config, core::BoxedStream::box(std::move(raw)), "localhost");
    EXPECT_TRUE(tls) << tls.error();
    if (!tls) co_return;
    client_alpn = negotiated_alpn(*tls);
    const std::string request = "request";
    co_await net::async_write(*tls, net::buffer(request), net::use_awaitable);
    // A read is pending while the write half closes: the shutdown must not wait for it.
    bool read_done = false;
    net::co_spawn(io, [&, s = &*tls]() -> net::awaitable<void> {
      client_got = co_await read_all(*s);
      read_done = true;
    }, net::detached);
    co_await tls->async_shutdown(net::use_awaitable);
    shutdown_done_while_reading = !read_done;
    while (!read_done) {
      net::steady_timer t(io, 10ms);
      co_await t.async_wait(net::use_awaitable);
    }
  }, net::detached);
  io.run_for(10s);
  EXPECT_EQ(server_got, "request");
  EXPECT_EQ(client_got, "reply after half-close");
  EXPECT_TRUE(shutdown_done_while_reading);
  EXPECT_EQ(server_alpn, "h2");  // the server's preference wins
  EXPECT_EQ(client_alpn, "h2");
}

TEST(TlsHandshake, PeerClosingDuringTheHandshakeIsTlsHandshakeEof) {
  net::io_context io;
  Listener listener{io};
  std::optional<std::string> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw = co_await listener.acceptor.async_accept(net::use_awaitable);
    auto config = server_config();
    auto tls = co_await accept_tls(config, core::BoxedStream::box(std::move(raw)));
    if (!tls) error = tls.error().to_string();
  }, net::detached);
  tcp::socket quitter(io);
  quitter.connect(listener.acceptor.local_endpoint());
  quitter.close();
  io.run_for(10s);
  EXPECT_EQ(error, "I/O error: tls handshake eof");
}

TEST(TlsHandshake, ServerNamesAreChecked) {
  net::io_context io;
  std::optional<TlsTransportError> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw(io);
    auto config = client_config();
    auto r = co_await connect_tls(config, core::BoxedStream::box(std::move(raw)), "bad name");
    if (!r) error = r.error();
  }, net::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "invalid server name: bad name");
}

// The far side is `openssl s_client`.
struct SClientRun {
  std::optional<TlsTransportError> accept_error;
  std::optional<std::string> alpn;
  std::string received;
  std::string client_output;
};

SClientRun run_s_client(SharedTlsServerConfig config, const std::vector<std::string>& extra_args) {
  SClientRun run;
  net::io_context io;
  Listener listener{io};
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw = co_await listener.acceptor.async_accept(net::use_awaitable);
    auto tls = co_await accept_tls(config, core::BoxedStream::box(std::move(raw)));
    if (!tls) {
      run.accept_error = tls.error();
      co_return;
    }
    run.alpn = negotiated_alpn(*tls);
    std::string line;
    co_await net::async_read_until(*tls, net::dynamic_buffer(line), '\n', net::use_awaitable);
    run.received = line;
    const std::string pong = "pong\n";
    co_await net::async_write(*tls, net::buffer(pong), net::use_awaitable);
    co_await tls->async_shutdown(net::use_awaitable);
    co_await read_all(*tls);
  }, net::detached);
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                                   "-servername", "localhost", "-CAfile", Pki::get().path("ca.pem").string(),
                                   "-verify_return_error", "-quiet"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  test_support::ChildProcess client(argv, {.stderr_mode = test_support::Output::Discard, .input = "ping\n"});
  io.run_for(20s);
  client.wait(20s);
  run.client_output = client.output();
  return run;
}

TEST(TlsAgainstOpenssl, SClientNegotiatesAlpnAndExchangesData) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  SClientRun run = run_s_client(server_config({"h2", "http/1.1"}), {"-alpn", "http/1.1,h2"});
  ASSERT_FALSE(run.accept_error) << *run.accept_error;
  EXPECT_EQ(run.alpn, "h2");
  EXPECT_EQ(run.received, "ping\n");
  EXPECT_EQ(run.client_output, "pong\n");
}

TEST(TlsAgainstOpenssl, ClientCaRefusesAClientWithoutACertificate) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  SClientRun without = run_s_client(server_config({}, true), {});
  ASSERT_TRUE(without.accept_error);
  EXPECT_EQ(without.accept_error->kind(), TlsTransportError::Kind::Io);
  EXPECT_EQ(without.client_output, "");

  SClientRun stranger = run_s_client(server_config({}, true), {"-cert", Pki::get().path("stranger.pem").string(), "-key",
                                                                 Pki::get().path("stranger.key").string()});
  ASSERT_TRUE(stranger.accept_error);

  SClientRun with = run_s_client(server_config({}, true), {"-cert", Pki::get().path("client.pem").string(), "-key",
                                                             Pki::get().path("client.key").string()});
  ASSERT_FALSE(with.accept_error) << *with.accept_error;
  EXPECT_EQ(with.received, "ping\n");
  EXPECT_EQ(with.client_output, "pong\n");
}

// The far side is `openssl s_server -rev`, which answers each line reversed.
test_support::Peer s_server(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-cert", Pki::get().path("server.pem").string(), "-key",
                                Pki::get().path("server.key").string(), "-naccept", "1", "-rev"};
  args.insert(args.end(), extra.begin(), extra.end());
  return test_support::openssl_s_server(args);
}

struct ConnectRun {
  std::optional<TlsTransportError> error;
  std::optional<std::string> alpn;
  std::string answer;
};

ConnectRun connect_to(unsigned short port, SharedTlsClientConfig config, const std::string& name) {
  ConnectRun run;
  net::io_context io;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    tcp::socket raw(io);
    co_await raw.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
    auto tls = co_await connect_tls(config, core::BoxedStream::box(std::move(raw)), name);
    if (!tls) {
      run.error = tls.error();
      co_return;
    }
    run.alpn = negotiated_alpn(*tls);
    const std::string hello = "hello\n";
    co_await net::async_write(*tls, net::buffer(hello), net::use_awaitable);
    std::string line;
    auto [ec, n] = co_await net::async_read_until(*tls, net::dynamic_buffer(line), '\n', tuple);
    run.answer = line.substr(0, n);
  }, net::detached);
  io.run_for(20s);
  return run;
}

TEST(TlsAgainstOpenssl, ClientVerifiesSServerAndOffersAlpn) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  {
    const auto server = s_server({"-alpn", "h2"});
    ASSERT_TRUE(server) << server.error;
    ConnectRun run = connect_to(server.port, client_config({"h2", "http/1.1"}), "localhost");
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(run.alpn, "h2");
    EXPECT_EQ(run.answer, "olleh\n");
  }
  {
    const auto server = s_server({});
    ASSERT_TRUE(server) << server.error;
    ConnectRun run = connect_to(server.port, client_config(), "127.0.0.1");
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(run.alpn, std::nullopt);
  }
}

TEST(TlsAgainstOpenssl, UntrustedOrMisnamedServersAreRefused) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  struct Case {
    const char* name;
    bool test_roots;
    std::string server_name;
  };
  for (const Case& c : {Case{"unknown issuer", false, "localhost"}, Case{"wrong name", true, "example.org"},
                        Case{"wrong address", true, "127.0.0.2"}}) {
    const auto server = s_server({});
    ASSERT_TRUE(server) << server.error;
    ConnectRun run = connect_to(server.port, client_config({}, c.test_roots), c.server_name);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->kind(), TlsTransportError::Kind::Io) << c.name;
    EXPECT_NE(run.error->to_string().find("certificate verify failed"), std::string::npos) << *run.error;
  }
}

}  // namespace
}  // namespace oxbrow::tls
