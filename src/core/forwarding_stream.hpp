#pragma once
// The base of stream decorators that sit on an inner BoxedStream (a prefix to replay, a
// permit to hold, a kill switch): every operation goes to the inner stream unchanged, so a
// decorator overrides only what it changes.
//
// The inner TCP socket stays reachable, which keeps the relay's splice path open through the
// decorator. A decorator that changes the bytes in either direction must hide it (override
// tcp_socket), or the relay would move bytes past it; one that holds bytes it has read must
// say so in readable_now and async_wait_readable, or a reader would wait past them.

#include <utility>

#include "core/stream.hpp"

namespace oxbrow::core {

class ForwardingStream : public StreamImpl {
 public:
  explicit ForwardingStream(BoxedStream inner) noexcept : inner_(std::move(inner)) {}
  ForwardingStream(const ForwardingStream&) = delete;
  ForwardingStream& operator=(const ForwardingStream&) = delete;

  net::any_io_executor get_executor() noexcept override { return inner_.get_executor(); }
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override {
    inner_.impl()->async_read_some(buffers, std::move(handler));
  }
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    inner_.impl()->async_write_some(buffers, std::move(handler));
  }
  void async_shutdown(ShutdownHandler handler) override { inner_.impl()->async_shutdown(std::move(handler)); }
  bool is_write_vectored() const noexcept override { return inner_.is_write_vectored(); }
  net::ip::tcp::socket* tcp_socket() noexcept override { return inner_.tcp_socket(); }
  net::ip::tcp::socket* base_socket() noexcept override { return inner_.base_socket(); }
  std::size_t untaken_bytes() noexcept override { return inner_.untaken_bytes(); }
  std::size_t bulk_buffer_size() const noexcept override { return inner_.bulk_buffer_size(); }
  bool readable_now() noexcept override { return inner_.readable_now(); }
  void async_wait_readable(ShutdownHandler handler) override { inner_.impl()->async_wait_readable(std::move(handler)); }
  void release_buffers() noexcept override { inner_.release_buffers(); }
  void close() noexcept override { inner_.close(); }
  void abort() noexcept override { inner_.abort(); }

 protected:
  BoxedStream& inner() noexcept { return inner_; }
  // Offers the inner stream only the first non-empty slice, for decorators that are not
  // vectored.
  void write_first_slice(const ConstBufferList& buffers, IoHandler handler) {
    inner_.impl()->async_write_some(ConstBufferList(buffers.first_non_empty()), std::move(handler));
  }

 private:
  BoxedStream inner_;
};

}  // namespace oxbrow::core
