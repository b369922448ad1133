#pragma once
// LimitedStream: an accepted connection together with the listener's connection permit, so the
// permit lives exactly as long as the connection. Boxed before it leaves the accept loop.

#include <utility>

#include "core/stream.hpp"

namespace oxbrow::core {

// Permit: any movable RAII value whose destruction gives the permit back.
template <class Permit>
class LimitedStream final : public StreamImpl {
 public:
  LimitedStream(BoxedStream stream, Permit permit) : stream_(std::move(stream)), permit_(std::move(permit)) {}
  LimitedStream(const LimitedStream&) = delete;
  LimitedStream& operator=(const LimitedStream&) = delete;
  // The connection closes before the permit returns, so a waiting accept loop never sees a
  // free slot while the old socket is still open.
  ~LimitedStream() override { stream_ = BoxedStream(); }

  net::any_io_executor get_executor() noexcept override { return stream_.get_executor(); }
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override {
    stream_.impl()->async_read_some(buffers, std::move(handler));
  }
  // Not vectored: only the first non-empty slice is offered to the inner stream.
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    stream_.impl()->async_write_some(ConstBufferList(buffers.first_non_empty()), std::move(handler));
  }
  void async_shutdown(ShutdownHandler handler) override { stream_.impl()->async_shutdown(std::move(handler)); }
  bool is_write_vectored() const noexcept override { return false; }
  net::ip::tcp::socket* tcp_socket() noexcept override { return stream_.tcp_socket(); }
  void close() noexcept override { stream_.close(); }

 private:
  BoxedStream stream_;
  Permit permit_;
};

template <class Permit>
BoxedStream limit_stream(BoxedStream stream, Permit permit) {
  return BoxedStream(std::make_unique<LimitedStream<std::decay_t<Permit>>>(std::move(stream), std::move(permit)));
}

}  // namespace oxbrow::core
