// HTTP/2 CONNECT over in-memory connections: the pool's keys, slots, idle limit, pruning and
// reaper on a manual clock; the CONNECT client against our own server side (request head,
// refusals, reuse of a connection up to 100 streams); and the stream adapters' reads, writes,
// flow control and shutdown.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/counters/h2_connect_stats.hpp"
#include "core/duplex_stream.hpp"
#include "protocol/http/h2/connect.hpp"
#include "protocol/http/h2/errors.hpp"
#include "protocol/http/h2/pool.hpp"
#include "protocol/http/h2/session.hpp"
#include "protocol/http/h2/stream.hpp"

namespace oxbrow::protocol::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

core::Hop hop_to(std::string host, uint16_t port, std::optional<std::pair<std::string, std::string>> credentials = {}) {
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Http2};
  hop.endpoint = {std::move(host), port};
  if (credentials) hop.credentials = core::HopCredentials{core::SecretString(credentials->first), core::SecretString(credentials->second)};
  return hop;
}

TEST(H2PoolKey, SharesOnlyBetweenHopsAlikeInEverythingThatLeadsToThem) {
  const core::Hop plain = hop_to("proxy", 443);
  const core::Hop alice = hop_to("proxy", 443, std::pair{"alice", "one"});
  const core::Hop alice_other = hop_to("proxy", 443, std::pair{"alice", "two"});
  const core::Hop socks = [] { auto h = hop_to("socks", 1080); h.protocols = {core::ProtocolKind::Socks5}; return h; }();
  const core::Hop other_socks = [] { auto h = hop_to("socks2", 1080); h.protocols = {core::ProtocolKind::Socks5}; return h; }();
  const std::vector<core::Hop> via_socks{socks};
  const std::vector<core::Hop> via_other{other_socks};

  const H2PoolKey base = H2PoolKey::make({}, alice, 0, std::nullopt);
  EXPECT_EQ(base, H2PoolKey::make({}, hop_to("proxy", 443, std::pair{"alice", "one"}), 0, std::nullopt));
  EXPECT_EQ(H2PoolKeyHash()(base), H2PoolKeyHash()(H2PoolKey::make({}, alice, 0, std::nullopt)));
  struct Case {
    const char* what;
    H2PoolKey key;
  };
  const std::vector<Case> different{
      {"no credentials", H2PoolKey::make({}, plain, 0, std::nullopt)},
      {"another password", H2PoolKey::make({}, alice_other, 0, std::nullopt)},
      {"another position", H2PoolKey::make(via_socks, alice, 1, std::nullopt)},
      {"a local bind", H2PoolKey::make({}, alice, 0, std::string("127.0.0.2:0"))},
  };
  for (const auto& c : different) EXPECT_NE(base, c.key) << c.what;
  EXPECT_NE(H2PoolKey::make(via_socks, alice, 1, std::nullopt), H2PoolKey::make(via_other, alice, 1, std::nullopt));
  // Only a digest of the credentials is kept.
  ASSERT_TRUE(base.credential_digest);
  const std::string digest(base.credential_digest->begin(), base.credential_digest->end());
  EXPECT_EQ(digest.find("one"), std::string::npos);
}

class H2Fixture : public ::testing::Test {
 protected:
  template <class T>
  T run(net::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto body = [&]() -> net::awaitable<void> { result.emplace(co_await std::move(work)); };
    net::co_spawn(io_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) io_.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  // In-memory transports keep their pending handlers themselves: end every connection so that
  // nothing is left holding a session.
  void TearDown() override {
    spare_.clear();
    settle();
  }
  void settle() {
    io_.restart();
    for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
    }
  }

  // A pooled connection over an in-memory transport nobody answers.
  std::shared_ptr<PooledH2Connection> connection_in(H2PoolEntry& entry) {
    auto pair = core::make_duplex_pair(io_.get_executor());
    spare_.push_back(std::move(pair.second));
    auto session = H2Session::start(H2Session::Role::Client, std::move(pair.first));
    auto connection = std::make_shared<PooledH2Connection>(*session, entry.now());
    entry.register_connection(connection);
    return connection;
  }

  net::io_context io_;
  // Goes before the io_context: it hands its sleepers back there.
  core::ManualClock clock_;
  std::vector<core::BoxedStream> spare_;
};

TEST_F(H2Fixture, StreamSlotsStopAt100AndIdleConnectionsAreNotChosen) {
  H2PoolEntry entry(clock_, 60s);
  auto connection = connection_in(entry);
  connection->active_streams = 99;
  EXPECT_EQ(entry.try_acquire_stream(), connection);
  EXPECT_EQ(connection->active_streams.load(), 100u);
  EXPECT_EQ(entry.try_acquire_stream(), nullptr);

  connection->active_streams = 0;
  clock_.advance(120s);
  connection->last_used = entry.now() - std::chrono::nanoseconds(59900ms).count();
  EXPECT_EQ(entry.try_acquire_stream(), connection);
  connection->active_streams = 0;
  connection->last_used = entry.now() - std::chrono::nanoseconds(60s).count();
  EXPECT_EQ(entry.try_acquire_stream(), nullptr);

  connection->last_used = entry.now();
  connection->closed = true;
  EXPECT_EQ(entry.try_acquire_stream(), nullptr);
}

TEST_F(H2Fixture, PruningStartsAt64KeysAndSparesEntriesInUseOrWithConnections) {
  H2ConnectionPool pool(clock_, io_.get_executor());
  for (uint16_t port = 1; port <= 63; ++port) pool.get_or_insert(H2PoolKey::make({}, hop_to("p", port), 0, std::nullopt));
  pool.prune();
  EXPECT_EQ(pool.size(), 63u);
  const H2PoolKey busy_key = H2PoolKey::make({}, hop_to("busy", 1), 0, std::nullopt);
  auto connection = connection_in(*pool.get_or_insert(busy_key));
  EXPECT_EQ(pool.size(), 64u);
  auto held = pool.get_or_insert(H2PoolKey::make({}, hop_to("held", 1), 0, std::nullopt));
  // At 64 keys the unused entries went before the new key was looked up; the one with a
  // connection stayed.
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.get_or_insert(busy_key)->connection_count(), 1u);
  pool.get_or_insert(H2PoolKey::make({}, hop_to("new", 1), 0, std::nullopt));
  EXPECT_EQ(pool.size(), 3u) << "below 64 keys nothing is pruned";
}

TEST_F(H2Fixture, ReaperKeepsBusyConnectionsAndDropsThemOnceIdleWithoutStreams) {
  auto entry = std::make_shared<H2PoolEntry>(clock_, 60s);
  auto connection = connection_in(*entry);
  entry->ensure_reaper(io_.get_executor());
  settle();
  clock_.advance(90s);
  settle();
  EXPECT_EQ(entry->connection_count(), 1u) << "a stream is still open on it";
  connection->active_streams = 0;
  clock_.advance(30s);
  settle();
  EXPECT_EQ(entry->connection_count(), 0u);
  EXPECT_TRUE(connection->closed.load());
  entry.reset();
  clock_.advance(30s);
  settle();
}

// Our own server side as the proxy: answers every CONNECT with `status` and echoes the tunnels
// it opened.
struct FakeProxy {
  std::shared_ptr<H2Session> session;
  std::vector<H2Request> seen;
  int status = 200;
  std::vector<core::BoxedStream> tunnels;
};

net::awaitable<void> serve(std::shared_ptr<FakeProxy> proxy) {
  if (auto [ec] = co_await proxy->session->handshake(); ec) co_return;
  while (auto request = co_await proxy->session->next_request()) {
    const int32_t id = request->stream_id;
    proxy->seen.push_back(std::move(*request));
    auto opened = co_await proxy->session->respond(id, proxy->status, H2HeaderList(), proxy->status == 200);
    if (opened && proxy->status == 200) {
      proxy->tunnels.push_back(make_h2_tunnel_stream(proxy->session, std::move(*opened), co_await net::this_coro::executor));
    }
  }
}

class H2Connect : public H2Fixture {
 protected:
  // A transport whose far end is a new fake proxy.
  core::BoxedStream transport(int status = 200) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    auto proxy = std::make_shared<FakeProxy>();
    proxy->status = status;
    proxy->session = *H2Session::start(H2Session::Role::Server, std::move(pair.second));
    net::co_spawn(io_, serve(proxy), net::detached);
    proxies_.push_back(proxy);
    return std::move(pair.first);
  }
  core::Result<core::BoxedStream, H2ConnectError> open(const core::TargetAddr& target, int status = 200,
                                                       std::optional<core::HopCredentials> credentials = {}) {
    return run(open_h2_connect_stream(key_, std::move(credentials), transport(status), target, pool_));
  }
  std::size_t answered() const {
    std::size_t n = 0;
    for (const auto& p : proxies_) n += p->seen.size();
    return n;
  }
  const H2Request& last_request() const {
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) {
      if (!(*it)->seen.empty()) return (*it)->seen.back();
    }
    throw std::logic_error("no request");
  }

  void TearDown() override {
    for (const auto& proxy : proxies_) proxy->session->close();
    pool_.clear();
    H2Fixture::TearDown();
  }

  H2ConnectionPool pool_{clock_, io_.get_executor()};
  H2PoolKey key_ = H2PoolKey::make({}, hop_to("proxy", 8443), 0, std::nullopt);
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
};

TEST_F(H2Connect, RequestCarriesTheTargetWithItsPortAndTheCredentials) {
  struct Case {
    core::TargetAddr target;
    const char* authority;
  };
  const std::vector<Case> cases{
      {*core::TargetAddr::parse("example.com:443"), "example.com:443"},
      {*core::TargetAddr::parse("example.com:8443"), "example.com:8443"},
      {*core::TargetAddr::parse("[2001:db8::1]:443"), "[2001:db8::1]:443"},
      {*core::TargetAddr::parse("10.0.0.1:80"), "10.0.0.1:80"},
  };
  for (const auto& c : cases) {
    auto opened = open(c.target);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(last_request().method, "CONNECT");
    EXPECT_EQ(last_request().authority, std::optional<std::string>(c.authority));
    EXPECT_FALSE(last_request().path);
    EXPECT_FALSE(last_request().proxy_authorization);
  }
  auto with_user = open(*core::TargetAddr::parse("example.com:443"), 200,
                        core::HopCredentials{core::SecretString("alice"), core::SecretString("")});
  ASSERT_TRUE(with_user);
  ASSERT_TRUE(last_request().proxy_authorization);
  EXPECT_EQ(last_request().proxy_authorization->expose(), "Basic YWxpY2U6");
}

TEST_F(H2Connect, RefusalsFailTheOpenAndRetireTheConnection) {
  auto& stats = core::h2_connect_stats();
  const auto auth_before = stats.auth_failures.load();
  auto refused = open(*core::TargetAddr::parse("example.com:443"), 407);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "H2 protocol error: CONNECT rejected with status 407 Proxy Authentication Required");
  EXPECT_EQ(stats.auth_failures.load(), auth_before + 1);

  // The refusing connection is not chosen again: the next open handshakes over its own transport.
  auto no_content = open(*core::TargetAddr::parse("example.com:443"), 204);
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().to_string(), "H2 protocol error: CONNECT rejected with status 204 No Content");
  EXPECT_EQ(proxies_[1]->seen.size(), 1u);
  auto odd = open(*core::TargetAddr::parse("example.com:443"), 799);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "H2 protocol error: CONNECT rejected with status 799 <unknown status code>");
  EXPECT_EQ(answered(), 3u);
}

TEST_F(H2Connect, OneConnectionCarries100StreamsAndThe101stOpensAnother) {
  auto& stats = core::h2_connect_stats();
  const auto opened_before = stats.connections_opened.load();
  const auto streams_before = stats.streams_opened.load();
  std::vector<core::BoxedStream> streams;
  for (int i = 0; i < 101; ++i) {
    auto opened = open(*core::TargetAddr::parse("example.com:443"));
    ASSERT_TRUE(opened) << i << ": " << opened.error().to_string();
    streams.push_back(std::move(*opened));
  }
  EXPECT_EQ(stats.connections_opened.load() - opened_before, 2u);
  EXPECT_EQ(stats.streams_opened.load() - streams_before, 101u);
  EXPECT_EQ(proxies_.front()->seen.size(), 100u);
  const auto closed_before = stats.streams_closed.load();
  streams.clear();
  settle();
  EXPECT_EQ(stats.streams_closed.load() - closed_before, 101u);
  // The slots are free again: the next open takes the first connection.
  ASSERT_TRUE(open(*core::TargetAddr::parse("example.com:443")));
  EXPECT_EQ(proxies_.front()->seen.size(), 101u);
}

class H2Tunnel : public H2Connect {
 protected:
  void SetUp() override {
    auto opened = open(*core::TargetAddr::parse("example.com:443"));
    ASSERT_TRUE(opened);
    client_ = std::move(*opened);
    ASSERT_EQ(proxies_.back()->tunnels.size(), 1u);
    server_ = &proxies_.back()->tunnels.back();
  }
  std::size_t read(core::BoxedStream& stream, std::size_t room, error_code* ec = nullptr) {
    std::vector<char> buffer(room);
    auto [e, n] = run(stream.async_read_some(net::buffer(buffer), kTuple));
    if (ec) *ec = e;
    return n;
  }
  std::size_t write_all(core::BoxedStream& stream, std::size_t size) {
    std::string data(size, 'x');
    auto [e, n] = run(net::async_write(stream, net::buffer(data), kTuple));
    EXPECT_FALSE(e) << e.message();
    return n;
  }
  core::BoxedStream client_;
  core::BoxedStream* server_ = nullptr;
};

TEST_F(H2Tunnel, AFrameLargerThanTheBufferIsReadInPiecesAndEndStreamReadsAsEof) {
  EXPECT_EQ(write_all(*server_, 16384), 16384u);
  EXPECT_EQ(read(client_, 6144), 6144u);
  EXPECT_EQ(read(client_, 6144), 6144u);
  EXPECT_EQ(read(client_, 6144), 4096u);
  auto [shut] = run(server_->async_shutdown(kTuple));
  EXPECT_FALSE(shut);
  error_code ec;
  EXPECT_EQ(read(client_, 6144, &ec), 0u);
  EXPECT_EQ(ec, net::error::eof);
}

TEST_F(H2Tunnel, FramesThatArriveTogetherFillOneWaitingRead) {
  std::vector<char> buffer(65536);
  std::optional<std::size_t> got;
  client_.async_read_some(net::buffer(buffer), [&](error_code e, std::size_t n) {
    EXPECT_FALSE(e);
    got = n;
  });
  settle();
  // Three DATA frames of at most 16 KiB, written out together.
  EXPECT_EQ(write_all(*server_, 40000), 40000u);
  while (!got) io_.run_one();
  EXPECT_EQ(*got, 40000u);
}

TEST_F(H2Tunnel, EachSideOpensAFullTunnelWindowToItsPeer) {
  const std::string data(kH2TunnelWindow, 'w');
  for (auto [from, to] : {std::pair{&client_, server_}, std::pair{server_, &client_}}) {
    std::optional<std::size_t> written;
    net::async_write(*from, net::buffer(data), [&](error_code e, std::size_t n) {
      EXPECT_FALSE(e);
      written = n;
    });
    settle();
    // Taken whole while nobody reads.
    EXPECT_EQ(written, std::optional<std::size_t>(data.size()));
    std::size_t taken = 0;
    while (taken < data.size()) taken += read(*to, 65536);
  }
}

TEST_F(H2Tunnel, ShutdownSendsEndStreamOnceAndTheSecondFails) {
  auto [first] = run(client_.async_shutdown(kTuple));
  EXPECT_FALSE(first);
  auto [second] = run(client_.async_shutdown(kTuple));
  EXPECT_EQ(second, h2_stream_closed());
  EXPECT_EQ(second.message(), "h2 stream closed");
  error_code ec;
  EXPECT_EQ(read(*server_, 100, &ec), 0u);
  EXPECT_EQ(ec, net::error::eof);
  // The other direction still carries data.
  EXPECT_EQ(write_all(*server_, 10), 10u);
  EXPECT_EQ(read(client_, 100), 10u);
}

TEST_F(H2Tunnel, AWriteBeyondThePeersWindowWaitsAndCountsAStallUntilTheReaderTakesBytes) {
  // The peer opened the tunnel's window and nobody reads on the far side.
  std::string data(kH2TunnelWindow, 'y');
  auto [ec, n] = run(net::async_write(client_, net::buffer(data), kTuple));
  ASSERT_FALSE(ec);
  const auto stalls_before = core::h2_connect_stats().flow_control_stalls.load();
  std::string more(1000, 'z');
  std::optional<std::size_t> written;
  client_.async_write_some(net::buffer(more), [&](error_code e, std::size_t m) {
    EXPECT_FALSE(e);
    written = m;
  });
  settle();
  EXPECT_FALSE(written);
  EXPECT_GT(core::h2_connect_stats().flow_control_stalls.load(), stalls_before);
  std::size_t taken = 0;
  while (taken < data.size()) taken += read(*server_, 65536);
  while (!written) io_.run_one();
  EXPECT_EQ(*written, 1000u);
}

TEST_F(H2Tunnel, ClosingTheStreamCompletesItsPendingReadAndResetsIt) {
  std::optional<error_code> result;
  std::vector<char> buffer(100);
  client_.async_read_some(net::buffer(buffer), [&](error_code e, std::size_t) { result = e; });
  settle();
  client_.close();
  while (!result) io_.run_one();
  EXPECT_EQ(*result, net::error::operation_aborted);
  error_code ec;
  read(*server_, 100, &ec);
  EXPECT_EQ(ec.category(), h2_stream_closed().category());
}

}  // namespace
}  // namespace oxbrow::protocol::http
