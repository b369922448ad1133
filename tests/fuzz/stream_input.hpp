#pragma once
// Runs one server-side operation against fuzz input over an in-memory stream pair: a client
// writes the input and shuts its write side while another task drains whatever the server
// answers, so every operation ends once the input is used up. A small buffer per direction
// makes the server see the input in short reads, as it would from a slow peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/duplex_stream.hpp"
#include "core/hop.hpp"
#include "core/stream.hpp"

namespace oxbrow::fuzz {

namespace net = boost::asio;

// The fuzz input, taken from the front.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : rest_(data, size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
  std::span<const uint8_t> take(std::size_t n) {
    n = std::min(n, rest_.size());
    auto front = rest_.first(n);
    rest_ = rest_.subspan(n);
    return front;
  }
  std::span<const uint8_t> rest() const noexcept { return rest_; }
  bool empty() const noexcept { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads `stream` to its end or first error, keeping nothing.
inline net::awaitable<void> drain(core::BoxedStream& stream) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

// One end of a fresh stream pair whose other end is read to its end in the background: a
// place for an operation under test to write its output.
inline core::BoxedStream sink(const net::any_io_executor& executor) {
  auto pair = core::make_duplex_pair(executor, 65536);
  net::co_spawn(executor, [far = std::move(pair.second)]() mutable -> net::awaitable<void> { co_await drain(far); },
                net::detached);
  return std::move(pair.first);
}

// The stream an operation yields, read to its end; nothing when it failed.
template <class Result>
net::awaitable<void> drain_result(Result stream) {
  if (stream) co_await drain(*stream);
}

namespace detail {
inline net::awaitable<void> write_then_shutdown(core::BoxedStream& client, std::vector<uint8_t> bytes) {
  co_await net::async_write(client, net::buffer(bytes), net::as_tuple(net::use_awaitable));
  co_await client.async_shutdown(net::as_tuple(net::use_awaitable));
}
}  // namespace detail

// `server` takes the server end and returns an awaitable<void>; it must drop the stream (or
// whatever it was handed on to) before it completes.
template <class Server>
void run_server(std::span<const uint8_t> wire, std::size_t capacity, Server server) {
  net::io_context io;
  auto pair = core::make_duplex_pair(io.get_executor(), std::max<std::size_t>(capacity, 1));
  core::BoxedStream client = std::move(pair.first);
  net::co_spawn(io, server(std::move(pair.second)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  net::co_spawn(io, detail::write_then_shutdown(client, std::vector<uint8_t>(wire.begin(), wire.end())),
                net::detached);
  net::co_spawn(io, drain(client), net::detached);
  io.run();
  // Operations still waiting on the client end complete now and are dropped with the context.
  client.close();
  io.run();
}

// The buffer size of one run: 1 to 256 bytes, or a roomy 64 KiB.
inline std::size_t capacity_from(uint8_t b) { return b == 0 ? 65536 : b; }

// The credentials a client-side dialogue offers, when the input asks for them.
inline std::optional<core::HopCredentials> hop_credentials(bool wanted) {
  if (!wanted) return std::nullopt;
  return core::HopCredentials{core::SecretString("alice"), core::SecretString("s3cret")};
}

}  // namespace oxbrow::fuzz
