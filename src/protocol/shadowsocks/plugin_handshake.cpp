/*
 * Plays each plugin's opening exchange to its end before the next one starts: the client side
 * sends first and waits for the answer, the server side reads first and then answers. The two
 * entry points walk the list and hand over to one coroutine per plugin and side, which share small
 * helpers for reading, skipping and writing. Nothing is carried from one exchange to the next but
 * the position in the stream, so each must consume exactly its peer's bytes. Both ends therefore
 * need their handshake plugins in the same order. The first failure ends the walk and is returned.
 */
#include "protocol/shadowsocks/plugin_handshake.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/stream_io.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace net = boost::asio;
using Outcome = core::Result<void, ShadowsocksError>;

namespace {

// A plugin's fake HTTP head may not reach this many bytes without its blank line.
constexpr std::size_t kHeadLimit = 16385;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kHttpSimpleReply =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n";
// A five-byte record header announcing a body of 0x0001 bytes, then that one body byte. It
// satisfies the header check in tls_client, which then discards 1 byte.
constexpr std::array<uint8_t, 6> kTlsServerReply = {0x16, 0x03, 0x03, 0x00, 0x01, 0x02};

ShadowsocksError io(core::IoError e) { return ShadowsocksError::io(std::move(e)); }

// Reads one byte at a time up to and including the blank line.
net::awaitable<core::Result<std::string, ShadowsocksError>> read_fake_head(core::BoxedStream& stream) {
  // Bytes past the blank line already belong to the next exchange or to the data, and there is no
  // way to put them back, so no read may ask for more than one.
  std::string head;
  head.reserve(256);
  while (!head.ends_with(kHeadEnd)) {
    // Checked before each read, so a head whose blank line ends exactly at the limit still passes,
    // and a peer that never sends one cannot grow the string further.
    if (head.size() >= kHeadLimit) co_return core::unexpected(ShadowsocksError::other("plugin headers exceed 16 KiB"));
    uint8_t byte = 0;
    auto got = co_await core::read_exact(stream, std::span(&byte, 1));
    if (!got) co_return core::unexpected(io(std::move(got).error()));
    head.push_back(static_cast<char>(byte));
  }
  co_return head;
}

// Allocates all `n` bytes at once; both callers first reject lengths above kTlsRecordMax, which
// bounds the buffer.
net::awaitable<Outcome> discard(core::BoxedStream& stream, std::size_t n) {
  std::vector<uint8_t> body(n);
  auto got = co_await core::read_exact(stream, body);
  if (!got) co_return core::unexpected(io(std::move(got).error()));
  co_return Outcome{};
}

// `bytes` is only a view and must stay valid until the write completes; callers pass static arrays
// or strings held in their own suspended coroutine frame.
net::awaitable<Outcome> send(core::BoxedStream& stream, std::span<const uint8_t> bytes) {
  auto sent = co_await core::write_all(stream, bytes);
  if (!sent) co_return core::unexpected(io(std::move(sent).error()));
  co_return Outcome{};
}

net::awaitable<Outcome> http_simple_client(core::BoxedStream& stream, std::string_view host) {
  std::string request = "GET / HTTP/1.1\r\nHost: ";
  request.append(host).append("\r\nUser-Agent: curl\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n\r\n");
  if (auto sent = co_await send(stream, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
      !sent) {
    co_return sent;
  }
  // Waiting for the whole reply head leaves the stream at the first byte after it.
  auto reply = co_await read_fake_head(stream);
  if (!reply) co_return core::unexpected(std::move(reply).error());
  co_return Outcome{};
}

net::awaitable<Outcome> tls_client(core::BoxedStream& stream) {
  static constexpr std::array<uint8_t, 5> kRecord = {0x16, 0x03, 0x01, 0x00, 0x20};
  static constexpr std::array<uint8_t, 3> kHello = {0x01, 0x00, 0x1C};
  // Zero filler that completes the record: its header announces 0x0020 = 32 bytes, and 3 of kHello
  // plus these 29 make 32. Changing either size means changing the header too, or the server would
  // skip the wrong number of bytes.
  static constexpr std::array<uint8_t, 29> kBody{};
  for (std::span<const uint8_t> piece : {std::span<const uint8_t>(kRecord), std::span<const uint8_t>(kHello),
                                         std::span<const uint8_t>(kBody)}) {
    if (auto sent = co_await send(stream, piece); !sent) co_return sent;
  }
  std::array<uint8_t, 5> header{};
  auto got = co_await core::read_exact(stream, header);
  if (!got) co_return core::unexpected(io(std::move(got).error()));
  if (header[0] != 0x16 || header[1] != 0x03 || header[2] != 0x03) {
    co_return core::unexpected(ShadowsocksError::other("invalid tls1.2_ticket_auth response"));
  }
  // Big-endian length, high byte first: 0x00 0x01 gives 1.
  const std::size_t len = (std::size_t{header[3]} << 8) | header[4];
  if (len > kTlsRecordMax) co_return core::unexpected(ShadowsocksError::frame_too_large());
  co_return co_await discard(stream, len);
}

net::awaitable<Outcome> http_simple_server(core::BoxedStream& stream) {
  auto request = co_await read_fake_head(stream);
  if (!request) co_return core::unexpected(std::move(request).error());
  if (!request->starts_with("GET ")) co_return core::unexpected(ShadowsocksError::other("invalid http_simple request"));
  co_return co_await send(stream, std::span(reinterpret_cast<const uint8_t*>(kHttpSimpleReply.data()),
                                            kHttpSimpleReply.size()));
}

net::awaitable<Outcome> tls_server(core::BoxedStream& stream) {
  std::array<uint8_t, 5> header{};
  auto got = co_await core::read_exact(stream, header);
  if (!got) co_return core::unexpected(io(std::move(got).error()));
  const std::size_t len = (std::size_t{header[3]} << 8) | header[4];
  // The client's record carries version bytes 03 01, while the reply carries 03 03, so the two
  // sides' header checks are not interchangeable.
  if (header[0] != 0x16 || header[1] != 0x03 || header[2] != 0x01 || len > kTlsRecordMax) {
    co_return core::unexpected(ShadowsocksError::other("invalid tls1.2_ticket_auth hello"));
  }
  // The body has to be drained before the reply, or its bytes would be taken for the start of what
  // follows.
  if (auto skipped = co_await discard(stream, len); !skipped) co_return skipped;
  co_return co_await send(stream, kTlsServerReply);
}

}  // namespace

net::awaitable<Outcome> ssr_client_handshakes(core::BoxedStream& stream, const SsrPluginList& plugins,
                                              std::string_view host) {
  for (const auto plugin : plugins) {
    // Starts out as success, so plugins without a handshake fall through both tests and the loop
    // moves on.
    Outcome done;
    if (plugin == SsrPlugin::HttpSimple) done = co_await http_simple_client(stream, host);
    if (plugin == SsrPlugin::Tls12TicketAuth) done = co_await tls_client(stream);
    if (!done) co_return done;
  }
  co_return Outcome{};
}

net::awaitable<Outcome> ssr_server_handshakes(core::BoxedStream& stream, const SsrPluginList& plugins) {
  for (const auto plugin : plugins) {
    Outcome done;
    if (plugin == SsrPlugin::HttpSimple) done = co_await http_simple_server(stream);
    if (plugin == SsrPlugin::Tls12TicketAuth) done = co_await tls_server(stream);
    if (!done) co_return done;
  }
  co_return Outcome{};
}

}  // namespace oxbrow::protocol::shadowsocks
