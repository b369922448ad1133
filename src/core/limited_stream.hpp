#pragma once
// LimitedStream: an accepted connection together with the listener's connection permit, so the
// permit lives exactly as long as the connection. Boxed before it leaves the accept loop.

#include <utility>

#include "core/forwarding_stream.hpp"

namespace oxbrow::core {

// Permit: any movable RAII value whose destruction gives the permit back.
template <class Permit>
class LimitedStream final : public ForwardingStream {
 public:
  LimitedStream(BoxedStream stream, Permit permit) : ForwardingStream(std::move(stream)), permit_(std::move(permit)) {}
  // The connection closes before the permit returns, so a waiting accept loop never sees a
  // free slot while the old socket is still open.
  ~LimitedStream() override { inner() = BoxedStream(); }

  // Not vectored: only the first non-empty slice is offered to the inner stream.
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    write_first_slice(buffers, std::move(handler));
  }
  bool is_write_vectored() const noexcept override { return false; }

 private:
  Permit permit_;
};

template <class Permit>
BoxedStream limit_stream(BoxedStream stream, Permit permit) {
  return BoxedStream(std::make_unique<LimitedStream<std::decay_t<Permit>>>(std::move(stream), std::move(permit)));
}

}  // namespace oxbrow::core
