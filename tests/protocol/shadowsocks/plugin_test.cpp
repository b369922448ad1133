/*
 * Exercises the plugin layers that frame Shadowsocks traffic, first as functions over byte
 * vectors, then inside SsrPluginStream over an in-memory duplex pair. Wire bytes come from
 * encode_plugin_frames or are built by hand, and decode() feeds them back in pieces through one
 * DecodeBuffers, so a frame may span several calls. Layers are put on in list order and taken off
 * in reverse. The stream tests run as coroutines on a local io_context, and the last one compares
 * heap use before and after, so its order of allocations matters.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/buffer_pool.hpp"
#include "core/duplex_stream.hpp"
#include "protocol/shadowsocks/plugin.hpp"
#include "support/heap.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

namespace net = boost::asio;
using P = SsrPlugin;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Decodes `wire` fed in pieces of `piece` bytes.
core::Result<std::vector<uint8_t>, ShadowsocksError> decode(const SsrPluginList& plugins,
                                                            const std::vector<uint8_t>& wire,
                                                            std::size_t piece = 8192) {
  // Lives across the loop, so that a frame cut by a piece boundary is finished by a later call. A
  // frame still unfinished at the end raises no error here: what was decoded so far is returned,
  // and truncation shows only through SsrPluginStream.
  DecodeBuffers buffers(plugins);
  std::vector<uint8_t> out;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    // The last piece is cut to what remains: 20010 bytes in pieces of 8192 go in as 8192, 8192 and
    // 3626.
    auto ok = decode_plugin_frames(plugins, buffers, std::span(wire).subspan(at, std::min(piece, wire.size() - at)), out);
    if (!ok) return core::unexpected(std::move(ok).error());
  }
  return out;
}

// Builds one frame around a given body, whose first byte is the padding length, so that a test can
// choose bodies the encoder would not make. The length counts its own two bytes and the four of
// the CRC: a body of {1} gives 7. The high byte is fixed at 0, so a body may have at most 249
// bytes.
std::vector<uint8_t> verify_simple_frame(std::vector<uint8_t> body_after_length) {
  std::vector<uint8_t> frame = {0, static_cast<uint8_t>(body_after_length.size() + 2 + 4)};
  frame.insert(frame.end(), body_after_length.begin(), body_after_length.end());
  // The checksum covers the length bytes as well as the body, so it can be taken only once both
  // are in place. It is the complement of the CRC-32, appended low byte first.
  const uint32_t check = ~static_cast<uint32_t>(crc32(0L, frame.data(), static_cast<uInt>(frame.size())));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(check >> (8 * i)));
  return frame;
}

TEST(SsrPlugins, ParsesNamesExactly) {
  const std::vector<std::string> names = {"plain", "http_simple", "verify_deflate"};
  EXPECT_EQ(parse_ssr_plugin_list(names).value(), (SsrPluginList{P::Plain, P::HttpSimple, P::VerifyDeflate}));
  EXPECT_TRUE(parse_ssr_plugin_list({}).value().empty());
  // Parsing stops at the first unknown name: 'plain2' is reported although it starts with a known
  // name, and 'Origin' after it is not mentioned.
  const std::vector<std::string> bad = {"plain", "plain2", "Origin"};
  EXPECT_EQ(parse_ssr_plugin_list(bad).error().to_string(),
            "unknown vexo plugin 'plain2'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, "
            "verify_simple, verify_deflate");
}

// Plain and HttpSimple add no frame here, so encoding and decoding both have to give back the same
// bytes.
TEST(SsrPlugins, NonFramingPluginsPassBytesUnchanged) {
  const SsrPluginList plugins = {P::Plain, P::HttpSimple};
  const auto data = bytes_of("GET / HTTP/1.1\r\n");
  EXPECT_EQ(encode_plugin_frames(plugins, data).value(), data);
  EXPECT_EQ(decode(plugins, data).value(), data);
}

TEST(SsrPlugins, TlsRecordsOf16KiBReadBackIn8KiBPieces) {
  const SsrPluginList plugins = {P::Tls12TicketAuth};
  const std::vector<uint8_t> data(20000, 'q');
  const auto wire = encode_plugin_frames(plugins, data).value();
  // Two records with a 5-byte header each: 16384 + 3616 = 20000 bytes of data and 10 of headers.
  ASSERT_EQ(wire.size(), 20000u + 10);
  EXPECT_EQ(wire[3] << 8 | wire[4], 16384);
  EXPECT_EQ(wire[5 + 16384 + 3] << 8 | wire[5 + 16384 + 4], 3616);
  // The first record takes 16389 bytes on the wire, so with pieces of 8192 it is complete only in
  // the third.
  EXPECT_EQ(decode(plugins, wire, 8192).value(), data);

  // A whole record of type 0x16 with a 40-byte body: it is consumed without output and without an
  // error, since only 0x17 records carry data.
  std::vector<uint8_t> handshake = {0x16, 3, 3, 0, 40};
  handshake.resize(45, 'h');
  EXPECT_TRUE(decode(plugins, handshake).value().empty());
  // 0x4001 is 16385, one byte over the largest record the encoder made above.
  std::vector<uint8_t> huge = {0x17, 3, 3, 0x40, 0x01};
  huge.resize(5 + 0x4001);
  EXPECT_EQ(decode(plugins, huge).error().to_string(), "frame too large");
}

TEST(SsrPlugins, VerifySimpleFrames) {
  const SsrPluginList plugins = {P::VerifySimple};
  EXPECT_TRUE(decode(plugins, verify_simple_frame({1})).value().empty());
  // A length of 6 covers itself and the CRC but leaves no room for the padding length byte; the
  // frame of 7 above is accepted and carries no data.
  EXPECT_EQ(decode(plugins, {0, 6}).error().to_string(), "invalid verify_simple frame length");

  const std::vector<uint8_t> data(8192 * 2, 'v');
  auto wire = encode_plugin_frames(plugins, data).value();
  EXPECT_EQ(decode(plugins, wire, 8192).value(), data);
  // wire[2] is the padding length, which counts its own byte, so the payload starts at 2 +
  // wire[2]. The flipped bit lies one byte further, inside data that the CRC covers.
  wire[2 + wire[2] + 1] ^= 1;
  EXPECT_EQ(decode(plugins, wire).error().to_string(), "decryption failed: verify_simple CRC mismatch");
  // The CRC is right here, so the frame gets as far as the padding check: a length of 0 cannot
  // cover even its own byte.
  EXPECT_EQ(decode(plugins, verify_simple_frame({0, 'x'})).error().to_string(), "invalid verify_simple padding");
}

TEST(SsrPlugins, LayersUnwrapFromTheOutside) {
  const SsrPluginList plugins = {P::VerifySimple, P::VerifyDeflate};
  const std::vector<uint8_t> data(50000, 'l');
  const auto wire = encode_plugin_frames(plugins, data).value();
  // The outer layer is verify_deflate: its frame inflates to verify_simple frames.
  const auto inner = decode({P::VerifyDeflate}, wire).value();
  // Peeling the layers by hand fixes their order on the wire, which a round trip through the same
  // list alone would not show.
  EXPECT_EQ(decode({P::VerifySimple}, inner).value(), data);
  EXPECT_EQ(decode(plugins, wire, 8192).value(), data);
}

// A zlib stream of `size` zero bytes as a verify_deflate frame.
std::vector<uint8_t> deflate_frame(std::size_t size) {
  std::vector<uint8_t> zeros(size);
  // len is the capacity going into compress2 and the true size coming out, so z is usually longer
  // than the stream it holds.
  uLongf len = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> z(len);
  EXPECT_EQ(compress2(z.data(), &len, zeros.data(), static_cast<uLong>(size), 9), Z_OK);
  // The two length bytes take the place of the 2-byte zlib header, so the length counts itself and
  // equals len. It has to fit 16 bits: 40 MiB of zeros still do, as deflate shrinks them about a
  // thousandfold.
  std::vector<uint8_t> frame = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)};
  frame.insert(frame.end(), z.begin() + 2, z.begin() + static_cast<std::ptrdiff_t>(len));
  return frame;
}

TEST(SsrPlugins, VerifyDeflateLimitsItsOutput) {
  const SsrPluginList plugins = {P::VerifyDeflate};
  // 262144 bytes is the largest output allowed, and one byte more is refused.
  EXPECT_EQ(decode(plugins, deflate_frame(262144)).value().size(), 262144u);
  EXPECT_EQ(decode(plugins, deflate_frame(262145)).error().to_string(),
            "verify_deflate frame exceeds maximum decompressed size");
  // A frame of tens of MiB of zeros stops at the limit instead of inflating whole.
  EXPECT_EQ(decode(plugins, deflate_frame(40 << 20)).error().to_string(),
            "verify_deflate frame exceeds maximum decompressed size");
  EXPECT_EQ(decode(plugins, {0, 2}).error().to_string(), "invalid verify_deflate frame length");
  // The length of 5 matches the five bytes given, so the framing is accepted and the error comes
  // from the body.
  EXPECT_EQ(decode(plugins, {0, 5, 1, 2, 3}).error().to_string(), "IO error: corrupt deflate stream");
}

// Drives one coroutine to its end and lets its exception out of io.run() into the test. `body` is
// a parameter of this function for a reason: a lambda coroutine reads its captures from the
// closure, which must therefore live until io.run() returns.
void run(net::io_context& io, std::function<net::awaitable<void>()> body) {
  net::co_spawn(io, body(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
}

TEST(SsrPluginStream, TruncatedFrameAndCleanEnd) {
  for (const bool truncated : {true, false}) {
    net::io_context io;
    auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
    auto stream = SsrPluginStream::wrap(std::move(pair.first), {P::VerifySimple});
    std::string outcome;
    run(io, [&]() -> net::awaitable<void> {
      auto wire = encode_plugin_frames({P::VerifySimple}, bytes_of("hello")).value();
      // Cuts into the four CRC bytes, so the whole payload has arrived but cannot be verified.
      // None of "hello" may then be delivered.
      if (truncated) wire.resize(wire.size() - 2);
      co_await net::async_write(pair.second, net::buffer(wire), net::use_awaitable);
      co_await pair.second.async_shutdown(net::use_awaitable);
      std::array<uint8_t, 64> buf{};
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        // Appended before the error is looked at, so that bytes delivered together with an error
        // would show in the outcome.
        outcome += std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          outcome += "|" + (ec == net::error::eof ? std::string("eof") : ec.message());
          break;
        }
      }
    });
    EXPECT_EQ(outcome, truncated ? "|truncated plugin frame" : "hello|eof");
  }
}

TEST(SsrPluginStream, WritesFrameAllTheCallersBytes) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), 1 << 20);
  auto stream = SsrPluginStream::wrap(std::move(pair.first), {P::Tls12TicketAuth});
  auto peer = SsrPluginStream::wrap(std::move(pair.second), {P::Tls12TicketAuth});
  run(io, [&]() -> net::awaitable<void> {
    const std::vector<uint8_t> data(20000, 'w');
    // One call takes the whole 20000 bytes, more than a single record holds, and reports the
    // caller's bytes, not those on the wire. No one reads yet, so the pair has to hold both
    // records.
    auto [ec, n] = co_await stream.async_write_some(net::buffer(data), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(n, 20000u);
    std::vector<uint8_t> got(20000);
    std::size_t filled = 0;
    while (filled < got.size()) {
      auto [ec2, m] = co_await peer.async_read_some(net::buffer(got.data() + filled, got.size() - filled),
                                                    net::as_tuple(net::use_awaitable));
      // A read hands over at most 8192 bytes even when the buffer offered is larger.
      EXPECT_LE(m, 8192u);
      if (ec2) break;
      filled += m;
    }
    EXPECT_EQ(got, data);
  });
}

// What the stream holds once a transfer both ways is over and it has given its buffers back:
// its fields, no buffer of a read, a write or a frame. Counted over many streams, so that what
// the allocator keeps aside is shared out.
TEST(SsrPluginStream, AnIdleStreamHoldsNoBufferAfterATransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr std::size_t kConnections = 16;
  const SsrPluginList plugins{P::Tls12TicketAuth, P::VerifySimple, P::VerifyDeflate};
  // Buffers kept by the pool still count as heap in use, though no stream holds them, so they are
  // taken off. The values are signed, and a drop below the baseline does not wrap.
  const auto heap = [] {
    return test_support::heap_bytes_in_use() - static_cast<long long>(core::BufferPool::this_thread().kept_bytes());
  };
  net::io_context io;
  std::vector<core::DuplexPair> pairs;
  for (std::size_t i = 0; i < kConnections; ++i) pairs.push_back(core::make_duplex_pair(io.get_executor(), 1 << 16));
  const std::vector<uint8_t> sent(100'000, 's');
  // The random generator's state, made at its first use, is not the streams'.
  ASSERT_TRUE(encode_plugin_frames(plugins, sent));
  // The baseline comes after the pairs, the data and one trial encoding, so that none of these is
  // charged to the streams.
  const long long before = heap();
  std::vector<std::pair<core::BoxedStream, core::BoxedStream>> connections;
  for (auto& pair : pairs) {
    connections.emplace_back(SsrPluginStream::wrap(std::move(pair.first), plugins),
                             SsrPluginStream::wrap(std::move(pair.second), plugins));
  }
  const auto carry = [&](core::BoxedStream& from, core::BoxedStream& to) -> net::awaitable<void> {
    std::vector<uint8_t> got(sent.size());
    // Writing and reading run side by side, so the write need not fit into the pair's 65536 bytes
    // before the reader starts. With && a failure of either side fails the whole.
    co_await (net::async_write(from, net::buffer(sent), net::use_awaitable) &&
              net::async_read(to, net::buffer(got), net::use_awaitable));
    EXPECT_EQ(got, sent);
  };
  run(io, [&]() -> net::awaitable<void> {
    for (auto& [a, b] : connections) {
      co_await carry(a, b);
      co_await carry(b, a);
    }
  });
  for (auto& [a, b] : connections) {
    // The buffers are given back before measuring, while the streams themselves stay alive in
    // `connections` and are counted.
    a.release_buffers();
    b.release_buffers();
  }
  // 16 connections have two ends each, so the growth is divided by 32: together they may hold less
  // than 32 KiB.
  const long long per_stream = (heap() - before) / static_cast<long long>(2 * kConnections);
  EXPECT_LT(per_stream, 1024) << "an idle plugin stream holds " << per_stream << " bytes";
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
