#include "protocol/reverse/relay.hpp"

#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/reverse/timed.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// 0 bytes: the direction is over; `broke` when a read error (a reset) ended it rather than the
// end of stream. A read cut short, by the idle limit or by the other direction's cut, is not.
net::awaitable<std::size_t> read_chunk(core::BoxedStream& from, std::array<unsigned char, kTunnelBufferSize>& buffer,
                                       bool& broke) {
  auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
  if (ec && ec != net::error::eof && ec != net::error::operation_aborted) broke = true;
  co_return ec ? 0 : n;
}

// 0 bytes: the direction is over; none: the idle limit passed.
net::awaitable<std::optional<std::size_t>> read_within(core::BoxedStream& from,
                                                       std::array<unsigned char, kTunnelBufferSize>& buffer,
                                                       const IdleLimit& idle, const core::Clock& clock, bool& broke) {
  if (!idle) co_return co_await read_chunk(from, buffer, broke);
  co_return co_await within(*idle, read_chunk(from, buffer, broke), clock);
}

net::awaitable<bool> write_chunk(core::BoxedStream& to, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    auto [ec, n] = co_await to.async_write_some(net::buffer(data, size), net::as_tuple(net::use_awaitable));
    if (ec || n == 0) co_return false;
    data += n;
    size -= n;
  }
  co_return true;
}

struct DirectionEnd {
  bool went_idle = false;  // ended at the idle limit
  bool first = false;      // ended before the other direction
};

// `ended` counts the directions over so far; `source_ended` is set once this direction's source
// has ended cleanly, and `other_source_ended` is the other direction's.
net::awaitable<DirectionEnd> copy_direction(core::BoxedStream& from, core::BoxedStream& to, IdleLimit idle,
                                            const core::Clock& clock, std::uint64_t& carried, int& ended,
                                            bool& source_ended, const bool& other_source_ended) {
  std::array<unsigned char, kTunnelBufferSize> buffer;
  DirectionEnd end;
  bool broke = false;
  for (;;) {
    const auto n = co_await read_within(from, buffer, idle, clock, broke);
    end.went_idle = !n;
    if (n && *n == 0 && !broke) source_ended = true;
    if (!n || *n == 0) break;
    if (!co_await write_chunk(to, buffer.data(), *n)) {
      broke = true;
      break;
    }
    carried += *n;
  }
  end.first = ended++ == 0;
  // A direction that broke cuts its destination abortively, so that it does not take what it got
  // for all there was; its source too, unless the other direction has had its source's end, so
  // that what that one delivered to it stays whole. The other direction's pending read then ends.
  if (broke) {
    to.abort();
    if (!other_source_ended) from.abort();
  } else {
    co_await to.async_shutdown(net::as_tuple(net::use_awaitable));
  }
  co_return end;
}

}  // namespace

IdleLimit idle_limit_from_ms(std::uint64_t ms) noexcept {
  if (ms == 0) return std::nullopt;
  using Millis = std::chrono::milliseconds;
  const auto max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(core::Clock::duration::max()).count());
  // A limit beyond what the clock can hold bounds nothing.
  if (ms >= max_ms) return std::nullopt;
  return std::chrono::duration_cast<core::Clock::duration>(Millis(static_cast<Millis::rep>(ms)));
}

net::awaitable<TunnelTraffic> relay_bidirectional(core::BoxedStream first, core::BoxedStream second, IdleLimit idle,
                                                  const core::Clock& clock) {
  TunnelTraffic traffic;
  int ended = 0;
  bool first_ended = false, second_ended = false;
  try {
    const auto [forward, backward] =
        co_await (copy_direction(first, second, idle, clock, traffic.from_first, ended, first_ended, second_ended) &&
                  copy_direction(second, first, idle, clock, traffic.from_second, ended, second_ended, first_ended));
    traffic.first_went_idle = forward.went_idle;
    traffic.second_ended_first = backward.first;
  } catch (...) {
    // Cancelled (the service stops): the transfer was cut, and both sides learn so.
    first.abort();
    second.abort();
    throw;
  }
  co_return traffic;
}

}  // namespace oxbrow::protocol::reverse
