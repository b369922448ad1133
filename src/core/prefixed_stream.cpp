/*
 * Serves reads from prefix_ until position_ reaches its end, then hands them to the wrapped
 * stream. The read-side methods choose between the two by comparing position_ with the prefix
 * size, and copy_prefix moves position_ forward, so a readiness check consumes nothing.
 */
#include "core/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace oxbrow::core {

namespace net = boost::asio;

PrefixedStream::PrefixedStream(std::vector<uint8_t> prefix, BoxedStream inner)
    : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)) {}

BoxedStream PrefixedStream::make(std::vector<uint8_t> prefix, BoxedStream inner) {
  if (prefix.empty()) return inner;
  return BoxedStream(std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner)));
}

// Fills the buffers in order and stops when the prefix runs out: 5 bytes left into buffers of 3
// and 4 copy 3, then 2, and return 5.
std::size_t PrefixedStream::copy_prefix(const MutableBufferList& buffers) noexcept {
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    const std::size_t n = std::min(b.size(), prefix_.size() - position_);
    std::memcpy(b.data(), prefix_.data() + position_, n);
    position_ += n;
    copied += n;
    if (position_ == prefix_.size()) break;
  }
  return copied;
}

void PrefixedStream::async_read_some(const MutableBufferList& buffers, IoHandler handler) {
  if (position_ >= prefix_.size()) {
    ForwardingStream::async_read_some(buffers, std::move(handler));
    return;
  }
  const std::size_t copied = copy_prefix(buffers);
  // Posted, so the handler never runs inside the call that started the read.
  net::post(inner().get_executor(), net::append(std::move(handler), error_code{}, copied));
}

std::size_t PrefixedStream::read_held(const MutableBufferList& buffers) noexcept {
  if (position_ < prefix_.size()) return copy_prefix(buffers);
  return inner().read_held(buffers);
}

void PrefixedStream::async_wait_readable(ShutdownHandler handler) {
  if (position_ < prefix_.size()) {
    net::post(inner().get_executor(), net::append(std::move(handler), error_code{}));
    return;
  }
  ForwardingStream::async_wait_readable(std::move(handler));
}

void PrefixedStream::release_buffers() noexcept {
  if (position_ >= prefix_.size()) {
    // Swapping with an empty vector frees the storage, which clear() would keep; position_ goes
    // back to 0 so that it still equals the size.
    std::vector<uint8_t>().swap(prefix_);
    position_ = 0;
  }
  ForwardingStream::release_buffers();
}

// A caller moving bytes on the raw socket, as the relay's splice does, would skip a prefix still
// held here.
net::ip::tcp::socket* PrefixedStream::tcp_socket() noexcept {
  return position_ >= prefix_.size() ? ForwardingStream::tcp_socket() : nullptr;
}

}  // namespace oxbrow::core
