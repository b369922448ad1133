#include "core/stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async/semaphore.hpp"
#include "core/duplex_stream.hpp"
#include "core/forwarding_stream.hpp"
#include "core/buffered_reader.hpp"
#include "core/limited_stream.hpp"
#include "core/prefixed_stream.hpp"
#include "core/stream_io.hpp"

namespace oxbrow::core {
namespace {

using net::ip::tcp;
namespace websocket = boost::beast::websocket;

struct TcpPair {
  tcp::socket client;
  tcp::socket server;
};

// Connects and accepts on one thread without a deadlock: the kernel completes the handshake into
// the listen queue, so connect() returns before accept() is called. Port 0 lets the kernel pick a
// free port, which local_endpoint() then reports. The acceptor closes on return, and the accepted
// connection is not affected by that.
TcpPair connected_pair(net::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Drives f to its end on io. The references captured here stay valid because io.run() returns
// before f and done leave scope. An exception in f is rethrown from the completion handler and so
// comes out of io.run(). If the loop runs out of work while f is still suspended, io.run() returns
// normally, and only done tells that f never finished. The context is left stopped, so a second
// call on the same io would need a restart() first.
template <class F>
void run(net::io_context& io, F f) {
  bool done = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await f();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  ASSERT_TRUE(done);
}

TEST(BoxedStream, TcpSocketReadWriteAndHalfClose) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  BoxedStream boxed = BoxedStream::box(std::move(client));
  EXPECT_NE(boxed.tcp_socket(), nullptr);
  EXPECT_TRUE(boxed.is_write_vectored());
  run(io, [&]() -> net::awaitable<void> {
    std::string a = "hello ", b = "world";
    std::vector<net::const_buffer> bufs{net::buffer(a), net::buffer(b)};
    co_await net::async_write(boxed, bufs, net::use_awaitable);
    co_await boxed.async_shutdown(net::use_awaitable);

    std::string got(11, '\0');
    co_await net::async_read(server, net::buffer(got), net::use_awaitable);
    EXPECT_EQ(got, "hello world");
    // The 11 bytes of "hello " and "world" have all been taken by now, so this read can meet
    // nothing but the half-close. as_tuple hands the end of stream back as a value; plain
    // use_awaitable would throw it.
    char extra;
    auto [ec, n] = co_await server.async_read_some(net::buffer(&extra, 1), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, net::error::eof);

    // The read direction still works after the half-close.
    co_await net::async_write(server, net::buffer(std::string("back")), net::use_awaitable);
    std::string back(4, '\0');
    co_await net::async_read(boxed, net::buffer(back), net::use_awaitable);
    EXPECT_EQ(back, "back");
  });
}

TEST(BoxedStream, ReadIsCancelledThroughItsSlot) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  BoxedStream boxed = BoxedStream::box(std::move(client));
  net::cancellation_signal signal;
  error_code got;
  char byte;
  boxed.async_read_some(net::buffer(&byte, 1),
                        net::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) { got = ec; }));
  // The signal fires from inside the loop, once the read above has been started. The server end
  // stays open and sends nothing, so cancellation is the one thing that can complete the read and
  // let io.run() return.
  net::post(io, [&] { signal.emit(net::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(got, net::error::operation_aborted);
}

// Records the order in which the inner stream and the permit go away.
struct Journal {
  std::vector<std::string> events;
};

// An inner stream without a socket: writes and its own destruction go into the journal, and every
// operation completes through post, so no handler runs inside the call that started it. It reports
// vectored writes as supported, which lets a test see a wrapper answer otherwise.
class RecordingStream final : public StreamImpl {
 public:
  RecordingStream(net::any_io_executor ex, std::shared_ptr<Journal> journal) : ex_(ex), journal_(journal) {}
  ~RecordingStream() override { journal_->events.push_back("stream closed"); }
  net::any_io_executor get_executor() noexcept override { return ex_; }
  void async_read_some(const MutableBufferList&, IoHandler h) override {
    net::post(ex_, net::append(std::move(h), error_code{}, std::size_t{0}));
  }
  void async_write_some(const ConstBufferList& bufs, IoHandler h) override {
    std::string seen;
    // Each slice gets its own brackets, so the journal shows how the data was cut up: three slices
    // passed through whole would read "[][abc][def]", and the middle one alone reads "[abc]".
    for (const auto& b : bufs) seen += "[" + std::string(static_cast<const char*>(b.data()), b.size()) + "]";
    journal_->events.push_back("write " + seen);
    // Accept two bytes at most, to show the reported count is the inner one.
    net::post(ex_, net::append(std::move(h), error_code{}, std::min<std::size_t>(2, bufs.total_size())));
  }
  void async_shutdown(ShutdownHandler h) override { net::post(ex_, net::append(std::move(h), error_code{})); }
  bool is_write_vectored() const noexcept override { return true; }
  void close() noexcept override {}

 private:
  net::any_io_executor ex_;
  std::shared_ptr<Journal> journal_;
};

// The move constructor leaves the source's journal null, and the destructor then stays silent.
// Without that, each temporary on the way into limit_stream would log a "permit returned" of its
// own and spoil the expected order.
struct RecordingPermit {
  std::shared_ptr<Journal> journal;
  RecordingPermit(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  RecordingPermit(RecordingPermit&& other) noexcept : journal(std::move(other.journal)) {}
  ~RecordingPermit() {
    if (journal) journal->events.push_back("permit returned");
  }
};

TEST(LimitedStream, VectoredWriteOffersOnlyTheFirstNonEmptySlice) {
  net::io_context io;
  auto journal = std::make_shared<Journal>();
  BoxedStream limited = limit_stream(BoxedStream(std::make_unique<RecordingStream>(io.get_executor(), journal)),
                                     RecordingPermit(journal));
  EXPECT_FALSE(limited.is_write_vectored());
  std::string empty, second = "abc", third = "def";
  std::vector<net::const_buffer> bufs{net::buffer(empty), net::buffer(second), net::buffer(third)};
  // 99 is a count this write cannot report, so a handler that never runs fails the check below.
  // The inner stream takes min(2, 3) = 2 bytes of "abc", and that 2 has to come back as it is.
  std::size_t written = 99;
  limited.async_write_some(bufs, [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  io.run();
  EXPECT_EQ(written, 2u);
  // A single event also shows that the short write was not retried: the leftover "c" is up to the
  // caller. The assertion guards the index on the next line.
  ASSERT_EQ(journal->events.size(), 1u);
  EXPECT_EQ(journal->events[0], "write [abc]");
}

TEST(LimitedStream, DropClosesTheStreamBeforeReturningThePermit) {
  net::io_context io;
  auto journal = std::make_shared<Journal>();
  {
    BoxedStream limited = limit_stream(BoxedStream(std::make_unique<RecordingStream>(io.get_executor(), journal)),
                                       RecordingPermit(journal));
  }
  // The test holds its own reference to the journal, so both destructors can still write to it. In
  // the reverse order a permit would be free for the next connection while the old one was still
  // open.
  EXPECT_EQ(journal->events, (std::vector<std::string>{"stream closed", "permit returned"}));
}

TEST(LimitedStream, DroppedTcpConnectionIsClosedWhenThePermitReturns) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  // Looks at the peer at the very moment the permit is given back. The read in the destructor
  // blocks, so a stream still open at that point would hang the test rather than fail an
  // expectation. Moving nulls peer, so that only the final holder does the read; a moved-from
  // temporary would otherwise block while the connection is still up.
  struct PeerCheckPermit {
    tcp::socket* peer;
    bool* peer_saw_eof;
    PeerCheckPermit(tcp::socket* p, bool* seen) : peer(p), peer_saw_eof(seen) {}
    PeerCheckPermit(PeerCheckPermit&& o) noexcept : peer(std::exchange(o.peer, nullptr)), peer_saw_eof(o.peer_saw_eof) {}
    ~PeerCheckPermit() {
      if (!peer) return;
      char byte;
      error_code ec;
      peer->read_some(net::buffer(&byte, 1), ec);
      *peer_saw_eof = ec == net::error::eof;
    }
  };
  bool peer_saw_eof = false;
  {
    BoxedStream limited = limit_stream(BoxedStream::box(std::move(server)), PeerCheckPermit(&client, &peer_saw_eof));
    EXPECT_NE(limited.tcp_socket(), nullptr);
  }
  EXPECT_TRUE(peer_saw_eof);
}

TEST(LimitedStream, ListenerPermitReturnsWhenTheConnectionIsDropped) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  async::Semaphore connections(1);
  std::optional<async::Permit> permit = connections.try_acquire();
  ASSERT_TRUE(permit);
  // The one permit now lives inside the limited stream, and the optional keeps only a moved-from
  // shell. From here the stream's lifetime decides when the semaphore gets its slot back.
  BoxedStream limited = limit_stream(BoxedStream::box(std::move(server)), std::move(*permit));
  EXPECT_EQ(connections.available(), 0u);
  // Assigning an empty stream destroys the old one on the spot, without any turn of the loop. Both
  // effects are therefore visible at once: the count is back at 1 and the client's blocking read
  // finds the end of stream.
  limited = BoxedStream();
  EXPECT_EQ(connections.available(), 1u);
  char byte;
  error_code ec;
  client.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

// A decorator that changes nothing: everything, the socket included, is the inner stream's.
class PassThrough final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
};

TEST(ForwardingStream, ForwardsEveryOperationAndKeepsTheSocketReachable) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  BoxedStream inner = BoxedStream::box(std::move(client));
  // Taken before inner is moved away. The equality below holds only if boxing and decorating leave
  // the socket object at the same address, which a caller that keeps this pointer depends on.
  tcp::socket* socket = inner.tcp_socket();
  BoxedStream decorated(std::make_unique<PassThrough>(std::move(inner)));
  EXPECT_EQ(decorated.tcp_socket(), socket);
  EXPECT_TRUE(decorated.is_write_vectored());
  run(io, [&]() -> net::awaitable<void> {
    std::string a = "one ", b = "two";
    std::vector<net::const_buffer> bufs{net::buffer(a), net::buffer(b)};
    co_await net::async_write(decorated, bufs, net::use_awaitable);
    co_await decorated.async_shutdown(net::use_awaitable);
    std::string got(7, '\0');
    co_await net::async_read(server, net::buffer(got), net::use_awaitable);
    EXPECT_EQ(got, "one two");
    co_await net::async_write(server, net::buffer(std::string("back")), net::use_awaitable);
    std::string back(4, '\0');
    co_await net::async_read(decorated, net::buffer(back), net::use_awaitable);
    EXPECT_EQ(back, "back");
  });
  decorated.close();
  char byte;
  error_code ec;
  server.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

// A layer that transforms nothing here but names only the socket at the bottom, as framing
// layers do: the default abort resets that socket.
class BaseSocketOnly final : public StreamImpl {
 public:
  // Owns the layer beneath. Reads, writes and shutdowns arrive with handler and buffer list
  // already in the form StreamImpl uses, so they go straight to the inner implementation.
  // tcp_socket() is not overridden here, which leaves base_socket() as the way down to the socket.
  explicit BaseSocketOnly(BoxedStream inner) : inner_(std::move(inner)) {}
  net::any_io_executor get_executor() noexcept override { return inner_.get_executor(); }
  void async_read_some(const MutableBufferList& b, IoHandler h) override { inner_.impl()->async_read_some(b, std::move(h)); }
  void async_write_some(const ConstBufferList& b, IoHandler h) override { inner_.impl()->async_write_some(b, std::move(h)); }
  void async_shutdown(ShutdownHandler h) override { inner_.impl()->async_shutdown(std::move(h)); }
  bool is_write_vectored() const noexcept override { return false; }
  tcp::socket* base_socket() noexcept override { return inner_.base_socket(); }
  void close() noexcept override { inner_.close(); }

 private:
  BoxedStream inner_;
};

TEST(BoxedStream, AbortResetsTheSocketBeneathEveryLayerAndCloseEndsItCleanly) {
  struct Layer {
    const char* name;
    std::function<BoxedStream(BoxedStream)> wrap;
  };
  // limit_stream takes its permit type as it comes, and this test has nothing to count, so an
  // empty struct does.
  struct NoPermit {};
  const Layer layers[] = {
      {"the socket itself", [](BoxedStream s) { return s; }},
      {"a forwarding decorator", [](BoxedStream s) { return BoxedStream(std::make_unique<PassThrough>(std::move(s))); }},
      {"a prefixed stream", [](BoxedStream s) { return BoxedStream(std::make_unique<PrefixedStream>(std::vector<uint8_t>{1}, std::move(s))); }},
      {"a limited stream", [](BoxedStream s) { return limit_stream(std::move(s), NoPermit{}); }},
      {"a boxed buffered reader", [](BoxedStream s) { return BoxedStream::box(BufferedReader(std::move(s))); }},
      {"a layer naming only its base socket", [](BoxedStream s) { return BoxedStream(std::make_unique<BaseSocketOnly>(std::move(s))); }},
  };
  for (const Layer& layer : layers) {
    // Either ending uses up the connection, so each of the six layers gets a fresh context and
    // socket pair for abort and another for close, twelve connections in all.
    for (const bool abort : {true, false}) {
      SCOPED_TRACE(std::string(layer.name) + (abort ? ", aborted" : ", closed"));
      net::io_context io;
      auto [client, server] = connected_pair(io);
      BoxedStream stream = layer.wrap(BoxedStream::box(std::move(client)));
      if (abort) stream.abort();
      else stream.close();
      char byte;
      error_code ec;
      // No data was ever sent, so this read reports just how the connection ended: a reset after
      // abort(), an orderly end after close(). The stream is still alive here, so the result comes
      // from the call itself and not from a destructor.
      server.read_some(net::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, abort ? error_code(net::error::connection_reset) : error_code(net::error::eof)) << ec.message();
    }
  }
}

// Asking whether a read would wait takes nothing from the socket: a reset waiting there is
// still what the read meets, not an end of stream.
TEST(BoxedStream, AResetStaysForTheReadAfterAskingWhetherOneWouldWait) {
  net::io_context io;
  auto [client, server] = connected_pair(io);
  BoxedStream stream = BoxedStream::box(std::move(client));
  // Lingering with a timeout of zero makes close() send a reset instead of the usual orderly end.
  server.set_option(net::socket_base::linger(true, 0));
  server.close();
  // Spins until the reset has crossed the loopback, asking again and again on purpose. A query
  // that fetched the socket's pending error would also clear it, and the read below would then see
  // a plain end of stream. The wait inside the coroutine has to leave the error in place as well.
  while (!stream.readable_now()) {
  }
  run(io, [&]() -> net::awaitable<void> {
    co_await stream.async_wait_readable(net::use_awaitable);
    char byte;
    auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, net::error::connection_reset) << ec.message();
  });
}

// The peer writes `chunks` one write each, then half-closes.
DuplexPair peer_sending(net::io_context& io, std::vector<std::string> chunks) {
  // Only queues the sender: nothing is written until io runs, and then its writes take turns with
  // the reader on the same loop. The chunks live in the lambda, which co_spawn keeps for as long
  // as the coroutine runs. An empty list gives a peer that half-closes straight away.
  auto pair = make_duplex_pair(io.get_executor());
  net::co_spawn(io, [&peer = pair.second, chunks = std::move(chunks)]() -> net::awaitable<void> {
    for (const auto& chunk : chunks) co_await write_all(peer, std::span<const char>(chunk.data(), chunk.size()));
    co_await peer.async_shutdown(net::use_awaitable);
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  return pair;
}

TEST(StreamIo, ReadExactFillsAcrossShortReadsAndNamesAnEarlyEnd) {
  net::io_context io;
  auto pair = peer_sending(io, {"ab", "c", "de"});
  auto empty = peer_sending(io, {});
  run(io, [&]() -> net::awaitable<void> {
    // Three bytes need two of the peer's writes, "ab" and "c". That leaves "de" for the next read,
    // which wants four bytes, gets two and then meets the end.
    std::array<uint8_t, 3> head{};
    EXPECT_TRUE(co_await read_exact(pair.first, head));
    EXPECT_EQ(std::string(head.begin(), head.end()), "abc");
    std::array<uint8_t, 4> rest{};
    auto cut = co_await read_exact(pair.first, rest);
    EXPECT_EQ(cut ? "" : cut.error().to_string(), "early eof");

    // The third argument replaces the default "early eof" as the error for an early end. A read of
    // zero bytes still succeeds on this ended stream, as it needs nothing from it.
    std::array<uint8_t, 1> one{};
    auto none = co_await read_exact(empty.first, one, kUnexpectedEof);
    EXPECT_EQ(none ? "" : none.error().to_string(), "unexpected end of file");
    EXPECT_TRUE(co_await read_exact(empty.first, std::span<uint8_t>()));
  });
}

TEST(StreamIo, ReadByteGivesNothingAtTheEnd) {
  net::io_context io;
  auto pair = peer_sending(io, {"x"});
  run(io, [&]() -> net::awaitable<void> {
    auto first = co_await read_byte(pair.first);
    // value_or turns a failed read into nullopt, which does not equal 'x', so an error fails the
    // check instead of being dereferenced.
    EXPECT_EQ(first.value_or(std::nullopt), std::optional<uint8_t>('x'));
    auto end = co_await read_byte(pair.first);
    // The end is a success that holds no byte. Callers have to check both levels, since a true
    // result alone does not mean there is a byte to use.
    EXPECT_TRUE(end && !end->has_value());
  });
}

// Fields a layer already holds are read at once: a handshake of small fields over a replayed
// prefix or a read buffer makes no trip through the executor per field, whose every turn is
// another pass of the event loop. The handlers the loop runs are counted: the coroutine's start
// and end, whatever the number of fields. A field that runs past the held bytes reads the rest.
TEST(StreamIo, FieldsFromHeldBytesAreReadWithoutATurnOfTheLoopEach) {
  // The length is given because the data contains zero bytes: built from the bare literal, the
  // string would stop at the first of them and hold only two bytes.
  const std::string held("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 13);
  // Each reader returns what it has collected so far when a read fails or ends, so trouble shows
  // up as a short string that differs from held.
  struct Case {
    const char* name;
    std::function<net::awaitable<std::string>(BoxedStream&)> read;
  };
  const std::vector<Case> cases = {
      {"one read_exact per byte",
       [&](BoxedStream& stream) -> net::awaitable<std::string> {
         std::string out;
         for (std::size_t i = 0; i < held.size(); ++i) {
           uint8_t byte = 0;
           if (!co_await read_exact(stream, std::span(&byte, 1))) co_return out;
           out.push_back(static_cast<char>(byte));
         }
         co_return out;
       }},
      {"read_byte",
       [&](BoxedStream& stream) -> net::awaitable<std::string> {
         std::string out;
         for (std::size_t i = 0; i < held.size(); ++i) {
           auto byte = co_await read_byte(stream);
           if (!byte || !*byte) co_return out;
           out.push_back(static_cast<char>(**byte));
         }
         co_return out;
       }},
      {"buffered reader over the prefix",
       [&](BoxedStream& stream) -> net::awaitable<std::string> {
         BufferedReader reader(std::move(stream), 4);
         std::string out;
         while (out.size() < held.size()) {
           // held contains no newline, so the limit, the number of bytes still missing, is what
           // keeps the reader from asking for more than the prefix has. A result of 0 means
           // nothing was added, and without that exit the loop would never end.
           auto got = co_await reader.read_line(out, held.size() - out.size());
           if (!got || *got == 0) co_return out;
         }
         co_return out;
       }},
  };
  for (const auto& c : cases) {
    net::io_context io;
    // The other end stays open and silent, so every byte has to come from the prefix. A reader
    // that asked for more would stay suspended, and got would remain empty.
    auto pair = make_duplex_pair(io.get_executor());
    BoxedStream stream = PrefixedStream::make(std::vector<uint8_t>(held.begin(), held.end()), std::move(pair.first));
    std::string got;
    net::co_spawn(io, [&]() -> net::awaitable<void> { got = co_await c.read(stream); },
                  [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // io.run() returns the number of handlers it ran. With one turn per field, the two byte-wise
    // readers would need at least 13, far over the limit of 2.
    const std::size_t turns = io.run();
    EXPECT_EQ(got, held) << c.name;
    EXPECT_LE(turns, 2u) << c.name << ": " << held.size() << " held bytes";
  }

  net::io_context io;
  auto pair = peer_sending(io, {"cd"});
  // Two of the four bytes are held and "cd" has to come from the peer, whose coroutine needs the
  // loop. No limit on turns is set here for that reason.
  BoxedStream stream = PrefixedStream::make({'a', 'b'}, std::move(pair.first));
  run(io, [&]() -> net::awaitable<void> {
    std::array<uint8_t, 4> field{};
    EXPECT_TRUE(co_await read_exact(stream, field));
    EXPECT_EQ(std::string(field.begin(), field.end()), "abcd");
  });
}

// A socket's small writes (a handshake's replies) are sent at once: no trip through the
// executor each, whose every turn is another pass of the event loop. Through the layers that
// pass writes on untouched too. A write larger than the socket takes at once sends the rest
// through the loop, every byte in order.
TEST(StreamIo, WritesTheSocketTakesAtOnceMakeNoTurnOfTheLoop) {
  for (const bool prefixed : {false, true}) {
    net::io_context io;
    auto [client, server] = connected_pair(io);
    BoxedStream stream = BoxedStream::box(std::move(server));
    // The prefix belongs to the read side only, so 'p' must not turn up among the bytes the client
    // receives.
    if (prefixed) stream = PrefixedStream::make({'p'}, std::move(stream));
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await write_all(stream, net::buffer("\x05\x00", 2)));
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    const std::size_t turns = io.run();
    EXPECT_LE(turns, 2u) << (prefixed ? "prefixed" : "socket");
    std::string expected;
    for (int i = 0; i < 10; ++i) expected.append("\x05\x00", 2);
    std::string got(expected.size(), '\0');
    // Nobody reads while the loop runs. The ten replies, 20 bytes in all, wait in the kernel's
    // socket buffers, and this blocking read picks them up afterwards.
    EXPECT_EQ(net::read(client, net::buffer(got)), expected.size());
    EXPECT_EQ(got, expected);
  }

  net::io_context io;
  auto [client, server] = connected_pair(io);
  BoxedStream stream = BoxedStream::box(std::move(server));
  std::string big(8 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so a block that was lost or swapped could go unnoticed. i
  // / 4096 shifts the pattern by one per 4096 bytes: index 0 gives 0, while index 4096 gives
  // 28673, which is 1 in the low byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got(big.size(), '\0');
  bool written = false;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    written = static_cast<bool>(co_await write_all(stream, net::buffer(big)));
  }, net::detached);
  // The reader has to share the loop with the writer. Once the socket buffers are full, the write
  // of 8 MiB can go on only as the client drains them, so reading after io.run() would be too
  // late.
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await net::async_read(client, net::buffer(got), net::use_awaitable);
  }, net::detached);
  io.run();
  EXPECT_TRUE(written);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(got == big);
}

TEST(BoxedStream, WebSocketStreamStacksOnABoxedStream) {
  net::io_context io;
  auto [a, b] = make_duplex_pair(io.get_executor());
  websocket::stream<BoxedStream> client(std::move(a));
  websocket::stream<BoxedStream> server(std::move(b));
  std::string server_got, client_got;
  error_code client_close_read;
  // The two coroutines advance by waiting for each other: accept answers the handshake, "pong"
  // answers "ping", and the server's last read takes in the close frame and replies to it, which
  // lets the client's async_close complete. Without that read the client would wait for the reply.
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await server.async_accept(net::use_awaitable);
    boost::beast::flat_buffer buf;
    co_await server.async_read(buf, net::use_awaitable);
    server_got = boost::beast::buffers_to_string(buf.data());
    co_await server.async_write(net::buffer(std::string("pong")), net::use_awaitable);
    buf.clear();
    // The close arrives as an error code, and as_tuple keeps it a value to compare. With plain
    // use_awaitable it would be thrown and the expectation skipped.
    auto [ec, n] = co_await server.async_read(buf, net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, websocket::error::closed);
  }, net::detached);
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await client.async_handshake("localhost", "/", net::use_awaitable);
    co_await client.async_write(net::buffer(std::string("ping")), net::use_awaitable);
    boost::beast::flat_buffer buf;
    co_await client.async_read(buf, net::use_awaitable);
    client_got = boost::beast::buffers_to_string(buf.data());
    co_await client.async_close(websocket::close_code::normal, net::use_awaitable);
  }, net::detached);
  io.run();
  // Both coroutines are detached, so an exception in either is dropped. A failed exchange shows
  // here, as a string that stayed empty.
  EXPECT_EQ(server_got, "ping");
  EXPECT_EQ(client_got, "pong");
}

}  // namespace
}  // namespace oxbrow::core
