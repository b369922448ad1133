// HTTP/2 CONNECT over in-memory connections: the pool's keys, slots, idle limit, pruning and
// reaper on a manual clock; the CONNECT client against our own server side (request head,
// refusals, reuse of a connection up to 100 streams); and the stream adapters' reads, writes,
// flow control and shutdown.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
#include "protocol/http/h2/stats.hpp"
#include "core/duplex_stream.hpp"
#include "core/forwarding_stream.hpp"
#include "core/log.hpp"
#include "protocol/http/h2/connect.hpp"
#include "protocol/http/h2/error.hpp"
#include "protocol/http/h2/pool.hpp"
#include "protocol/http/h2/session.hpp"
#include "protocol/http/h2/stream.hpp"
#include "support/loopback.hpp"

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

// Our own server side as the proxy: answers every CONNECT with `status` and keeps the tunnels
// it opened. With a gate it answers each request only once the gate grants it a unit.
struct FakeProxy {
  std::shared_ptr<H2Session> session;
  std::vector<H2Request> seen;
  int status = 200;
  std::vector<core::BoxedStream> tunnels;
  std::shared_ptr<core::async::Semaphore> gate;
  std::vector<core::async::Permit> passed;
};

net::awaitable<void> serve(std::shared_ptr<FakeProxy> proxy) {
  if (auto [ec] = co_await proxy->session->handshake(); ec) co_return;
  while (auto request = co_await proxy->session->next_request()) {
    const int32_t id = request->stream_id;
    proxy->seen.push_back(std::move(*request));
    if (proxy->gate) proxy->passed.push_back(co_await proxy->gate->acquire());
    auto opened = co_await proxy->session->respond(id, proxy->status, H2HeaderList(), proxy->status == 200);
    if (opened && proxy->status == 200) {
      proxy->tunnels.push_back(make_h2_tunnel_stream(proxy->session, std::move(*opened), co_await net::this_coro::executor));
    }
  }
}

// Raw frames of a proxy, each made for the stream of the request it answers.
using Frames = std::vector<uint8_t>;
using FrameMaker = Frames (*)(uint32_t stream);

Frames frame(uint8_t type, uint8_t flags, uint32_t stream, std::initializer_list<uint8_t> payload) {
  const std::size_t n = payload.size();
  Frames out{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), type, flags,
             static_cast<uint8_t>(stream >> 24), static_cast<uint8_t>(stream >> 16), static_cast<uint8_t>(stream >> 8),
             static_cast<uint8_t>(stream)};
  out.insert(out.end(), payload);
  return out;
}
Frames word_frame(uint8_t type, uint32_t stream, uint32_t first, std::optional<uint32_t> second = std::nullopt) {
  auto bytes = [](uint32_t v) { return std::array<uint8_t, 4>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  const auto a = bytes(first);
  if (!second) return frame(type, 0, stream, {a[0], a[1], a[2], a[3]});
  const auto b = bytes(*second);
  return frame(type, 0, stream, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]});
}
constexpr uint32_t kNoError = 0x0, kProtocolError = 0x1, kInternalError = 0x2, kRefusedStream = 0x7;
// HEADERS with END_HEADERS: ":status" 200 (static table entry 8), or 100 as a literal.
Frames ok(uint32_t stream) { return frame(0x1, 0x4, stream, {0x88}); }
Frames interim(uint32_t stream) { return frame(0x1, 0x4, stream, {0x08, 0x03, '1', '0', '0'}); }
Frames data(uint32_t stream) { return frame(0x0, 0x0, stream, {'x'}); }
Frames refuse(uint32_t stream) { return word_frame(0x3, stream, kRefusedStream); }
Frames reset_internal(uint32_t stream) { return word_frame(0x3, stream, kInternalError); }
// GOAWAY naming the stream before this request, or this one, as the last it processed.
Frames goaway_below(uint32_t stream) { return word_frame(0x7, 0, stream - 2, kNoError); }
Frames goaway_at_stream(uint32_t stream) { return word_frame(0x7, 0, stream, kNoError); }
// GOAWAY with an error, and a PING of a length that is a connection error of the client's.
Frames goaway_protocol_error(uint32_t) { return word_frame(0x7, 0, 0, kProtocolError); }
Frames bad_ping(uint32_t) { return frame(0x6, 0, 0, {0, 0, 0, 0, 0, 0, 0}); }
Frames nothing(uint32_t) { return {}; }
// The first byte of a response head, its END_HEADERS never sent.
Frames half_head(uint32_t stream) { return frame(0x1, 0x0, stream, {0x88}); }
// A 200 with its header block continued, and trailers on the tunnel that never end.
Frames continued_ok(uint32_t stream) {
  Frames out = frame(0x1, 0x0, stream, {});
  const Frames rest = frame(0x9, 0x4, stream, {0x88});
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
Frames half_trailers(uint32_t stream) { return frame(0x1, 0x0, stream, {0x00}); }

// What the raw peer answers one request with: frames, then the end of the connection or not.
struct PeerStep {
  std::vector<FrameMaker> makers;
  bool close = false;
};
PeerStep frames(FrameMaker a, FrameMaker b = nothing) { return {{a, b}, false}; }
PeerStep frames_then_close(FrameMaker a, FrameMaker b = nothing) { return {{a, b}, true}; }

// Each frame a raw peer read: its type and payload.
using SeenFrames = std::vector<std::pair<uint8_t, std::string>>;

// With a gate it answers each request only once the gate grants it a unit. `heads` keeps the
// header block of each HEADERS frame it reads, `seen` every frame. It answers no PING.
net::awaitable<void> raw_peer(core::BoxedStream peer, std::vector<PeerStep> script, std::shared_ptr<std::size_t> requests,
                              std::shared_ptr<core::async::Semaphore> gate, std::shared_ptr<std::vector<std::string>> heads,
                              std::shared_ptr<SeenFrames> seen) {
  std::string in;
  std::array<char, 4096> chunk;
  bool greeted = false;
  // Past the client's preface, frame by frame.
  for (std::size_t at = 24;;) {
    while (in.size() < at + 9 ||
           in.size() < at + 9 + ((std::size_t{uint8_t(in[at])} << 16) | (std::size_t{uint8_t(in[at + 1])} << 8) |
                                 uint8_t(in[at + 2]))) {
      auto [ec, n] = co_await peer.async_read_some(net::buffer(chunk), kTuple);
      if (ec) co_return;
      in.append(chunk.data(), n);
    }
    const std::size_t length = (std::size_t{uint8_t(in[at])} << 16) | (std::size_t{uint8_t(in[at + 1])} << 8) | uint8_t(in[at + 2]);
    const uint8_t type = in[at + 3];
    const uint32_t stream = ((uint32_t{uint8_t(in[at + 5])} << 24) | (uint32_t{uint8_t(in[at + 6])} << 16) |
                             (uint32_t{uint8_t(in[at + 7])} << 8) | uint8_t(in[at + 8])) & 0x7fffffff;
    if (type == 0x1 && heads) heads->push_back(in.substr(at + 9, length));
    seen->emplace_back(type, in.substr(at + 9, length));
    at += 9 + length;
    Frames out;
    if (!greeted) {
      greeted = true;
      out = frame(0x4, 0, 0, {});
      const Frames ack = frame(0x4, 0x1, 0, {});
      out.insert(out.end(), ack.begin(), ack.end());
    }
    const bool request = type == 0x1;
    const std::size_t index = request ? (*requests)++ : 0;
    const PeerStep* step = request && index < script.size() ? &script[index] : nullptr;
    std::optional<core::async::Permit> passed;
    if (step && gate) passed.emplace(co_await gate->acquire());
    if (step) {
      for (FrameMaker make : step->makers) {
        const Frames part = make(stream);
        out.insert(out.end(), part.begin(), part.end());
      }
    }
    if (!out.empty()) {
      auto [ec, n] = co_await net::async_write(peer, net::buffer(out), kTuple);
      if (ec) co_return;
    }
    if (step && step->close) {
      peer.close();
      co_return;
    }
  }
}

class H2Connect : public H2Fixture {
 protected:
  // A transport whose far end is a new fake proxy.
  core::BoxedStream transport(int status = 200, std::shared_ptr<core::async::Semaphore> gate = nullptr) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    auto proxy = std::make_shared<FakeProxy>();
    proxy->status = status;
    proxy->gate = std::move(gate);
    proxy->session = *H2Session::start(H2Session::Role::Server, std::move(pair.second));
    net::co_spawn(io_, serve(proxy), net::detached);
    proxies_.push_back(proxy);
    return std::move(pair.first);
  }
  core::Result<core::BoxedStream, H2ConnectError> open(const core::TargetAddr& target, int status = 200,
                                                       std::optional<core::HopCredentials> credentials = {}) {
    return run(open_h2_connect_stream(key_, std::move(credentials), transport(status), target, pool_));
  }
  core::Result<core::BoxedStream, H2ConnectError> open_over(core::BoxedStream transport) {
    return run(open_h2_connect_stream(key_, std::nullopt, std::move(transport), *core::TargetAddr::parse("example.com:443"),
                                      pool_));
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

  // A transport whose far end, in raw frames, answers the first CONNECT with 200 and then says
  // GOAWAY: the connection keeps that tunnel and takes no new stream.
  core::BoxedStream goaway_transport(std::shared_ptr<core::async::Semaphore> gate) {
    return raw_transport({frames(ok, goaway_at_stream)}, nullptr, std::move(gate));
  }
  // A transport whose far end speaks raw frames: its greeting, then for the n-th request the
  // n-th step of `script`; past the script it only reads. `requests` counts the requests seen.
  core::BoxedStream raw_transport(std::vector<PeerStep> script, std::shared_ptr<std::size_t> requests = nullptr,
                                  std::shared_ptr<core::async::Semaphore> gate = nullptr,
                                  std::shared_ptr<std::vector<std::string>> heads = nullptr) {
    auto pair = core::make_duplex_pair(io_.get_executor(), 1 << 20);
    if (!requests) requests = std::make_shared<std::size_t>(0);
    raw_requests_.push_back(requests);
    if (gate) raw_gates_.push_back(gate);
    raw_seen_.push_back(std::make_shared<SeenFrames>());
    net::co_spawn(io_,
                  raw_peer(std::move(pair.second), std::move(script), std::move(requests), std::move(gate), std::move(heads),
                           raw_seen_.back()),
                  net::detached);
    return std::move(pair.first);
  }

  // An open started on the loop; `done` is set once it ends, `result` when it ended without
  // throwing.
  struct Started {
    bool done = false;
    std::optional<core::Result<core::BoxedStream, H2ConnectError>> result;
  };
  std::shared_ptr<Started> start_open(core::BoxedStream transport, net::cancellation_slot slot = {}) {
    auto started = std::make_shared<Started>();
    net::co_spawn(io_, open_into(started, key_, std::move(transport), pool_),
                  net::bind_cancellation_slot(slot, [started](std::exception_ptr) { started->done = true; }));
    return started;
  }
  static net::awaitable<void> open_into(std::shared_ptr<Started> started, H2PoolKey key, core::BoxedStream transport,
                                        H2ConnectionPool& pool) {
    started->result.emplace(co_await open_h2_connect_stream(std::move(key), std::nullopt, std::move(transport),
                                                            *core::TargetAddr::parse("example.com:443"), pool));
  }
  // The key's connection that an open would choose now, its slot given straight back.
  std::shared_ptr<PooledH2Connection> chosen_connection() {
    auto connection = pool_.get_or_insert(key_)->try_acquire_stream();
    if (connection) connection->give_back();
    return connection;
  }

  void TearDown() override {
    // Gated proxies still waiting answer now, so that nothing is left waiting on a gate.
    for (const auto& proxy : proxies_) {
      if (proxy->gate) proxy->gate->add_permits(1000);
    }
    for (const auto& gate : raw_gates_) gate->add_permits(1000);
    for (const auto& proxy : proxies_) proxy->session->close();
    pool_.clear();
    H2Fixture::TearDown();
  }

  H2ConnectionPool pool_{clock_, io_.get_executor()};
  H2PoolKey key_ = H2PoolKey::make({}, hop_to("proxy", 8443), 0, std::nullopt);
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
  std::vector<std::shared_ptr<std::size_t>> raw_requests_;
  std::vector<std::shared_ptr<core::async::Semaphore>> raw_gates_;
  // What each raw peer read, in the order the peers were made.
  std::vector<std::shared_ptr<SeenFrames>> raw_seen_;
};

bool saw_type(const SeenFrames& seen, uint8_t type) {
  return std::any_of(seen.begin(), seen.end(), [type](const auto& frame) { return frame.first == type; });
}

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

// The fields of header blocks as the peer decodes them, in order, with whether each came never
// indexed.
struct DecodedField {
  std::string name;
  std::string value;
  bool never_indexed;
};
std::vector<std::vector<DecodedField>> decode_heads(const std::vector<std::string>& blocks) {
  nghttp2_hd_inflater* inflater = nullptr;
  EXPECT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  std::vector<std::vector<DecodedField>> heads;
  for (const std::string& block : blocks) {
    auto& fields = heads.emplace_back();
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (used < 0) {
        ADD_FAILURE() << "the block does not decode";
        break;
      }
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen),
                          (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (used == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return heads;
}

// The credential stays out of both sides' header tables: every request on a connection carries
// it whole, as a field never to be indexed, and after the other fields.
TEST_F(H2Connect, TheProxyCredentialGoesNeverIndexedOnEveryRequest) {
  auto heads = std::make_shared<std::vector<std::string>>();
  const auto credentials = core::HopCredentials{core::SecretString("alice"), core::SecretString("s3cret")};
  const auto target = *core::TargetAddr::parse("example.com:443");
  auto first = run(open_h2_connect_stream(key_, credentials, raw_transport({frames(ok), frames(ok)}, nullptr, nullptr, heads),
                                          target, pool_));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = run(open_h2_connect_stream(key_, credentials, transport(), target, pool_));
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(heads->size(), 2u) << "both went on the one connection";
  for (const auto& fields : decode_heads(*heads)) {
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.back().name, "proxy-authorization");
    EXPECT_EQ(fields.back().value, "Basic YWxpY2U6czNjcmV0");
    EXPECT_TRUE(fields.back().never_indexed);
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) EXPECT_FALSE(fields[i].never_indexed) << fields[i].name;
  }
}

// Every copy of the credential an open makes is a secret, wiped when it goes, also when the
// request is never sent because the pooled connection it was meant for has ended.
TEST_F(H2Connect, EveryCopyOfTheCredentialIsWipedWhetherTheRequestWentOrNot) {
  const std::string header = "Basic YWxpY2U6czNjcmV0";
  std::vector<std::vector<unsigned char>> wiped;
  core::SecretString::set_wipe_observer_for_tests([&](const unsigned char* p, std::size_t n) {
    if (n >= header.size()) wiped.emplace_back(p, p + n);
  });
  struct Case {
    const char* what;
    bool pooled_ended;
  };
  const std::vector<Case> cases{
      {"sent on the pooled connection", false},
      {"not sent: the pooled connection has ended", true},
  };
  uint16_t port = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    auto first = open(*core::TargetAddr::parse("example.com:443"));
    ASSERT_TRUE(first);
    settle();
    const auto pooled = proxies_.back();
    // The pooled connection's end reaches its session after the open has chosen it.
    if (c.pooled_ended) pooled->session->close();
    wiped.clear();
    auto opened = open(*core::TargetAddr::parse("example.com:443"), 200,
                       core::HopCredentials{core::SecretString("alice"), core::SecretString("s3cret")});
    ASSERT_TRUE(opened) << opened.error().to_string();
    settle();
    EXPECT_EQ(pooled->seen.size(), c.pooled_ended ? 1u : 2u);
    // The copy made for the pooled connection, and the credential itself.
    EXPECT_EQ(wiped.size(), 2u);
    for (const auto& storage : wiped) {
      for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
    }
  }
  core::SecretString::set_wipe_observer_for_tests(nullptr);
}

TEST_F(H2Connect, RefusalsFailTheOpenAndRetireTheConnection) {
  auto& stats = protocol::http::h2_connect_stats();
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
  auto& stats = protocol::http::h2_connect_stats();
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

// A pooled connection that can take no new stream: one whose proxy closed it, and one whose
// proxy said GOAWAY while a tunnel still runs on it. An open passes either by without sending on
// it and retires it; a new connection carries the open and the caller sees no error.
TEST_F(H2Connect, APooledConnectionThatTakesNoNewStreamGivesWayToANewOneWithoutAnError) {
  auto& stats = protocol::http::h2_connect_stats();
  for (const bool goaway : {false, true}) {
    SCOPED_TRACE(goaway ? "GOAWAY from the proxy" : "closed by the proxy");
    key_ = H2PoolKey::make({}, hop_to("proxy", goaway ? 1 : 2), 0, std::nullopt);
    const std::size_t proxies_before = proxies_.size();
    // The answer waits, so that the connection is seen while it still takes streams.
    auto gate = std::make_shared<core::async::Semaphore>(0);
    const auto first = start_open(goaway ? goaway_transport(gate) : transport(200, gate));
    settle();
    const auto stale = chosen_connection();
    ASSERT_TRUE(stale);
    gate->add_permits(1);
    settle();
    ASSERT_TRUE(first->done && first->result && *first->result);
    if (!goaway) proxies_.back()->session->close();
    settle();
    EXPECT_EQ(stale->session->ended(), !goaway);
    EXPECT_NE(chosen_connection(), stale);

    const auto opened_before = stats.connections_opened.load();
    const auto second = start_open(transport());
    settle();
    ASSERT_TRUE(second->done && second->result) << "the open is still waiting";
    ASSERT_TRUE(*second->result) << second->result->error().to_string();
    EXPECT_EQ(stats.connections_opened.load() - opened_before, 1u);
    EXPECT_EQ(proxies_.back()->seen.size(), 1u);
    EXPECT_EQ(answered(), proxies_before == 0 ? 2u : 3u);
    EXPECT_TRUE(stale->closed.load());
    if (goaway) {
      EXPECT_EQ(*raw_requests_.back(), 1u) << "no request went out after the GOAWAY";
    }
    EXPECT_EQ(stale->active_streams.load(), 1u) << "the first tunnel's slot only";
    EXPECT_NE(chosen_connection(), stale);
  }
}

// A pooled connection that the proxy closes or says goodbye on, or that refuses our stream,
// before anything came back on the stream: the request goes out once more, on a new connection
// over the open's own transport, and the caller sees no error. Once anything came back on the
// stream, or it was reset for another reason, the failure is the caller's; and a refusal on the
// new connection is reported too, so that no open goes round in a loop.
TEST_F(H2Connect, ARequestThePooledConnectionLeftUnansweredGoesOnceMoreOnANewConnection) {
  auto& stats = protocol::http::h2_connect_stats();
  struct Case {
    const char* what;
    PeerStep pooled;
    // The new connection's far end refuses the stream too.
    bool fresh_refuses;
    // Empty: the open succeeds.
    std::string error;
    bool retried;
  };
  const std::vector<Case> cases{
      {"GOAWAY below our stream", frames(goaway_below), false, "", true},
      {"GOAWAY below our stream, then the end", frames_then_close(goaway_below), false, "", true},
      {"RST_STREAM with REFUSED_STREAM", frames(refuse), false, "", true},
      {"the end before the response", frames_then_close(nothing), false, "", true},
      {"GOAWAY naming our stream, then the end", frames_then_close(goaway_at_stream), false, "", true},
      {"a refusal on the new connection as well", frames(refuse), true,
       "H2 protocol error: stream error received: REFUSED_STREAM", true},
      {"200 and DATA, then the end", frames_then_close(ok, data), false, "", false},
      {"an interim response, then the end", frames_then_close(interim), false, "H2 protocol error: connection closed", false},
      {"RST_STREAM with INTERNAL_ERROR", frames(reset_internal), false,
       "H2 protocol error: stream error received: INTERNAL_ERROR", false},
  };
  uint16_t port = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    auto pooled_requests = std::make_shared<std::size_t>(0);
    auto first = open_over(raw_transport({frames(ok), c.pooled}, pooled_requests));
    ASSERT_TRUE(first) << first.error().to_string();
    const auto pooled = chosen_connection();
    ASSERT_TRUE(pooled);

    const auto opened_before = stats.connections_opened.load();
    auto fresh_requests = std::make_shared<std::size_t>(0);
    const auto second = start_open(c.fresh_refuses ? raw_transport({frames(refuse)}, fresh_requests) : transport());
    if (!c.fresh_refuses) fresh_requests.reset();
    settle();
    ASSERT_TRUE(second->done && second->result) << "the open is still waiting";
    EXPECT_EQ(*pooled_requests, 2u);
    const std::size_t fresh_seen = fresh_requests ? *fresh_requests : proxies_.back()->seen.size();
    EXPECT_EQ(fresh_seen, c.retried ? 1u : 0u);
    EXPECT_EQ(stats.connections_opened.load() - opened_before, c.retried ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_TRUE(*second->result) << second->result->error().to_string();
    } else {
      ASSERT_FALSE(*second->result);
      EXPECT_EQ(second->result->error().to_string(), c.error);
    }
    EXPECT_NE(chosen_connection(), pooled);
  }
}

TEST_F(H2Connect, AnOpenAbandonedWhileAwaitingTheResponseLeavesTheConnectionAsItWas) {
  auto& stats = protocol::http::h2_connect_stats();
  auto first = open(*core::TargetAddr::parse("example.com:443"));
  ASSERT_TRUE(first);
  const auto connection = chosen_connection();
  ASSERT_EQ(connection->active_streams.load(), 1u);
  auto gate = std::make_shared<core::async::Semaphore>(0);
  proxies_.front()->gate = gate;

  net::cancellation_signal cancel;
  const auto abandoned = start_open(transport(), cancel.slot());
  settle();
  ASSERT_FALSE(abandoned->done);
  EXPECT_EQ(proxies_.front()->seen.size(), 2u) << "the request went out on the pooled connection";
  EXPECT_EQ(connection->active_streams.load(), 2u);
  cancel.emit(net::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(abandoned->done);
  EXPECT_FALSE(abandoned->result) << "the open ends as cancelled, not with an error of the proxy";
  EXPECT_EQ(connection->active_streams.load(), 1u);
  EXPECT_FALSE(connection->closed.load());
  EXPECT_FALSE(connection->session->ended());

  // The connection stays in service: the next open is carried by it.
  gate->add_permits(10);
  const auto opened_before = stats.connections_opened.load();
  auto next = open(*core::TargetAddr::parse("example.com:443"));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(stats.connections_opened.load(), opened_before);
  EXPECT_EQ(proxies_.front()->seen.size(), 3u);
  EXPECT_EQ(connection->active_streams.load(), 2u);
}

// An open given up on a pooled connection whose far side went silent: the connection takes no
// new stream, so the next open is served at once on a new one; it asks the far side for a PING,
// and without an answer within the probe's time it says GOAWAY and ends, failing its tunnels.
TEST_F(H2Connect, AConnectionThatStopsAnsweringTakesNoNewStreamAndEndsWithoutAnAnswerToItsPing) {
  auto first = open_over(raw_transport({frames(ok)}));
  ASSERT_TRUE(first) << first.error().to_string();
  const auto silent = chosen_connection();
  ASSERT_TRUE(silent);
  const auto& seen = *raw_seen_.back();

  net::cancellation_signal cancel;
  const auto abandoned = start_open(transport(), cancel.slot());
  settle();
  ASSERT_FALSE(abandoned->done);
  cancel.emit(net::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(abandoned->done);
  EXPECT_TRUE(saw_type(seen, 0x6)) << "a PING went to the far side";

  const auto next = start_open(transport());
  settle();
  ASSERT_TRUE(next->done && next->result) << "the open waits on the silent connection";
  EXPECT_TRUE(*next->result) << next->result->error().to_string();
  EXPECT_EQ(proxies_.back()->seen.size(), 1u) << "served on a new connection";

  std::optional<std::pair<error_code, std::size_t>> read;
  std::array<char, 16> buffer;
  first->async_read_some(net::buffer(buffer), [&](error_code e, std::size_t n) { read.emplace(e, n); });
  clock_.advance(H2PoolEntry::kProbeTimeout - 1ms);
  settle();
  EXPECT_FALSE(silent->session->ended());
  EXPECT_FALSE(read);
  clock_.advance(1ms);
  settle();
  EXPECT_TRUE(silent->session->ended());
  EXPECT_TRUE(silent->closed.load());
  EXPECT_TRUE(saw_type(seen, 0x7)) << "GOAWAY went out before the end";
  ASSERT_TRUE(read) << "the tunnel still waits";
  EXPECT_TRUE(read->first && read->first != net::error::eof) << read->first.message();
}

// The far side's header blocks have the handshake time from their first frame to their end: a
// response head, or trailers on a tunnel, that never ends makes the connection say GOAWAY and end
// then, failing what waits on it. A head continued in time is read whole.
TEST_F(H2Connect, AHeaderBlockOfTheFarSideThatNeverEndsEndsTheConnectionAtTheHandshakeTime) {
  struct Case {
    const char* what;
    PeerStep step;
    bool tunnel;
  };
  const std::vector<Case> cases{
      {"a response head", frames(half_head), false},
      {"trailers on a tunnel", frames(continued_ok, half_trailers), true},
  };
  uint16_t port = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    const auto started = start_open(raw_transport({c.step}));
    settle();
    const auto& seen = *raw_seen_.back();
    std::optional<error_code> read;
    std::array<char, 16> buffer;
    if (c.tunnel) {
      ASSERT_TRUE(started->done && started->result && *started->result);
      (*started->result)->async_read_some(net::buffer(buffer), [&](error_code e, std::size_t) { read = e; });
    } else {
      ASSERT_FALSE(started->done);
    }
    clock_.advance(kH2HeaderBlockTimeout - 1ms);
    settle();
    EXPECT_FALSE(saw_type(seen, 0x7));
    EXPECT_FALSE(read);
    if (!c.tunnel) {
      EXPECT_FALSE(started->done);
    }
    clock_.advance(1ms);
    settle();
    EXPECT_TRUE(saw_type(seen, 0x7)) << "no GOAWAY";
    if (c.tunnel) {
      ASSERT_TRUE(read);
      EXPECT_TRUE(*read && *read != net::error::eof) << read->message();
    } else {
      ASSERT_TRUE(started->done && started->result);
      ASSERT_FALSE(*started->result);
      EXPECT_EQ(started->result->error().to_string(), "H2 protocol error: Connection timed out");
    }
  }
}

// The client tells the far side at once that it takes no pushed streams.
TEST_F(H2Connect, TheClientsSettingsRefusePush) {
  ASSERT_TRUE(open_over(raw_transport({frames(ok)})));
  const auto& seen = *raw_seen_.back();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, 0x4);
  EXPECT_EQ(seen.front().second, std::string("\x00\x02\x00\x00\x00\x00", 6));
}

// A connection out of service that carries no stream ends at once and leaves the pool, rather
// than holding a place of the far side's until the reaper: one opened for an open whose request
// was refused or given up on, and a retired one once the last of its tunnels has ended.
TEST_F(H2Connect, AConnectionOutOfServiceEndsOnceItCarriesNoStream) {
  auto& stats = protocol::http::h2_connect_stats();
  struct Case {
    const char* what;
    std::function<core::BoxedStream(std::shared_ptr<core::async::Semaphore>)> transport;
    bool abandon;
  };
  const std::vector<Case> cases{
      {"the fresh connection refuses the stream", [this](auto) { return raw_transport({frames(refuse)}); }, false},
      {"the fresh connection answers 407", [this](auto) { return transport(407); }, false},
      {"the open is given up before the fresh connection answers",
       [this](auto gate) { return transport(200, std::move(gate)); }, true},
  };
  uint16_t port = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    const auto entry = pool_.get_or_insert(key_);
    const auto closed_before = stats.connections_closed.load();
    net::cancellation_signal cancel;
    const auto started = start_open(c.transport(std::make_shared<core::async::Semaphore>(0)), cancel.slot());
    settle();
    if (c.abandon) {
      ASSERT_FALSE(started->done);
      EXPECT_EQ(entry->connection_count(), 1u);
      cancel.emit(net::cancellation_type::terminal);
      settle();
    }
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(!started->result || !*started->result);
    EXPECT_EQ(entry->connection_count(), 0u);
    EXPECT_EQ(stats.connections_closed.load() - closed_before, 1u);
  }

  SCOPED_TRACE("a connection retired under a tunnel");
  key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
  const auto entry = pool_.get_or_insert(key_);
  std::optional<core::BoxedStream> tunnel;
  auto first = open_over(raw_transport({frames(ok), frames(reset_internal)}));
  ASSERT_TRUE(first) << first.error().to_string();
  tunnel.emplace(std::move(*first));
  EXPECT_FALSE(open_over(transport()));
  EXPECT_EQ(entry->connection_count(), 1u) << "its tunnel still runs";
  const auto closed_before = stats.connections_closed.load();
  tunnel.reset();
  settle();
  EXPECT_EQ(entry->connection_count(), 0u);
  EXPECT_EQ(stats.connections_closed.load() - closed_before, 1u);
}

TEST_F(H2Connect, TenOpensAtOnceEachOpenTheirOwnConnectionAtMostFourAtATime) {
  auto& stats = protocol::http::h2_connect_stats();
  const auto opened_before = stats.connections_opened.load();
  const auto entry = pool_.get_or_insert(key_);
  // The permits are out while the ten opens start, so that none of them finds a connection.
  std::vector<core::async::Permit> held;
  for (std::size_t i = 0; i < H2PoolEntry::kOpeningPermits; ++i) held.push_back(*entry->opening_semaphore().try_acquire());
  const auto gate = std::make_shared<core::async::Semaphore>(0);
  std::vector<std::shared_ptr<Started>> opens;
  for (int i = 0; i < 10; ++i) opens.push_back(start_open(transport(200, gate)));
  settle();
  EXPECT_EQ(entry->opening_semaphore().waiting(), 10u);
  EXPECT_EQ(answered(), 0u);

  held.clear();
  settle();
  EXPECT_EQ(stats.connections_opened.load() - opened_before, 4u);
  EXPECT_EQ(answered(), 4u);
  EXPECT_EQ(entry->opening_semaphore().waiting(), 6u);
  // One answer ends one opening; the next open that waited opens a connection of its own too.
  gate->add_permits(1);
  settle();
  EXPECT_EQ(stats.connections_opened.load() - opened_before, 5u);
  EXPECT_EQ(entry->opening_semaphore().waiting(), 5u);

  gate->add_permits(9);
  settle();
  for (const auto& started : opens) {
    ASSERT_TRUE(started->done && started->result);
    EXPECT_TRUE(*started->result) << started->result->error().to_string();
  }
  EXPECT_EQ(stats.connections_opened.load() - opened_before, 10u);
  EXPECT_EQ(entry->connection_count(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(proxies_[i]->seen.size(), 1u) << i;
  // An open that starts once connections are registered is carried by one of them.
  gate->add_permits(1);
  ASSERT_TRUE(open(*core::TargetAddr::parse("example.com:443")));
  EXPECT_EQ(stats.connections_opened.load() - opened_before, 10u);
  EXPECT_EQ(answered(), 11u);
}

// The driver's one debug event with the error `logged`, or none.
void expect_driver_event(const core::log::ScopedCapture& capture, const std::optional<std::string>& logged) {
  const auto events = capture.with_message("H2 pooled connection driver terminated with error");
  if (!logged) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::log::Level::debug);
  EXPECT_EQ(events[0].target, "oxbrow_protocol_http::h2_connect");
  EXPECT_EQ(events[0].field("e"), logged);
}

// A connection that fails under its streams says so once, at debug level; one that the proxy
// simply closed says nothing.
TEST_F(H2Fixture, AClientConnectionThatFailsLogsWhyItEnded) {
  struct Case {
    const char* what;
    bool reset;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases{
      {"reset by the proxy", true, "Connection reset by peer"},
      {"closed by the proxy", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LoopbackServer proxy([reset = c.reset](int fd) {
      // The preface, then the client's frames up to its WINDOW_UPDATE, its last: nothing is left
      // unread, so that only the linger option decides between a reset and a close.
      std::vector<unsigned char> bytes(64 * 1024);
      if (::recv(fd, bytes.data(), 24, MSG_WAITALL) != 24) return;
      for (unsigned char type = 0; type != 0x8;) {
        if (::recv(fd, bytes.data(), 9, MSG_WAITALL) != 9) return;
        type = bytes[3];
        const std::size_t length = (std::size_t{bytes[0]} << 16) | (std::size_t{bytes[1]} << 8) | bytes[2];
        if (length > 0 && ::recv(fd, bytes.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return;
      }
      if (reset) {
        const ::linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
    });
    io_.restart();
    net::ip::tcp::socket socket(io_);
    socket.assign(net::ip::tcp::v4(), test_support::connect_loopback(proxy.port()));
    core::log::ScopedCapture capture;
    auto session = *H2Session::start(H2Session::Role::Client, core::BoxedStream::box(std::move(socket)));
    for (int i = 0; i < 100 && !session->ended(); ++i) io_.run_one_for(std::chrono::seconds(5));
    ASSERT_TRUE(session->ended());
    expect_driver_event(capture, c.logged);
  }
}

// A connection that ends with a GOAWAY carrying an error, the proxy's or ours, says so once at
// debug level like one whose transport failed; a goodbye without an error, or a plain close, says
// nothing.
TEST_F(H2Connect, AConnectionEndedByAGoawayWithAnErrorLogsTheError) {
  struct Case {
    const char* what;
    PeerStep step;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases{
      {"GOAWAY received with PROTOCOL_ERROR", frames_then_close(goaway_protocol_error),
       "connection error received: PROTOCOL_ERROR"},
      {"GOAWAY received with PROTOCOL_ERROR, the connection left open", frames(goaway_protocol_error),
       "connection error received: PROTOCOL_ERROR"},
      {"GOAWAY sent with FRAME_SIZE_ERROR", frames(bad_ping), "connection error detected: FRAME_SIZE_ERROR"},
      {"GOAWAY received with NO_ERROR", frames_then_close(goaway_below), std::nullopt},
      {"closed by the proxy", frames_then_close(nothing), std::nullopt},
  };
  uint16_t port = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    core::log::ScopedCapture capture;
    auto opened = open_over(raw_transport({c.step}));
    ASSERT_FALSE(opened) << "the connection gave no answer";
    settle();
    expect_driver_event(capture, c.logged);
  }
}

// A transport that, once stalled, takes writes and never completes them, not even when closed:
// a connection beneath that stopped moving, such as a tunnel of a stalled HTTP/2 hop. The test
// lets the writes go in the end.
struct Stall {
  bool on = false;
  std::vector<core::IoHandler> held;
  void let_go(const net::any_io_executor& executor) {
    for (auto& handler : held) net::post(executor, net::append(std::move(handler), error_code(net::error::operation_aborted), std::size_t{0}));
    held.clear();
  }
};

class StallingTransport final : public core::ForwardingStream {
 public:
  StallingTransport(core::BoxedStream inner, std::shared_ptr<Stall> stall)
      : ForwardingStream(std::move(inner)), stall_(std::move(stall)) {}
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    if (stall_->on) return stall_->held.push_back(std::move(handler));
    ForwardingStream::async_write_some(buffers, std::move(handler));
  }

 private:
  std::shared_ptr<Stall> stall_;
};

// However the connection ends, a write or shutdown whose frames it took ends with it: when the
// library's send fails after framing them, and when the transport never completes their batch.
TEST_F(H2Connect, AWriteOrShutdownWhoseFramesTheConnectionTookEndsWithTheConnection) {
  struct Case {
    const char* what;
    bool shutdown;
    bool stall;
  };
  const std::vector<Case> cases{
      {"a write, the send failing", false, false},
      {"a shutdown, the send failing", true, false},
      {"a write, the connection closed under its batch", false, true},
      {"a shutdown, the connection closed under its batch", true, true},
  };
  uint16_t port = 400;
  const std::string data(1000, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key_ = H2PoolKey::make({}, hop_to("proxy", ++port), 0, std::nullopt);
    auto stall = std::make_shared<Stall>();
    auto opened = open_over(core::BoxedStream(std::make_unique<StallingTransport>(transport(), stall)));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto connection = chosen_connection();
    ASSERT_TRUE(connection);
    std::optional<error_code> result;
    if (c.stall) {
      stall->on = true;
    } else {
      set_h2_send_frames_for_tests([](nghttp2_session* session) {
        const int sent = nghttp2_session_send(session);
        return sent != 0 ? sent : static_cast<int>(NGHTTP2_ERR_NOMEM);
      });
    }
    if (c.shutdown) {
      opened->async_shutdown([&](error_code e) { result = e; });
    } else {
      opened->async_write_some(net::buffer(data), [&](error_code e, std::size_t) { result = e; });
    }
    settle();
    set_h2_send_frames_for_tests(nullptr);
    if (c.stall) {
      EXPECT_FALSE(result) << "the batch is still being written";
      connection->session->close();
      settle();
    }
    EXPECT_TRUE(connection->session->ended());
    EXPECT_TRUE(result) << "still waiting";
    if (result) {
      EXPECT_TRUE(*result);
    }
    stall->let_go(io_.get_executor());
    opened->close();
    settle();
  }
}

net::awaitable<void> request_tunnel(std::shared_ptr<H2Session> client, std::promise<H2StreamRef>& answered) {
  H2HeaderList head{{":method", "CONNECT"}, {":authority", "example.com:443"}};
  H2ConnectResponse response = co_await client->request(std::move(head));
  answered.set_value(response.stream);
}

// After a session's end, work that was dispatched to its strand before the end may still run
// there: what comes later from another thread goes there too while the context runs, so that no
// state of the session is touched from two threads at once (ThreadSanitizer sees such a race).
TEST(H2SessionThreads, WorkAfterTheEndStaysOnTheStrandWhileTheContextRuns) {
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread worker([&io] { io.run(); });
  for (int round = 0; round < 20; ++round) {
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    auto proxy = std::make_shared<FakeProxy>();
    proxy->session = *H2Session::start(H2Session::Role::Server, std::move(pair.second));
    auto client = *H2Session::start(H2Session::Role::Client, std::move(pair.first));
    net::co_spawn(io, serve(proxy), net::detached);
    std::promise<H2StreamRef> answered;
    net::co_spawn(io, request_tunnel(client, answered), net::detached);
    core::BoxedStream tunnel = make_h2_tunnel_stream(client, answered.get_future().get(), io.get_executor());

    std::atomic<int> completed{0};
    std::array<char, 16> first{}, second{};
    // The strand is held, so that the end and the first read wait there one behind the other.
    std::atomic<bool> go{false};
    net::post(client->strand(), [&go] {
      while (!go.load()) std::this_thread::yield();
    });
    client->close();
    tunnel.async_read_some(net::buffer(first), [&completed](error_code, std::size_t) { ++completed; });
    go.store(true);
    while (!client->ended()) std::this_thread::yield();
    tunnel.async_read_some(net::buffer(second), [&completed](error_code, std::size_t) { ++completed; });
    while (completed.load() < 2) std::this_thread::yield();
    std::promise<void> closed;
    net::post(io, [&] {
      tunnel.close();
      proxy->tunnels.clear();
      proxy->session->close();
      closed.set_value();
    });
    closed.get_future().get();
  }
  guard.reset();
  worker.join();
}

// A pooled connection that ends as a request is submitted on it (the library's send failing)
// leaves the request unsent, and the open goes to a new connection, rather than waiting for an
// answer that cannot come.
TEST_F(H2Connect, AnOpenWhoseRequestEndsThePooledConnectionGoesToANewOne) {
  auto first = open(*core::TargetAddr::parse("example.com:443"));
  ASSERT_TRUE(first) << first.error().to_string();
  const auto pooled = chosen_connection();
  // The pooled connection's second request fails; the new connection's first goes.
  set_h2_send_frames_for_tests([](nghttp2_session* session) {
    if (nghttp2_session_get_next_stream_id(session) > 3) return static_cast<int>(NGHTTP2_ERR_NOMEM);
    return nghttp2_session_send(session);
  });
  const auto started = start_open(transport());
  settle();
  set_h2_send_frames_for_tests(nullptr);
  ASSERT_TRUE(started->done && started->result) << "the open still waits";
  EXPECT_TRUE(*started->result) << started->result->error().to_string();
  EXPECT_TRUE(pooled->session->ended());
  EXPECT_EQ(proxies_.back()->seen.size(), 1u);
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
  // The stream hands its connection's slot to the session as it goes, which lets go of it on
  // the loop, while the pool's clock still runs.
  void TearDown() override {
    client_ = core::BoxedStream();
    H2Connect::TearDown();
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
  const auto stalls_before = protocol::http::h2_connect_stats().flow_control_stalls.load();
  std::string more(1000, 'z');
  std::optional<std::size_t> written;
  client_.async_write_some(net::buffer(more), [&](error_code e, std::size_t m) {
    EXPECT_FALSE(e);
    written = m;
  });
  settle();
  EXPECT_FALSE(written);
  EXPECT_GT(protocol::http::h2_connect_stats().flow_control_stalls.load(), stalls_before);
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

TEST_F(H2Tunnel, AWriteTheSessionStillHoldsCountsAsUntakenUntilItIsOnTheTransport) {
  std::string data(kH2TunnelWindow, 'y');
  auto [ec, n] = run(net::async_write(client_, net::buffer(data), kTuple));
  ASSERT_FALSE(ec);
  EXPECT_EQ(client_.untaken_bytes(), 0u);
  std::string more(1000, 'z');
  std::optional<std::size_t> written;
  client_.async_write_some(net::buffer(more), [&](error_code, std::size_t m) { written = m; });
  settle();
  ASSERT_FALSE(written);
  EXPECT_EQ(client_.untaken_bytes(), 1000u);
  EXPECT_EQ(server_->untaken_bytes(), 0u);
  std::size_t taken = 0;
  while (taken < data.size()) taken += read(*server_, 65536);
  while (!written) io_.run_one();
  EXPECT_EQ(client_.untaken_bytes(), 0u);
}

// A frame as it went over the wire.
struct RawFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  Frames bytes;
};

net::awaitable<void> collect(std::shared_ptr<core::BoxedStream> from, std::shared_ptr<Frames> into) {
  std::array<uint8_t, 16384> chunk;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(net::buffer(chunk), kTuple);
    if (ec) co_return;
    into->insert(into->end(), chunk.begin(), chunk.begin() + n);
  }
}

Frames payload_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  Frames out = frame(type, flags, stream, {});
  out[0] = static_cast<uint8_t>(payload.size() >> 16);
  out[1] = static_cast<uint8_t>(payload.size() >> 8);
  out[2] = static_cast<uint8_t>(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A session whose peer the test speaks in raw frames.
class H2RawPeer : public H2Fixture {
 public:
  using H2Fixture::clock_;

  void start(H2Session::Role role) {
    if (session_) session_->close();
    if (raw_) raw_->close();
    auto pair = core::make_duplex_pair(io_.get_executor(), 4 << 20);
    raw_ = std::make_shared<core::BoxedStream>(std::move(pair.second));
    in_ = std::make_shared<Frames>();
    seen_ = 0;
    // A client's preface comes before its first frame.
    skip_ = role == H2Session::Role::Client ? 24 : 0;
    session_ = *H2Session::start(role, std::move(pair.first), clock_);
    net::co_spawn(io_, collect(raw_, in_), net::detached);
  }
  void send(const Frames& bytes) {
    // A loop that ran out of work since stays stopped until told otherwise.
    io_.restart();
    auto [ec, n] = run(net::async_write(*raw_, net::buffer(bytes), kTuple));
    ASSERT_FALSE(ec);
  }
  // The frames on `stream` that came since the last look, once the session has nothing more to
  // do, without the window's updates unless asked for.
  std::vector<RawFrame> sent_on(uint32_t stream, bool updates = false) {
    settle();
    std::vector<RawFrame> out;
    for (;;) {
      const Frames& in = *in_;
      const std::size_t at = seen_ + skip_;
      if (in.size() < at + 9) break;
      const std::size_t length = (std::size_t{in[at]} << 16) | (std::size_t{in[at + 1]} << 8) | in[at + 2];
      if (in.size() < at + 9 + length) break;
      RawFrame f{in[at + 3], in[at + 4],
                 ((uint32_t{in[at + 5]} << 24) | (uint32_t{in[at + 6]} << 16) | (uint32_t{in[at + 7]} << 8) | in[at + 8]) &
                     0x7fffffff,
                 Frames(in.begin() + at, in.begin() + at + 9 + length)};
      seen_ += 9 + length;
      if (f.stream == stream && (updates || f.type != kWindowUpdate)) out.push_back(std::move(f));
    }
    return out;
  }
  static std::vector<Frames> bytes_of(const std::vector<RawFrame>& frames) {
    std::vector<Frames> out;
    for (const auto& f : frames) out.push_back(f.bytes);
    return out;
  }
  void TearDown() override {
    if (session_) session_->close();
    slots_.reset();
    if (raw_) raw_->close();
    H2Fixture::TearDown();
  }

  static constexpr uint8_t kWindowUpdate = 0x8;
  static constexpr uint32_t kCancel = 0x8, kConnectError = 0xa;
  std::shared_ptr<H2Session> session_;
  // Client: the pooled connection whose slot the tunnel holds.
  std::shared_ptr<PooledH2Connection> slots_;
  std::shared_ptr<core::BoxedStream> raw_;
  std::shared_ptr<Frames> in_;
  std::size_t seen_ = 0;
  std::size_t skip_ = 0;
};

Frames end_stream(uint32_t stream) { return frame(0x0, 0x1, stream, {}); }
Frames reset_with(uint32_t stream, uint32_t code) { return word_frame(0x3, stream, code); }

// Our tunnel's END_STREAM stands for the origin's FIN. A tunnel let go after it needs no more of
// the client: while the client has not ended, the stream is reset with NO_ERROR, after the
// END_STREAM; a tunnel let go before its end, or cut, is reset as one that did not end.
TEST_F(H2RawPeer, AServerTunnelLetGoAfterItsEndIsResetWithNoErrorOnlyWhileTheClientHasNotEnded) {
  struct Case {
    const char* what;
    bool client_ended;
    bool ours_ended;
    bool cut;
    std::vector<Frames> after_answer;
  };
  const std::vector<Case> cases{
      {"both ended", true, true, false, {end_stream(1)}},
      {"the client has not ended", false, true, false, {end_stream(1), reset_with(1, kNoError)}},
      {"let go before its end", false, false, false, {reset_with(1, kCancel)}},
      {"the client ended, ours not", true, false, false, {reset_with(1, kCancel)}},
      {"cut after its end", false, true, true, {end_stream(1), reset_with(1, kConnectError)}},
  };
  const std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Literal fields with new names, neither indexed nor Huffman-coded.
  std::string head;
  for (auto [name, value] : {std::pair{":method", "CONNECT"}, std::pair{":authority", "origin:1"}}) {
    head += '\0';
    for (std::string_view part : {name, value}) head += static_cast<char>(part.size()) + std::string(part);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(H2Session::Role::Server);
    Frames hello(preface.begin(), preface.end());
    const Frames settings = frame(0x4, 0, 0, {});
    hello.insert(hello.end(), settings.begin(), settings.end());
    send(hello);
    send(payload_frame(0x1, 0x4, 1, head));
    ASSERT_TRUE(run(session_->next_request()));
    auto opened = run(session_->respond(1, 200, H2HeaderList(), true));
    ASSERT_TRUE(opened);
    auto tunnel = make_h2_tunnel_stream(session_, std::move(*opened), io_.get_executor());
    ASSERT_EQ(bytes_of(sent_on(1)), std::vector<Frames>{ok(1)});
    if (c.client_ended) {
      send(end_stream(1));
      std::array<char, 16> buffer;
      auto [ec, n] = run(tunnel.async_read_some(net::buffer(buffer), kTuple));
      EXPECT_EQ(ec, net::error::eof);
    }
    if (c.ours_ended) {
      auto [ec] = run(tunnel.async_shutdown(kTuple));
      EXPECT_FALSE(ec);
    }
    if (c.cut) {
      tunnel.abort();
    } else {
      tunnel.close();
    }
    EXPECT_EQ(bytes_of(sent_on(1)), c.after_answer);
  }
}

// Toward a far proxy, a tunnel let go after our END_STREAM is not reset at once: the far side may
// still be delivering the upload, which a reset could cut. The session keeps the stream, taking
// what still comes, and the connection's slot with it, until the far side ends or resets it, the
// connection ends, or the wait's bound passes; then it is reset with CANCEL.
TEST_F(H2RawPeer, AClientTunnelLetGoAfterItsEndAwaitsTheFarSidesEndWithinABound) {
  struct Case {
    const char* what;
    std::function<void(H2RawPeer&)> then;
    std::vector<Frames> sent;
  };
  const std::vector<Case> cases{
      {"the far side ends", [](H2RawPeer& t) { t.send(end_stream(1)); }, {}},
      {"the far side resets", [](H2RawPeer& t) { t.send(reset_with(1, kCancel)); }, {}},
      {"the connection ends", [](H2RawPeer& t) { t.session_->close(); }, {}},
      {"the bound passes",
       [](H2RawPeer& t) {
         t.clock_.advance(kH2EndWait - 1ms);
         EXPECT_TRUE(t.sent_on(1).empty());
         EXPECT_EQ(t.slots_->active_streams.load(), 1u);
         t.clock_.advance(1ms);
       },
       {reset_with(1, kCancel)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(H2Session::Role::Client);
    auto entry = std::make_shared<H2PoolEntry>(clock_, 60s);
    slots_ = std::make_shared<PooledH2Connection>(session_, entry->now());
    entry->register_connection(slots_);
    std::optional<H2ConnectResponse> response;
    net::co_spawn(io_, session_->request({{":method", "CONNECT"}, {":authority", "origin:1"}}),
                  [&](std::exception_ptr, H2ConnectResponse r) { response = std::move(r); });
    Frames greeting = frame(0x4, 0, 0, {});
    for (const Frames& more : {frame(0x4, 0x1, 0, {}), ok(1)}) greeting.insert(greeting.end(), more.begin(), more.end());
    send(greeting);
    settle();
    ASSERT_TRUE(response && response->status == 200);
    core::BoxedStream tunnel(std::make_unique<H2ConnectStream>(session_, std::move(response->stream), io_.get_executor(),
                                                               H2StreamLease(slots_, entry)));
    sent_on(1);
    const std::string upload = "upload";
    EXPECT_FALSE(std::get<0>(run(net::async_write(tunnel, net::buffer(upload), kTuple))));
    EXPECT_FALSE(std::get<0>(run(tunnel.async_shutdown(kTuple))));
    EXPECT_EQ(bytes_of(sent_on(1)), (std::vector<Frames>{payload_frame(0x0, 0, 1, "upload"), end_stream(1)}));
    tunnel.close();
    EXPECT_TRUE(sent_on(1).empty());
    EXPECT_EQ(slots_->active_streams.load(), 1u);
    // What still comes is taken, past the tunnel's window's first half.
    const std::string chunk(16384, 'd');
    for (int i = 0; i < 40; ++i) send(payload_frame(0x0, 0, 1, chunk));
    const auto updates = sent_on(1, true);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front().type, kWindowUpdate);
    c.then(*this);
    EXPECT_EQ(bytes_of(sent_on(1)), c.sent);
    EXPECT_EQ(slots_->active_streams.load(), 0u);
  }
}

}  // namespace
}  // namespace oxbrow::protocol::http
