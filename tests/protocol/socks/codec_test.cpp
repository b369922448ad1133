/*
 * Checks the SOCKS wire formats byte by byte: address encoding and decoding, the UDP header codec,
 * error texts and the reply writers. The address and UDP tests call the codecs directly on byte
 * vectors and compare the result or the exact error text. The writer tests need a stream, so they
 * build one over TrickleStream or a duplex pair and drive each coroutine to its end with run() on
 * one io_context. Several tables depend on the order of checks: where an input is bad in two ways,
 * the expected text shows which fault is reported first.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/duplex_stream.hpp"
#include "protocol/socks/reply.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "protocol/socks/udp_codec.hpp"

namespace oxbrow::protocol::socks {
namespace {

namespace net = boost::asio;
using Bytes = std::vector<uint8_t>;

SocksAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocksAddr::Ipv4{{a, b, c, d}, port}; }

TEST(SocksAddr, WireForms) {
  // Ports go out high byte first, so 80 becomes 0x00 0x50. An empty domain still encodes, as type,
  // zero length and port.
  EXPECT_EQ(*v4(10, 0, 0, 1, 80).encode(), (Bytes{0x01, 10, 0, 0, 1, 0x00, 0x50}));
  EXPECT_EQ(*SocksAddr(SocksAddr::Domain{"", 1}).encode(), (Bytes{0x03, 0x00, 0x00, 0x01}));
  const auto v6 = SocksAddr::from_target(*core::TargetAddr::parse("[::1]:443"));
  const auto wire = *v6.encode();
  // One type byte, 16 address bytes and 2 port bytes make 19; port 443 is 0x01bb, which fills the
  // last two.
  ASSERT_EQ(wire.size(), 19u);
  EXPECT_EQ(wire[0], 0x04);
  EXPECT_EQ(wire[16], 0x01);
  EXPECT_EQ(wire[17], 0x01);
  EXPECT_EQ(wire[18], 0xbb);
  // The length field is a single byte, so 255 is the longest name: 1 + 1 + 255 + 2 = 259 bytes. At
  // 256 the encoder returns an error instead of letting the length wrap to 0.
  const auto long_name = *SocksAddr(SocksAddr::Domain{std::string(255, 'a'), 80}).encode();
  EXPECT_EQ(long_name.size(), 259u);
  EXPECT_EQ(long_name[1], 0xff);
  auto too_long = SocksAddr(SocksAddr::Domain{std::string(256, 'a'), 80}).encode();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "domain exceeds SOCKS5 255-byte limit: 256");
}

TEST(SocksAddr, HostStrings) {
  EXPECT_EQ(v4(192, 0, 2, 1, 0).host_string(), "192.0.2.1");
  EXPECT_EQ(SocksAddr::from_target(*core::TargetAddr::parse("[::1]:1")).host_string(),
            "[0000:0000:0000:0000:0000:0000:0000:0001]");
  EXPECT_EQ(SocksAddr::from_target(*core::TargetAddr::parse("[::ffff:192.0.2.1]:1")).host_string(),
            "[0000:0000:0000:0000:0000:ffff:c000:0201]");
  EXPECT_EQ(SocksAddr(SocksAddr::Domain{"Ex Ample.", 1}).host_string(), "Ex Ample.");
  // A name that spells an address stays a name.
  const auto t = core::TargetAddr{core::TargetHost::domain("10.0.0.1"), 80};
  EXPECT_TRUE(SocksAddr::from_target(t).is_domain());
}

TEST(SocksAddr, DecodeTakesTheAddressAtTheFrontAndSaysHowMuch) {
  struct Case {
    Bytes bytes;
    std::optional<SocksAddr> address;
    std::size_t used;
  };
  // Growing to 17 bytes zero-fills the rest of the type byte plus 16 address bytes. The port and a
  // stray 'x' follow, so the input has 20 bytes and the decoder should use 19.
  Bytes v6_bytes = {0x04, 0x20, 0x01, 0x0d, 0xb8};
  v6_bytes.resize(17);
  v6_bytes.back() = 1;
  v6_bytes.insert(v6_bytes.end(), {0x01, 0xbb, 'x'});
  SocksAddr::Ipv6 v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443};
  // Bytes after the port are left to the caller and don't count as used: the name "A " takes 1 + 1
  // + 2 + 2 = 6 of its 7 bytes.
  const std::vector<Case> cases = {
      {{0x01, 10, 0, 0, 1, 0x00, 0x50}, v4(10, 0, 0, 1, 80), 7},
      {{0x01, 10, 0, 0, 1, 0x00, 0x50, 0xaa, 0xbb}, v4(10, 0, 0, 1, 80), 7},
      {{0x03, 0, 0x01, 0xbb}, SocksAddr(SocksAddr::Domain{"", 443}), 4},
      {{0x03, 2, 'A', ' ', 0, 1, 'z'}, SocksAddr(SocksAddr::Domain{"A ", 1}), 6},
      {v6_bytes, SocksAddr(v6), 19},
  };
  for (const auto& c : cases) {
    auto r = SocksAddr::decode(c.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->address, *c.address);
    EXPECT_EQ(r->used, c.used);
  }
}

TEST(SocksAddr, DecodeFaults) {
  // A name is checked for UTF-8 after its port is known to be complete: 0xff with one port byte is
  // a truncated port, with two it is invalid UTF-8. In the rows of repeated 0x04 the first byte is
  // the type, so 16 bytes hold 15 of an address and 18 hold half a port.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "empty data"},
      {{0x01, 1, 2, 3}, "truncated IPv4 address"},
      {{0x01, 1, 2, 3, 4, 0}, "truncated port"},
      {{0x03}, "truncated domain length"},
      {{0x03, 3, 'a', 'b'}, "truncated domain"},
      {{0x03, 1, 'a', 0}, "truncated port"},
      {{0x03, 1, 0xff, 0}, "truncated port"},
      {{0x03, 1, 0xff, 0, 80}, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {Bytes(16, 0x04), "truncated IPv6 address"},
      {Bytes(18, 0x04), "truncated port"},
      {{0x05, 0, 0, 0, 0, 0, 0}, "unknown ATYP: 0x05"},
      {{0x00}, "unknown ATYP: 0x00"},
  };
  for (const auto& [bytes, want] : cases) {
    auto r = SocksAddr::decode(bytes);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().to_string(), want);
  }
}

TEST(UdpCodec, DecodeErrorsInOrder) {
  // Reserved bytes are checked before the fragment byte, and both before the address type, so {0,
  // 1, 1, 1} reports the reserved field although the fragment byte is also set.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0, 0, 0}, "packet too short"},
      {{0, 0, 0, 3}, "packet too short"},
      {{0, 1, 1, 1}, "non-zero reserved field"},
      {{0, 0, 1, 7}, "fragmentation not supported"},
      {{0, 0, 0, 2, 0}, "unknown address type: 2"},
      {{0, 0, 0, 3, 0, 1, 2, 3, 4, 5}, "zero domain length"},
      {{0, 0, 0, 3, 1, 0xff, 0, 80}, "malformed domain name"},
      {{0, 0, 0, 3, 3, 'a', 'b', 'c', 0}, "packet too short"},
      {{0, 0, 0, 3, 1, 0xff, 0}, "packet too short"},  // a missing port outranks a bad name
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, "packet too short"},
      {{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "packet too short"},
  };
  for (const auto& [datagram, want] : cases) {
    auto r = decode_udp_packet(datagram);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().to_string(), want);
  }
}

TEST(UdpCodec, SizeLimitAndRoundTrip) {
  // After the first four bytes, the filler also serves as IPv4 address and port. The header is 3 +
  // 1 + 4 + 2 = 10 bytes, which leaves 65525 of the 65535 for payload.
  Bytes max(kMaxUdpPacket, 0x61);
  max[0] = max[1] = max[2] = 0;
  max[3] = 1;
  auto ok = decode_udp_packet(max);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.size(), kMaxUdpPacket - 10);
  max.push_back(0);
  auto big = decode_udp_packet(max);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "packet too large: 65536 > 65535");

  // A datagram that ends right after its port is valid and carries an empty payload.
  const Bytes empty_payload{0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};
  auto e = decode_udp_packet(empty_payload);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.empty());

  // The header takes 3 + 1 + 1 + 4 + 2 = 11 bytes, so the payload starts at offset 11. It points
  // into this vector, which must therefore outlive the decoded packet.
  const Bytes datagram{0, 0, 0, 3, 4, 'H', 'o', 's', 't', 0x00, 0x35, 'x', 'y'};
  auto d = decode_udp_packet(datagram);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->destination, SocksAddr(SocksAddr::Domain{"Host", 53}));
  EXPECT_EQ(d->payload.data(), datagram.data() + 11);  // a view, not a copy
  Bytes out;
  // The encoder replaces the contents of the output vector but keeps its capacity, so one buffer
  // can serve many datagrams.
  out.reserve(1000);
  ASSERT_TRUE(encode_udp_packet(d->destination, d->payload, out));
  EXPECT_EQ(out, datagram);
  EXPECT_GE(out.capacity(), 1000u);

  // A failed encode has already overwritten the buffer: the earlier datagram is gone and the three
  // leading zero bytes remain. Callers must check the result before they use the buffer.
  auto bad = encode_udp_packet(SocksAddr(SocksAddr::Domain{std::string(256, 'a'), 1}), {}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "malformed domain name");
  EXPECT_EQ(out, (Bytes{0, 0, 0}));
}

TEST(Errors, DisplayTexts) {
  // The SOCKS4 texts print the offending byte as two hex digits, the SOCKS5 texts as plain
  // decimal.
  EXPECT_EQ(Socks4Error::invalid_version(5).to_string(), "invalid SOCKS version: expected 0x04, got 0x05");
  EXPECT_EQ(Socks4Error::unsupported_command(2).to_string(), "unsupported command: 0x02 (only CONNECT is supported)");
  EXPECT_EQ(Socks5Error::unsupported_version(4).to_string(), "unsupported SOCKS version: 4");
  EXPECT_EQ(Socks5Error::invalid_reserved_byte(1).to_string(), "non-zero reserved byte: 1");
  EXPECT_EQ(Socks4Error::malformed_request("x").to_string(), "malformed request: x");
}

TEST(Replies, Encodings) {
  EXPECT_EQ(*encode_socks5_reply(0, v4(0, 0, 0, 0, 0)), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Three bytes precede the address, which itself takes 1 + 1 + 255 + 2 = 259, so the longest
  // reply has 262.
  EXPECT_EQ(encode_socks5_reply(0, SocksAddr(SocksAddr::Domain{std::string(255, 'a'), 1}))->size(), 262u);
  const net::ip::tcp::endpoint v6(net::ip::make_address("2001:db8::1"), 1080);
  const auto r4 = encode_socks4_reply(v6, 90);
  EXPECT_EQ(Bytes(r4.begin(), r4.end()), (Bytes{0, 90, 0x04, 0x38, 0, 0, 0, 0}));
  const net::ip::tcp::endpoint v4ep(net::ip::make_address("1.2.3.4"), 80);
  const auto r4b = encode_socks4_reply(v4ep, 91);
  EXPECT_EQ(Bytes(r4b.begin(), r4b.end()), (Bytes{0, 91, 0, 80, 1, 2, 3, 4}));
  const auto ok = encode_socks5_auth_reply(true), no = encode_socks5_auth_reply(false);
  EXPECT_EQ(Bytes(ok.begin(), ok.end()), (Bytes{1, 0}));
  EXPECT_EQ(Bytes(no.begin(), no.end()), (Bytes{1, 1}));
}

// A stream that takes one byte per write, or none at all.
class TrickleStream final : public core::StreamImpl {
 public:
  // The sink is held by reference and must outlive the stream. The tests inspect it after the
  // stream has been boxed and moved away.
  TrickleStream(net::any_io_executor ex, Bytes& sink, std::size_t per_write) : ex_(ex), sink_(sink), per_(per_write) {}
  net::any_io_executor get_executor() noexcept override { return ex_; }
  void async_read_some(const core::MutableBufferList&, core::IoHandler h) override {
    // Completions are posted, not called in place, so a handler can't run inside the call that
    // started the operation.
    net::post(ex_, [h = std::move(h)]() mutable { std::move(h)(net::error::eof, 0); });
  }
  void async_write_some(const core::ConstBufferList& b, core::IoHandler h) override {
    // Takes from the first non-empty buffer alone, at most per_ bytes. With per_ at 0 it reports
    // success with zero bytes, the case a writer must not retry forever.
    const auto first = b.first_non_empty();
    const std::size_t n = std::min(per_, first.size());
    const auto* p = static_cast<const uint8_t*>(first.data());
    sink_.insert(sink_.end(), p, p + n);
    net::post(ex_, [h = std::move(h), n]() mutable { std::move(h)(core::error_code{}, n); });
  }
  void async_shutdown(core::ShutdownHandler h) override {
    net::post(ex_, [h = std::move(h)]() mutable { std::move(h)(core::error_code{}); });
  }
  bool is_write_vectored() const noexcept override { return false; }
  void close() noexcept override {}

 private:
  net::any_io_executor ex_;
  Bytes& sink_;
  std::size_t per_;
};

template <class T>
T run(net::io_context& io, net::awaitable<T> op) {
  // An optional holds the result so that T needs no default constructor. The operation must be
  // able to finish on this io_context alone, because the value is read without a check once run()
  // returns.
  std::optional<T> out;
  // Capturing locals by reference works because io.run() returns before they go out of scope. An
  // exception from the operation is rethrown in the completion handler and leaves through
  // io.run().
  net::co_spawn(io, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(op)); },
                [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  // A context that ran out of work is stopped; without the restart, the next call to run() would
  // return at once and do nothing.
  io.restart();
  return std::move(*out);
}

TEST(Replies, WritersRepeatPartialWritesAndRefuseZero) {
  net::io_context io;
  Bytes sink;
  // At one byte per write, the 10-byte reply arrives whole only if the writer loops and advances
  // after each partial write.
  auto trickle = core::BoxedStream(std::make_unique<TrickleStream>(io.get_executor(), sink, 1));
  EXPECT_TRUE(run(io, send_socks5_reply(trickle, 0, v4(1, 2, 3, 4, 5))));
  EXPECT_EQ(sink, (Bytes{5, 0, 0, 1, 1, 2, 3, 4, 0, 5}));

  Bytes none;
  auto stuck = core::BoxedStream(std::make_unique<TrickleStream>(io.get_executor(), none, 0));
  auto r = run(io, send_socks5_auth_reply(stuck, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Socks5Error::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "IO error: failed to write whole buffer");

  // The oversized name fails during encoding, before the first write, so the sink still holds the
  // 10 bytes of the earlier reply.
  auto refused = run(io, send_socks5_reply(trickle, 0, SocksAddr(SocksAddr::Domain{std::string(256, 'a'), 1})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Socks5Error::Kind::DomainTooLong);
  EXPECT_EQ(sink.size(), 10u);  // nothing more written

  auto duplex = core::make_duplex_pair(io.get_executor());
  // This write finishes before anyone reads, so the pair has to buffer the 8 bytes until the read
  // below. 90 is 0x5a.
  EXPECT_TRUE(run(io, send_socks4_reply(duplex.first, net::ip::tcp::endpoint(net::ip::address_v4::any(), 0), 90)));
  std::array<uint8_t, 8> got{};
  net::co_spawn(io, net::async_read(duplex.second, net::buffer(got), net::use_awaitable), net::detached);
  io.run();
  EXPECT_EQ(Bytes(got.begin(), got.end()), (Bytes{0, 0x5a, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace oxbrow::protocol::socks
