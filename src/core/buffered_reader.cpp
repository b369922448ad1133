/*
 * Serves reads and lines from one buffer in front of a stream. The unread bytes are those from
 * pos_ up to end_, and the rest of buf_ after end_ is room for fill(). Consuming moves pos_
 * forward, filling moves end_, and unread() rebuilds the buffer with the returned bytes in front.
 */
#include "core/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core {

namespace net = boost::asio;

BufferedReader::BufferedReader(core::BoxedStream inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {}

void BufferedReader::release_buffer() noexcept {
  if (pos_ != end_) return;
  std::vector<uint8_t>().swap(buf_);
  pos_ = end_ = 0;
}

std::size_t BufferedReader::copy_out(const core::MutableBufferList& buffers) noexcept {
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    const std::size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    copied += n;
    if (pos_ == end_) break;
  }
  return copied;
}

net::awaitable<core::Result<std::size_t, core::IoError>> BufferedReader::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  // An empty buffer grows to capacity_; one filled to its end doubles, so 8192 bytes become 16384.
  if (end_ == buf_.size()) buf_.resize(std::max(capacity_, buf_.size() * 2));
  // Bytes the inner stream already holds are taken first, which saves a suspension.
  const std::size_t held = inner_.read_held(net::buffer(buf_.data() + end_, buf_.size() - end_));
  if (held > 0) {
    end_ += held;
    co_return held;
  }
  auto [ec, n] = co_await inner_.async_read_some(net::buffer(buf_.data() + end_, buf_.size() - end_),
                                                 net::as_tuple(net::use_awaitable));
  end_ += n;
  // An error that comes with bytes is not reported here, so those bytes are not lost; end of
  // stream with no bytes gives 0.
  if (n == 0 && ec && ec != net::error::eof) co_return core::unexpected(core::IoError::from_error_code(ec));
  co_return n;
}

void BufferedReader::unread(std::span<const uint8_t> bytes) {
  // Built apart from buf_, so `bytes` may point into the current buffer.
  std::vector<uint8_t> joined;
  joined.reserve(std::max(capacity_, bytes.size() + (end_ - pos_)));
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  joined.insert(joined.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  end_ = joined.size();
  pos_ = 0;
  joined.resize(std::max(capacity_, end_));
  buf_ = std::move(joined);
}

net::awaitable<core::Result<std::size_t, core::IoError>> BufferedReader::read_line(std::string& out, std::size_t max) {
  std::size_t taken = 0;
  while (taken < max) {
    if (pos_ == end_) {
      auto got = co_await fill();
      if (!got) co_return core::unexpected(std::move(got).error());
      if (*got == 0) break;
    }
    const auto avail = buffered().first(std::min(end_ - pos_, max - taken));
    const auto lf = std::find(avail.begin(), avail.end(), uint8_t{'\n'});
    // The LF counts as part of the line: "ab\ncd" gives 3, and "ab" without an LF gives 2 and
    // another round. A result that does not end in LF means that `max` or the end of the stream
    // was reached.
    const std::size_t n = static_cast<std::size_t>(lf - avail.begin()) + (lf == avail.end() ? 0 : 1);
    out.append(reinterpret_cast<const char*>(avail.data()), n);
    consume(n);
    taken += n;
    if (lf != avail.end()) break;
  }
  co_return taken;
}

}  // namespace oxbrow::core
