/*
 * Checks ShadowsocksStream against a peer that seals and opens chunks by hand, over an in-memory
 * duplex pair. WireEnd plays the peer: it derives a subkey from the shared master key and a salt,
 * then counts nonces in step with the stream under test. The client tests write a salt and chunks
 * into one end of the pair and read plain bytes from the other, or seal through the stream and
 * open the raw wire. Key and nonce order have to match on both sides, so salt_for or key_from
 * comes before the first chunk.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/duplex_stream.hpp"
#include "protocol/shadowsocks/stream.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

namespace net = boost::asio;
using M = ShadowsocksMethod;
using boost::system::error_code;

// Runs the body to completion and fails the test if io.run() returned before the body reached its
// end, since the checks after that point would otherwise be skipped silently.
void run(net::io_context& io, std::function<net::awaitable<void>()> body) {
  bool done = false;
  // Passed as a callable rather than as its result, so co_spawn keeps the closure alive for as
  // long as the coroutine runs.
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  EXPECT_TRUE(done);
}

// The far end of the wire, sealing and opening by hand.
struct WireEnd {
  // To be changed before salt_for, key_from or client_over is called, since they take the salt
  // length and the subkey from it.
  M method = M::Aes256Gcm;
  KeyBytes master = derive_master_key(as_bytes("pw"));
  // Empty until salt_for or key_from has run; chunk and open_chunk use it without a check.
  std::optional<AeadCipher> cipher;
  // One counter serves sealing and opening alike, so one WireEnd follows a single direction of
  // traffic at a time.
  NonceCounter nonce;

  // Starts a sending direction: keys the cipher for the salt and returns the salt, which the
  // caller puts on the wire ahead of the chunks.
  std::vector<uint8_t> salt_for(uint8_t fill) {
    std::vector<uint8_t> salt(salt_len(method), fill);
    cipher.emplace(AeadCipher::create(method, derive_subkey(method, master.bytes(), salt).bytes()).value());
    // A new subkey starts a new nonce sequence, and a count carried over would not match the
    // reader's.
    nonce = NonceCounter(0);
    return salt;
  }
  // Seals one chunk as two blocks, the length and the payload, each with a 16-byte tag: 300 bytes
  // of payload become 2 + 16 + 300 + 16 = 334 on the wire.
  std::vector<uint8_t> chunk(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(append_chunk(*cipher, nonce.bytes(), payload, out));
    // Advanced twice because the two blocks use one nonce each, and append_chunk is given just the
    // bytes of the current nonce, not the counter.
    nonce.advance();
    nonce.advance();
    return out;
  }
  // Starts an opening direction for a salt the caller already knows. A test whose sender has
  // sealed something before sets the nonce afterwards.
  void key_from(std::span<const uint8_t> salt) {
    cipher.emplace(AeadCipher::create(method, derive_subkey(method, master.bytes(), salt).bytes()).value());
    nonce = NonceCounter(0);
  }
  // Opens one chunk at the front of `wire` and removes it.
  std::vector<uint8_t> open_chunk(std::vector<uint8_t>& wire) {
    // The length block is 2 bytes and a 16-byte tag. `wire` must hold at least one whole chunk, as
    // the spans are taken without a check.
    auto len = cipher->open_in_place(nonce.bytes(), std::span(wire).first(18)).value();
    // The length is big-endian: 0x3F 0x80 gives 16256.
    const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
    nonce.advance();
    auto body = cipher->open_in_place(nonce.bytes(), std::span(wire).subspan(18, n + 16)).value();
    nonce.advance();
    // `body` points into `wire`, where it was opened in place, so it has to be copied before the
    // erase below moves the bytes.
    std::vector<uint8_t> plain(body.begin(), body.end());
    wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(18 + n + 16));
    return plain;
  }
};

// Builds a client whose write cipher comes from a fixed salt of 0xAB bytes. The stream is not
// given that salt and does not send it, so a test that opens the client's output keys itself with
// the same bytes. The salt for the reading direction comes from the wire. The master key is copied
// first, because the stream takes its own and `end` still needs it.
core::BoxedStream client_over(core::BoxedStream raw, WireEnd& end) {
  auto master = end.master;
  const std::vector<uint8_t> salt(salt_len(end.method), 0xAB);
  auto cipher = AeadCipher::create(end.method, derive_subkey(end.method, master.bytes(), salt).bytes()).value();
  return ShadowsocksStream::client_side(std::move(raw), end.method, std::move(master), std::move(cipher));
}

// Collects bytes until the first error, which is end of stream or a failure alike; callers tell
// them apart by comparing the bytes.
net::awaitable<std::vector<uint8_t>> read_all(core::BoxedStream& s) {
  std::vector<uint8_t> all;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_return all;
}

// A pattern that shows a lost, repeated or shifted byte.
std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term breaks the period of 256 that i * 131 alone would have: position 0 gives 0,
  // position 256 gives 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return v;
}

// A bulk batch is a whole number of full chunks of 16,256 bytes (whole 128-byte blocks, the
// fast path of ChaCha20-Poly1305): a write takes a full batch as full chunks only, then the rest.
TEST(ShadowsocksStream, WritesSealABulkBatchInChunksOfWhole128ByteBlocks) {
  constexpr std::size_t kFull = 16256;
  for (const M method : {M::Aes256Gcm, M::ChaCha20IetfPoly1305}) {
    net::io_context io;
    // Has to hold the whole sealed output, since the wire is read only after the writes and the
    // shutdown are done.
    auto pair = core::make_duplex_pair(io.get_executor(), 4 << 20);
    WireEnd end;
    end.method = method;
    auto client = client_over(std::move(pair.first), end);
    const std::size_t bulk = client.bulk_buffer_size();
    // 256 KiB is no multiple of 16256, so a bulk buffer passing both checks holds at least 17
    // chunks, 276352 bytes.
    ASSERT_GE(bulk, 256u * 1024u);
    ASSERT_EQ(bulk % kFull, 0u);
    // The 40000 bytes past the batch make two more full chunks and one of 7488.
    const auto data = pattern(bulk + 40000);
    run(io, [&]() -> net::awaitable<void> {
      // A single write is offered more than a batch and takes exactly one, so the batch boundary
      // falls on a chunk boundary. The loop in async_write below then sends the rest.
      auto [ec, n] = co_await client.async_write_some(net::buffer(data), net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, bulk);
      co_await net::async_write(client, net::buffer(data.data() + n, data.size() - n), net::use_awaitable);
      co_await client.async_shutdown(net::use_awaitable);
      auto wire = co_await read_all(pair.second);
      const std::vector<uint8_t> salt(salt_len(end.method), 0xAB);
      end.key_from(salt);
      // The client's writes start at nonce 2, as if one chunk with its two blocks had already been
      // sealed under this cipher. Starting at 0 here, the first chunk would not open.
      end.nonce = NonceCounter(2);
      std::vector<std::size_t> sizes;
      std::vector<uint8_t> plain;
      while (!wire.empty()) {
        auto chunk = end.open_chunk(wire);
        sizes.push_back(chunk.size());
        plain.insert(plain.end(), chunk.begin(), chunk.end());
      }
      // Computed over the data as a whole: a short chunk at the end of the batch, before the
      // remaining 40000 bytes, would make the sizes differ.
      std::vector<std::size_t> expected(data.size() / kFull, kFull);
      expected.push_back(data.size() % kFull);
      EXPECT_EQ(sizes, expected);
      EXPECT_EQ(plain, data);
    });
  }
}

// Forwards to a stream and records the size of every buffer a read offers it.
class ReadRecording final : public core::ForwardingStream {
 public:
  // Takes over the inner stream but only refers to `offered`, which therefore has to outlive the
  // stream.
  ReadRecording(core::BoxedStream inner, std::vector<std::size_t>& offered)
      : ForwardingStream(std::move(inner)), offered_(offered) {}
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    // Noted before forwarding, so the list holds what was asked for, whatever the read then
    // delivers.
    offered_.push_back(buffers.total_size());
    ForwardingStream::async_read_some(buffers, std::move(handler));
  }

 private:
  std::vector<std::size_t>& offered_;
};

// A read into a bulk buffer opens every whole chunk the inner stream has that fits, not just a
// 64 KiB buffer's worth, and asks the inner stream for no more than that buffer takes opened: a
// peer's batch of full chunks is read and opened whole, nothing of the next one is carried.
TEST(ShadowsocksStream, ReadsIntoABulkBufferTakeEveryWholeChunkThatFits) {
  constexpr std::size_t kFull = 16256;
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 4 << 20);
  WireEnd end;
  std::vector<std::size_t> offered;
  auto client = client_over(core::BoxedStream(std::make_unique<ReadRecording>(std::move(pair.first), offered)), end);
  const std::size_t bulk = client.bulk_buffer_size();
  const std::size_t batch_chunks = bulk / kFull;
  // Three chunks more than two batches, so that after the second batch there is still data a
  // greedy read could have taken too early.
  const auto data = pattern((2 * batch_chunks + 3) * kFull);
  auto wire = end.salt_for(3);
  for (std::size_t at = 0; at < data.size(); at += kFull) {
    auto c = end.chunk(std::span(data).subspan(at, kFull));
    wire.insert(wire.end(), c.begin(), c.end());
  }
  run(io, [&]() -> net::awaitable<void> {
    co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
    co_await pair.second.async_shutdown(net::use_awaitable);
    std::vector<uint8_t> buf(bulk);
    std::vector<uint8_t> got;
    for (int batch = 0; batch < 2; ++batch) {
      auto [ec, n] = co_await client.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, bulk);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Each chunk costs 34 bytes on the wire beyond its payload: the 2 length bytes and two tags of
    // 16.
    const std::size_t batch_wire = batch_chunks * (kFull + 34);
    // The first request also makes room for the peer's salt. This is compared before read_all,
    // whose own reads would add entries.
    EXPECT_EQ(offered, (std::vector<std::size_t>{salt_len(end.method) + batch_wire, batch_wire}));
    auto rest = co_await read_all(client);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
  });
}

// Full-size chunks arriving in pieces that split every kind of block, read into buffers
// smaller than, exactly as large as and larger than a chunk.
TEST(ShadowsocksStream, ReadsFullChunksAcrossPartialReadsIntact) {
  // 7 bytes split the salt and the length blocks, 1000 split the payloads, 16417 is exactly one
  // sealed chunk (16383 + 34), and 1 MiB holds the whole wire at once.
  for (const std::size_t pipe : {std::size_t{7}, std::size_t{1000}, std::size_t{16417}, std::size_t{1} << 20}) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), pipe);
    WireEnd end;
    auto client = client_over(std::move(pair.first), end);
    const auto data = pattern(6 * 16383 + 5);
    auto wire = end.salt_for(3);
    for (std::size_t at = 0; at < data.size(); at += 16383) {
      auto c = end.chunk(std::span(data).subspan(at, std::min<std::size_t>(16383, data.size() - at)));
      wire.insert(wire.end(), c.begin(), c.end());
    }
    std::vector<uint8_t> got;
    run(io, [&]() -> net::awaitable<void> {
      // The writer runs beside the reader, because with a small pipe it cannot finish until the
      // reader drains it. Its errors are dropped by `detached` and would show as missing bytes in
      // the comparison at the end.
      net::co_spawn(io, [&]() -> net::awaitable<void> {
        co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
        co_await pair.second.async_shutdown(net::use_awaitable);
      }, net::detached);
      // Used in turn, one per read: exactly a chunk, far less, several chunks' worth, one byte
      // more than a chunk, and a single byte. Each size thus meets a different position inside a
      // chunk.
      const std::array<std::size_t, 5> sizes = {16383, 100, 70000, 16384, 1};
      std::vector<uint8_t> buf(70000);
      for (std::size_t i = 0;; ++i) {
        auto [ec, n] = co_await client.async_read_some(net::buffer(buf.data(), sizes[i % sizes.size()]),
                                                       net::as_tuple(net::use_awaitable));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          EXPECT_EQ(ec, net::error::eof) << pipe;
          break;
        }
      }
    });
    EXPECT_EQ(got, data) << pipe;
  }
}

// A block that does not open fails the read after the chunks before it were delivered.
TEST(ShadowsocksStream, DeliversWhatOpenedBeforeABadChunk) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  WireEnd end;
  auto client = client_over(std::move(pair.first), end);
  auto wire = end.salt_for(3);
  const auto good = end.chunk(std::vector<uint8_t>(300, 'g'));
  auto bad = end.chunk(std::vector<uint8_t>(300, 'b'));
  // The last byte belongs to the payload's tag, so the length block still opens and the payload
  // block alone fails.
  bad.back() ^= 1;
  wire.insert(wire.end(), good.begin(), good.end());
  wire.insert(wire.end(), bad.begin(), bad.end());
  run(io, [&]() -> net::awaitable<void> {
    co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
    std::array<uint8_t, 4096> buf{};
    // The buffer has room for both payloads, and the read still succeeds with the first 300 bytes;
    // the failure is held back for the next read.
    auto [ec, n] = co_await client.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(buf[299], 'g');
    auto [ec2, n2] = co_await client.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(ec2.message(), "decryption failed: aead error");
  });
}

TEST(ShadowsocksStream, ReadsDeliverOneChunkAndKeepTheRest) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  WireEnd end;
  auto client = client_over(std::move(pair.first), end);
  run(io, [&]() -> net::awaitable<void> {
    auto wire = end.salt_for(1);
    const std::vector<uint8_t> first(1000, 'a');
    const std::vector<uint8_t> second(5, 'b');
    for (auto* p : {&first, &second}) {
      auto c = end.chunk(*p);
      wire.insert(wire.end(), c.begin(), c.end());
    }
    co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
    std::array<uint8_t, 10> small{};
    auto [ec, n] = co_await client.async_read_some(net::buffer(small), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(n, 10u);
    std::array<uint8_t, 4096> big{};
    auto [ec2, n2] = co_await client.async_read_some(net::buffer(big), net::as_tuple(net::use_awaitable));
    // The rest of the chunk comes alone, 1000 - 10 = 990 bytes, although the five bytes after it
    // would have fitted as well.
    EXPECT_EQ(n2, 990u);
    auto [ec3, n3] = co_await client.async_read_some(net::buffer(big), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(n3, 5u);
    EXPECT_EQ(big[0], 'b');
  });
}

TEST(ShadowsocksStream, EndsOfStream) {
  // A wire built by a sender and what two reads in a row must then report. The second shows
  // whether an error stays or turns into end of stream.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(WireEnd&)> wire;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"inside the salt", [](WireEnd& e) { auto s = e.salt_for(1); s.resize(10); return s; }, "eof", "eof"},
      {"inside a payload block",
       [](WireEnd& e) {
         auto s = e.salt_for(1);
         auto c = e.chunk(std::vector<uint8_t>(1000, 'x'));
         // 118 bytes are the 18 of the length block and 100 of the 1016 in the payload block, so
         // the stream knows the size it is missing.
         s.insert(s.end(), c.begin(), c.begin() + 118);
         return s;
       },
       "unexpected EOF in payload", "eof"},
      {"zero-length chunk",
       [](WireEnd& e) {
         auto s = e.salt_for(1);
         auto c = e.chunk({});
         // Only the length block of the empty chunk is sent, without the 16-byte tag of its
         // payload. The chunk after it would open if it were read, so the end of stream comes from
         // the zero length itself.
         s.insert(s.end(), c.begin(), c.begin() + 18);
         auto more = e.chunk(std::vector<uint8_t>(3, 'x'));
         s.insert(s.end(), more.begin(), more.end());
         return s;
       },
       "eof", "eof"},
      {"wrong key",
       [](WireEnd& e) {
         // Changed before salt_for, which derives the subkey from it. The client was built from
         // another WireEnd and keeps the key for "pw".
         e.master = derive_master_key(as_bytes("other"));
         auto s = e.salt_for(1);
         auto c = e.chunk(std::vector<uint8_t>(3, 'x'));
         s.insert(s.end(), c.begin(), c.end());
         return s;
       },
       "decryption failed: aead error", "decryption failed: aead error"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    WireEnd end;
    auto client = client_over(std::move(pair.first), end);
    WireEnd sender;
    const auto wire = c.wire(sender);
    run(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
      co_await pair.second.async_shutdown(net::use_awaitable);
      std::array<uint8_t, 4096> buf{};
      // A truncated payload is reported once and then reads as end of stream, while a failed
      // decryption is reported again.
      for (const auto& expected : {c.first, c.second}) {
        auto [ec, n] = co_await client.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        EXPECT_EQ(n, 0u) << c.name;
        EXPECT_EQ(ec == net::error::eof ? std::string("eof") : ec.message(), expected) << c.name;
      }
    });
  }
}

TEST(ShadowsocksStream, ServerSideReplaysLeftoverAndSendsItsSaltFirst) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  WireEnd end;
  const std::vector<uint8_t> client_salt(salt_len(end.method), 2);
  auto read_cipher =
      AeadCipher::create(end.method, derive_subkey(end.method, end.master.bytes(), client_salt).bytes()).value();
  std::vector<uint8_t> first_payload = {1, 127, 0, 0, 1, 0, 80, 'h', 'e', 'y'};
  auto server = ShadowsocksStream::server_side(std::move(pair.first), end.method, as_bytes("pw"),
                                               std::move(read_cipher), first_payload, 7);
  run(io, [&]() -> net::awaitable<void> {
    std::array<uint8_t, 64> buf{};
    // Nothing was written into the pair, so these bytes can come only from the payload handed over
    // at creation.
    auto [ec, n] = co_await server.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "hey");
    // A write of nothing sends the salt alone.
    auto [ec2, n2] = co_await server.async_write_some(net::buffer(buf.data(), 0), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 0u);
    co_await server.async_shutdown(net::use_awaitable);
    auto wire = co_await read_all(pair.second);
    // Exactly the salt: an empty write seals no chunk, which matters because a reader takes a zero
    // length as the end of the stream.
    EXPECT_EQ(wire.size(), salt_len(end.method));
  });
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
