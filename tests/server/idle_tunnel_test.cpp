// Tunnels whose engine side is a decorated stream (Shadowsocks, TLS, WebSocket in either role,
// TLS inside WebSocket, ShadowsocksR plugins), relayed to a plain origin over loopback: an idle tunnel holds no relay buffer and
// no buffer of its stream layers, before its first byte and after bursts both ways, and every
// byte of every burst arrives as sent.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "core/buffer_pool.hpp"
#include "core/relay.hpp"
#include "protocol/shadowsocks/plugin.hpp"
#include "protocol/shadowsocks/stream.hpp"
#include "protocol/websocket/handshake.hpp"
#include "tls/handshake.hpp"
#include "support/heap.hpp"
#include "tls/tls_fixture.hpp"

namespace oxbrow::server {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What a tunnel may hold beyond its streams' state when idle: the relay's frames and state, a
// few KiB. A relay or stream buffer is 64 KiB or more. Without the address sanitizer the count
// (malloc's, or the thread sanitizer's) also holds what the allocator keeps for reuse and the
// library state made on a first bulk transfer, some tens of KiB; still below one buffer.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kIdleSlack = 16 * 1024;
#else
constexpr long long kIdleSlack = 48 * 1024;
#endif

// Heap bytes in use by the whole process, but for the buffers the thread's pool keeps for the
// next taker.
long long heap_in_use() {
  return test_support::heap_bytes_in_use() - static_cast<long long>(core::BufferPool::this_thread().kept_bytes());
}

std::pair<tcp::socket, tcp::socket> tcp_pair(net::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  return {std::move(a), acceptor.accept()};
}

// The relay's side of the tunnel and the test's far end of it.
struct Tunnel {
  core::BoxedStream engine;
  core::BoxedStream peer;
};

using Open = std::function<net::awaitable<Tunnel>(core::BoxedStream engine, core::BoxedStream peer)>;

net::awaitable<Tunnel> shadowsocks(core::BoxedStream engine, core::BoxedStream peer) {
  using namespace protocol::shadowsocks;
  const auto method = ShadowsocksMethod::Aes256Gcm;
  const KeyBytes master = derive_master_key(as_bytes("pw"));
  const std::vector<uint8_t> salt(salt_len(method), 0x5A);
  auto cipher = [&] { return AeadCipher::create(method, derive_subkey(method, master.bytes(), salt).bytes()).value(); };
  // The client's salt and first chunk are taken as read, as the accept side leaves them.
  Tunnel tunnel{ShadowsocksStream::server_side(std::move(engine), method, as_bytes("pw"), cipher(), {}, 0),
                ShadowsocksStream::client_side(std::move(peer), method, master, cipher())};
  // A byte each way keys the server's direction, so that its cipher is not counted as a buffer.
  char byte = 'b';
  co_await net::async_write(tunnel.engine, net::buffer(&byte, 1), net::use_awaitable);
  co_await net::async_read(tunnel.peer, net::buffer(&byte, 1), net::use_awaitable);
  co_return tunnel;
}

net::awaitable<Tunnel> tls(core::BoxedStream engine, core::BoxedStream peer) {
  using tls::testing::Pki;
  auto options = tls::TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  auto keyed = std::move(*options).with_private_key_pem(Pki::get().pem("server.key"));
  auto server_config = tls::build_tls_server_config(std::move(*keyed));
  tls::TlsClientOptions client_options;
  client_options.roots = *tls::load_root_store(Pki::get().pem("ca.pem"));
  auto client_config = tls::build_tls_client_config(std::move(client_options));
  auto [accepted, connected] = co_await (tls::accept_tls(*server_config, std::move(engine)) &&
                                         tls::connect_tls(*client_config, std::move(peer), "localhost"));
  EXPECT_TRUE(accepted && connected);
  if (!accepted || !connected) co_return Tunnel{};
  co_return Tunnel{std::move(*accepted), std::move(*connected)};
}

net::awaitable<Tunnel> websocket(core::BoxedStream engine, core::BoxedStream peer) {
  using namespace protocol::websocket;
  auto [accepted, connected] = co_await (websocket_server_handshake(std::move(engine), std::nullopt) &&
                                         websocket_client_handshake(std::move(peer), "127.0.0.1", 80));
  EXPECT_TRUE(accepted && connected);
  if (!accepted || !connected) co_return Tunnel{};
  co_return Tunnel{std::move(accepted->stream), std::move(*connected)};
}

// The engine dials a WebSocket upstream: its side is the client role, which masks what it sends.
net::awaitable<Tunnel> websocket_upstream(core::BoxedStream engine, core::BoxedStream peer) {
  using namespace protocol::websocket;
  auto [connected, accepted] = co_await (websocket_client_handshake(std::move(engine), "127.0.0.1", 80) &&
                                         websocket_server_handshake(std::move(peer), std::nullopt));
  EXPECT_TRUE(connected && accepted);
  if (!connected || !accepted) co_return Tunnel{};
  co_return Tunnel{std::move(*connected), std::move(accepted->stream)};
}

// Every framing plugin, layered, as a ShadowsocksR hop and its server speak once their
// handshakes are done.
net::awaitable<Tunnel> ssr_plugins(core::BoxedStream engine, core::BoxedStream peer) {
  using protocol::shadowsocks::SsrPlugin;
  using protocol::shadowsocks::SsrPluginStream;
  const protocol::shadowsocks::SsrPluginList plugins{SsrPlugin::Tls12TicketAuth, SsrPlugin::VerifySimple,
                                                     SsrPlugin::VerifyDeflate};
  co_return Tunnel{SsrPluginStream::wrap(std::move(engine), plugins), SsrPluginStream::wrap(std::move(peer), plugins)};
}

net::awaitable<Tunnel> tls_in_websocket(core::BoxedStream engine, core::BoxedStream peer) {
  Tunnel carrier = co_await websocket(std::move(engine), std::move(peer));
  if (!carrier.engine) co_return carrier;
  co_return co_await tls(std::move(carrier.engine), std::move(carrier.peer));
}

struct Case {
  const char* name;
  Open open;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Shadowsocks", shadowsocks},
    {"Tls", tls},
    {"WebSocket", websocket},
    {"WebSocketUpstream", websocket_upstream},
    {"TlsInWebSocket", tls_in_websocket},
    {"SsrPlugins", ssr_plugins},
};

// A pattern that shows a lost, repeated or shifted byte, different for each burst.
std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed * 7) & 0xFF);
  return s;
}

// Sends `sent` from `from` while `to` reads exactly as much into `got`.
template <class From, class To>
void spawn_burst(net::io_context& io, From& from, To& to, const std::string& sent, std::string& got, int& done) {
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await net::async_write(from, net::buffer(sent), net::use_awaitable);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got.assign(sent.size(), '\0');
    auto [ec, n] = co_await net::async_read(to, net::buffer(got), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    got.resize(n);
    ++done;
  }, net::detached);
}

// Runs what is ready until nothing is: every byte sent has been relayed and each direction
// waits for its source. The context may have run out of work meanwhile; it runs again later.
void settle(net::io_context& io) {
  for (int quiet = 0; quiet < 3;) quiet = io.poll() == 0 ? quiet + 1 : 0;
  io.restart();
}

class IdleDecoratedTunnel : public ::testing::TestWithParam<Case> {};

TEST_P(IdleDecoratedTunnel, HoldsNoBufferWhenIdleAndCarriesEveryByteOfItsBursts) {
  net::io_context io;
  auto [engine_raw, peer_raw] = tcp_pair(io);
  auto [relay_server, origin] = tcp_pair(io);
  std::optional<Tunnel> tunnel;
  net::co_spawn(io, GetParam().open(core::BoxedStream::box(std::move(engine_raw)), core::BoxedStream::box(std::move(peer_raw))),
                [&](std::exception_ptr e, Tunnel t) {
                  if (e) std::rethrow_exception(e);
                  tunnel.emplace(std::move(t));
                });
  while (!tunnel && io.run_one_for(10s) != 0) {
  }
  ASSERT_TRUE(tunnel && tunnel->engine && tunnel->peer);
  // The thread's random generator, which masks WebSocket frames and pads ShadowsocksR ones, makes
  // its state at its first use: once a thread, not a tunnel's.
  uint8_t random = 0;
  ASSERT_EQ(RAND_bytes(&random, 1), 1);
  settle(io);
  tunnel->engine.release_buffers();
  tunnel->peer.release_buffers();
  const long long before = heap_in_use();

  std::optional<core::RelayResult> result;
  net::co_spawn(io, core::relay_streams(std::move(tunnel->engine), core::BoxedStream::box(std::move(relay_server))),
                [&](std::exception_ptr, core::RelayResult r) { result = r; });
  settle(io);
  EXPECT_LT(heap_in_use(), before + kIdleSlack) << "before the first byte: " << heap_in_use() - before;

  // Small, a relay buffer's worth and more, and bulk: each way at once, then an idle spell.
  const std::size_t sizes[] = {1, 1500, 100'000, 3 << 20, 10};
  std::size_t seed = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    {
      const std::string up = pattern(size, ++seed);
      const std::string down = pattern(size, ++seed);
      std::string at_origin, at_peer;
      int done = 0;
      spawn_burst(io, tunnel->peer, origin, up, at_origin, done);
      spawn_burst(io, origin, tunnel->peer, down, at_peer, done);
      while (done < 2 && io.run_one_for(20s) != 0) {
      }
      ASSERT_EQ(done, 2) << "the burst got stuck";
      EXPECT_TRUE(at_origin == up) << "upstream bytes differ";
      EXPECT_TRUE(at_peer == down) << "downstream bytes differ";
    }
    settle(io);
    tunnel->peer.release_buffers();
    EXPECT_LT(heap_in_use(), before + kIdleSlack) << "idle after the burst: " << heap_in_use() - before;
  }

  tunnel->peer.close();
  origin.close();
  while (!result && io.run_one_for(10s) != 0) {
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->upstream_bytes, result->downstream_bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdleDecoratedTunnel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace oxbrow::server
