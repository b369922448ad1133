/*
 * Runs the event loop threads behind outbound connections and gives host threads blocking calls on
 * the resulting streams. A connect runs as a coroutine, with or without a deadline, and its result
 * becomes the stream's initial state. Each stream operation then enters through the stream lock
 * and ends in one of two private primitives, one for reading and one for writing. These choose
 * between direct socket calls and a coroutine on the runtime, so the loops built on them need not
 * know which kind of stream they serve.
 */
#include "embed/outbound_runtime.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/error.hpp"
#include "core/stream_io.hpp"
#include "runtime/socket_address.hpp"

namespace oxbrow::embed {

namespace net = boost::asio;

// The work guard exists before the threads start. Without it, run() would return at once on an
// idle context and the threads would end.
OutboundRuntime::OutboundRuntime(unsigned threads) : work_(net::make_work_guard(io_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

OutboundRuntime::~OutboundRuntime() {
  work_.reset();
  // Stopping makes run() return even with operations still pending, and the joins depend on that.
  // The last owner must not be one of these threads, since a thread cannot join itself.
  io_.stop();
  for (auto& t : threads_) t.join();
}

core::Result<std::shared_ptr<OutboundRuntime>, std::string> OutboundRuntime::shared() {
  static std::once_flag once;
  // Never destroyed: streams may still be released while the process exits.
  static std::variant<std::shared_ptr<OutboundRuntime>, std::string>* cell = nullptr;
  // Exceptions are caught inside the callable because call_once treats an escaping one as not done
  // and would try again on the next call. Caught here, the failure is stored as the lasting
  // answer.
  std::call_once(once, [] {
    try {
      // hardware_concurrency() may return 0 when the count is unknown, and a runtime without
      // threads would never finish any work.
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

// This takes the same lock as the operations, so it waits for one in progress to end. Closing
// twice succeeds, as resetting an empty optional does nothing.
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

namespace {

std::string errno_text(int error) { return core::IoError::from_errno(error).to_string(); }

// The plain socket under the stream, or -1.
int plain_fd(OutboundStream::Io& io) {
  // A stream with layers has no plain socket to offer. Its bytes must pass through those layers,
  // and the -1 sends callers to the runtime path.
  auto* socket = io.stream.tcp_socket();
  return socket != nullptr ? socket->native_handle() : -1;
}

// Repeats the non-blocking socket call `call` until it answers, waiting in poll(2) for `events`
// while the socket would block.
template <class Call>
core::Result<std::size_t, std::string> on_calling_thread(int fd, short events, Call&& call) {
  for (;;) {
    const ssize_t done = call();
    if (done >= 0) return static_cast<std::size_t>(done);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::unexpected(errno_text(errno));
    // The wait has no time limit. `revents` is not examined, because an error or hang-up also ends
    // the poll and the repeated call then reports it through its result or errno.
    pollfd ready{fd, events, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) return core::unexpected(errno_text(errno));
    }
  }
}

// One read on the stream's own executor; 0 at the end of the stream.
net::awaitable<core::Result<std::size_t, std::string>> async_read_into(core::BoxedStream& stream,
                                                                       std::span<char> buffer) {
  auto [ec, got] =
      co_await stream.async_read_some(net::buffer(buffer.data(), buffer.size()), net::as_tuple(net::use_awaitable));
  // End of stream becomes a count of 0, the same signal that recv gives, so read_into() handles
  // both paths alike.
  if (ec == net::error::eof) co_return std::size_t{0};
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return got;
}

net::awaitable<core::Result<std::size_t, std::string>> async_write_from(core::BoxedStream& stream,
                                                                        std::span<const char> data) {
  auto [ec, written] =
      co_await stream.async_write_some(net::buffer(data.data(), data.size()), net::as_tuple(net::use_awaitable));
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return written;
}

net::awaitable<core::Result<void, std::string>> async_shutdown_write(core::BoxedStream& stream) {
  auto [ec] = co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
  if (ec) co_return core::unexpected(core::IoError::from_error_code(ec).to_string());
  co_return core::Result<void, std::string>{};
}

}  // namespace

core::Result<std::size_t, std::string> OutboundStream::read_into(Io& io, std::span<char> buffer) {
  // A read into nothing has nothing to wait for; the kernel would wait for data all the same.
  if (io.read_ended || buffer.empty()) return std::size_t{0};
  const int fd = plain_fd(io);
  auto got = fd >= 0 ? on_calling_thread(fd, POLLIN,
                                         [&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT); })
                     : runtime_->block_on(async_read_into(io.stream, buffer));
  // Zero can only mean the end of the stream here, since an empty buffer has already returned
  // above.
  if (got && *got == 0) io.read_ended = true;
  return got;
}

core::Result<std::size_t, std::string> OutboundStream::write_from(Io& io, std::span<const char> data) {
  const int fd = plain_fd(io);
  if (fd < 0) return runtime_->block_on(async_write_from(io.stream, data));
  return on_calling_thread(fd, POLLOUT,
                           [&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

OutboundStream::Outcome<std::size_t> OutboundStream::read_some(std::span<char> buffer) {
  return with_io([&](Io& io) { return read_into(io, buffer); });
}

OutboundStream::Outcome<void> OutboundStream::read_exactly(std::span<char> buffer) {
  return with_io([&](Io& io) -> core::Result<void, std::string> {
    // A buffer of 10 bytes may fill as 4 and then 6. If the stream fails or ends in between, the
    // bytes already read are consumed and remain in the buffer.
    for (std::size_t filled = 0; filled < buffer.size();) {
      auto got = read_into(io, buffer.subspan(filled));
      if (!got) return core::unexpected(std::move(got).error());
      if (*got == 0) return core::unexpected(std::string(core::kEarlyEof));
      filled += *got;
    }
    return {};
  });
}

OutboundStream::Outcome<std::string> OutboundStream::read_to_end() {
  constexpr std::size_t kStep = 64 * 1024;
  return with_io([&](Io& io) -> core::Result<std::string, std::string> {
    std::string buffer;
    while (buffer.size() < kMaxOutboundRead) {
      const std::size_t filled = buffer.size();
      // The buffer grows by at most 64 KiB per read and is then trimmed to what arrived: after a
      // read of 1,000 bytes it holds 1,000, and the next read starts there. An error discards
      // everything gathered so far.
      buffer.resize(std::min(kMaxOutboundRead, filled + kStep));
      auto got = read_into(io, std::span<char>(buffer).subspan(filled));
      if (!got) return core::unexpected(std::move(got).error());
      buffer.resize(filled + *got);
      if (*got == 0) break;
    }
    return buffer;
  });
}

OutboundStream::Outcome<std::size_t> OutboundStream::write_some(std::span<const char> data) {
  return with_io([&](Io& io) { return write_from(io, data); });
}

OutboundStream::Outcome<void> OutboundStream::write_all(std::span<const char> data) {
  return with_io([&](Io& io) -> core::Result<void, std::string> {
    for (std::size_t written = 0; written < data.size();) {
      auto sent = write_from(io, data.subspan(written));
      if (!sent) return core::unexpected(std::move(sent).error());
      // Without this check, a stream that keeps accepting nothing would make the loop spin
      // forever. Empty `data` never enters the loop and succeeds.
      if (*sent == 0) return core::unexpected(std::string("write zero"));
      written += *sent;
    }
    return {};
  });
}

OutboundStream::Outcome<void> OutboundStream::flush() {
  // Although there is nothing to do, going through with_io() still refuses a closed or poisoned
  // stream.
  return with_io([](Io&) { return core::Result<void, std::string>{}; });
}

OutboundStream::Outcome<void> OutboundStream::shutdown_write() {
  // This runs on the runtime even for a plain TCP stream, unlike reads and writes. `read_ended` is
  // left alone, so later reads still work.
  return with_io([&](Io& io) { return runtime_->block_on(async_shutdown_write(io.stream)); });
}

}  // namespace oxbrow::embed
