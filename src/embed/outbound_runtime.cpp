#include "embed/outbound_runtime.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/errors.hpp"
#include "core/stream_io.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::embed {

namespace net = boost::asio;

OutboundRuntime::OutboundRuntime(unsigned threads) : work_(net::make_work_guard(io_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

OutboundRuntime::~OutboundRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

core::Result<std::shared_ptr<OutboundRuntime>, std::string> OutboundRuntime::shared() {
  static std::once_flag once;
  // Never destroyed: streams may still be released while the process exits.
  static std::variant<std::shared_ptr<OutboundRuntime>, std::string>* cell = nullptr;
  std::call_once(once, [] {
    try {
      const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
      cell = new std::variant<std::shared_ptr<OutboundRuntime>, std::string>(
          std::shared_ptr<OutboundRuntime>(new OutboundRuntime(threads)));
    } catch (const std::exception& e) {
      cell = new std::variant<std::shared_ptr<OutboundRuntime>, std::string>(std::string("runtime setup failed: ") +
                                                                            e.what());
    }
  });
  if (auto* runtime = std::get_if<std::shared_ptr<OutboundRuntime>>(cell)) return *runtime;
  return core::unexpected(std::get<std::string>(*cell));
}

net::awaitable<core::Result<OutboundConnection, EmbedError>> connect_outbound(
    const OutboundConnector& connector, std::string host, uint16_t port,
    std::optional<std::chrono::nanoseconds> timeout) {
  using Connected = core::Result<OutboundConnector::Connected, std::string>;
  std::optional<Connected> connected;
  if (timeout) {
    const core::Clock& clock = core::steady_clock();
    const auto deadline = core::deadline_after(clock, std::chrono::duration_cast<core::Clock::duration>(*timeout));
    auto bounded = co_await core::async::with_deadline(deadline, connector.connect(std::move(host), port), clock);
    // A connect cut short by the deadline ends with its own cancellation error.
    if (!bounded || (!*bounded && clock.now() >= deadline)) {
      co_return core::unexpected(EmbedError::runtime("connection timed out"));
    }
    connected.emplace(std::move(*bounded));
  } else {
    connected.emplace(co_await connector.connect(std::move(host), port));
  }
  if (!*connected) co_return core::unexpected(EmbedError::runtime(std::move(*connected).error()));
  std::optional<std::string> peername;
  if ((*connected)->peer) peername = runtime::format_socket_address(*(*connected)->peer);
  co_return OutboundConnection{std::move((*connected)->stream), std::move(peername), (*connected)->hops};
}

core::Result<void, OutboundStream::Refused> OutboundStream::close() {
  auto guard = io_.lock();
  if (guard.poisoned()) return core::unexpected(Refused::Poisoned);
  guard->reset();
  return {};
}

bool OutboundStream::closed() {
  auto guard = io_.lock();
  return guard.poisoned() || !*guard;
}

namespace outbound_io {
namespace {

// One read into `buffer`; latches the end of the stream.
net::awaitable<core::Result<std::size_t, std::string>> read_into(OutboundStream::Io& io, char* data, std::size_t size) {
  if (io.read_ended) co_return std::size_t{0};
  auto [ec, got] = co_await io.stream.async_read_some(net::buffer(data, size), net::as_tuple(net::use_awaitable));
  if (ec == net::error::eof || (!ec && got == 0 && size != 0)) {
    io.read_ended = true;
    co_return got;
  }
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return got;
}

}  // namespace

net::awaitable<core::Result<std::string, std::string>> read_some(OutboundStream::Io& io, std::size_t n) {
  std::string buffer(n, '\0');
  auto got = co_await read_into(io, buffer.data(), n);
  if (!got) co_return core::unexpected(std::move(got).error());
  buffer.resize(*got);
  co_return buffer;
}

net::awaitable<core::Result<std::string, std::string>> read_to_end(OutboundStream::Io& io) {
  constexpr std::size_t kStep = 64 * 1024;
  std::string buffer;
  while (buffer.size() < kMaxOutboundRead) {
    const std::size_t filled = buffer.size();
    buffer.resize(std::min(kMaxOutboundRead, filled + kStep));
    auto got = co_await read_into(io, buffer.data() + filled, buffer.size() - filled);
    if (!got) co_return core::unexpected(std::move(got).error());
    buffer.resize(filled + *got);
    if (*got == 0) break;
  }
  co_return buffer;
}

net::awaitable<core::Result<std::string, std::string>> read_exactly(OutboundStream::Io& io, std::size_t n) {
  std::string buffer(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    auto got = co_await read_into(io, buffer.data() + filled, n - filled);
    if (!got) co_return core::unexpected(std::move(got).error());
    if (*got == 0) co_return core::unexpected(std::string(core::kEarlyEof));
    filled += *got;
  }
  co_return buffer;
}

net::awaitable<core::Result<std::size_t, std::string>> write_some(OutboundStream::Io& io, std::span<const char> data) {
  auto [ec, written] = co_await io.stream.async_write_some(net::buffer(data.data(), data.size()),
                                                           net::as_tuple(net::use_awaitable));
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return written;
}

net::awaitable<core::Result<void, std::string>> write_all(OutboundStream::Io& io, std::span<const char> data) {
  auto written = co_await core::write_all(io.stream, net::buffer(data.data(), data.size()), "write zero");
  if (!written) co_return core::unexpected(written.error().to_string());
  co_return core::Result<void, std::string>{};
}

net::awaitable<core::Result<void, std::string>> flush(OutboundStream::Io&) {
  co_return core::Result<void, std::string>{};
}

net::awaitable<core::Result<void, std::string>> shutdown_write(OutboundStream::Io& io) {
  auto [ec] = co_await io.stream.async_shutdown(net::as_tuple(net::use_awaitable));
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return core::Result<void, std::string>{};
}

}  // namespace outbound_io

}  // namespace oxbrow::embed
