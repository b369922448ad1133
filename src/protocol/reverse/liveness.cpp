/*
 * Sets and lifts the socket options of a tunnel end by way of the socket underneath; a stream
 * without one is left alone. The wrapper passes reads through and lifts the timeout once, after
 * its first read that brought data.
 */
#include "protocol/reverse/liveness.hpp"

#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>

#include "core/forwarding_stream.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

class CarriedOnFirstBytes final : public core::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;

  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    if (carried_) return ForwardingStream::async_read_some(buffers, std::move(handler));
    // The lambda runs twice: first to start the inner read, then with its result. It holds `this`,
    // so the wrapper must outlive the read.
    net::async_compose<core::IoHandler, void(core::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, core::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            inner().async_read_some(buffers, std::move(self));
            return;
          }
          // A failed or empty read leaves the timeout in place for the next one.
          if (!ec && n > 0 && !carried_) {
            carried_ = true;
            carry_stream(inner());
          }
          self.complete(ec, n);
        },
        handler, inner());
  }

 private:
  bool carried_ = false;
};

}  // namespace

void probe_waiting_end(core::BoxedStream& end, const core::KeepaliveProbes& probes) noexcept {
  if (auto* socket = end.base_socket()) core::probe_liveness(*socket, probes);
}

void carry_stream(core::BoxedStream& end) noexcept {
  if (auto* socket = end.base_socket()) core::lift_user_timeout(*socket);
}

core::BoxedStream carry_stream_on_first_bytes(core::BoxedStream end) {
  return core::BoxedStream(std::make_unique<CarriedOnFirstBytes>(std::move(end)));
}

}  // namespace oxbrow::protocol::reverse
