#pragma once
// One HTTP/2 stream as a byte stream: DATA frames each way, END_STREAM for the end of one
// direction. Reads hand out what arrived and reopen the peer's window by exactly that much;
// a write sends at most what the peer's window allows, as DATA frames taken straight from the
// caller's buffer, and completes once they are on the wire; shutdown sends END_STREAM and
// likewise completes once it is on the wire, a failure RST_STREAM with CONNECT_ERROR. A stream
// let go before both directions have ended is reset with CANCEL; once its END_STREAM is out, the
// server side resets it with NO_ERROR and the client side first awaits the far side's end for a
// while (H2Session::release). The stream's executor is its user's, the session's strand stays
// inside.
//
// `H2TunnelStream` is the server side of an accepted CONNECT; `H2ConnectStream` the client side,
// which also holds its connection's stream slot until it is dropped.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/stream.hpp"
#include "protocol/http/h2/session.hpp"

namespace oxbrow::protocol::http {

template <class Keep>
class H2StreamAdapter final : public core::StreamImpl {
 public:
  H2StreamAdapter(std::shared_ptr<H2Session> session, H2StreamRef stream, net::any_io_executor executor, Keep keep)
      : keep_(std::move(keep)), session_(std::move(session)), stream_(std::move(stream)), executor_(std::move(executor)) {}
  ~H2StreamAdapter() override { let_go(); }
  H2StreamAdapter(const H2StreamAdapter&) = delete;
  H2StreamAdapter& operator=(const H2StreamAdapter&) = delete;

  net::any_io_executor get_executor() noexcept override { return executor_; }
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    session_->read(stream_, buffers, std::move(handler), executor_);
  }
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    session_->write(stream_, buffers, std::move(handler), executor_);
  }
  void async_shutdown(core::ShutdownHandler handler) override {
    session_->shutdown(stream_, std::move(handler), executor_);
  }
  void async_fail(core::ShutdownHandler handler) override {
    session_->fail_tunnel(stream_, std::move(handler), executor_);
  }
  bool is_write_vectored() const noexcept override { return false; }
  std::size_t untaken_bytes() noexcept override { return H2Session::untaken_bytes(*stream_); }
  // Ends this stream only; the connection goes on carrying the others.
  void close() noexcept override { let_go(); }
  // RST_STREAM with CONNECT_ERROR: the tunnel's far side failed (RFC 9113 section 8.5).
  void abort() noexcept override {
    session_->fail_tunnel(stream_, core::ShutdownHandler([](core::error_code) {}), executor_);
    let_go();
  }

 private:
  // What the stream keeps (the connection's slot) goes to the session with it, which lets go of
  // it once nothing more is sent on the stream.
  void let_go() {
    std::shared_ptr<void> keep;
    if constexpr (!std::is_empty_v<Keep>) {
      if (keep_) keep = std::make_shared<Keep>(std::move(*keep_));
      keep_.reset();
    }
    session_->release(stream_, std::move(keep));
  }

  std::optional<Keep> keep_;
  std::shared_ptr<H2Session> session_;
  H2StreamRef stream_;
  net::any_io_executor executor_;
};

using H2TunnelStream = H2StreamAdapter<std::monostate>;

inline core::BoxedStream make_h2_tunnel_stream(std::shared_ptr<H2Session> session, H2StreamRef stream,
                                               net::any_io_executor executor) {
  return core::BoxedStream(
      std::make_unique<H2TunnelStream>(std::move(session), std::move(stream), std::move(executor), std::monostate{}));
}

}  // namespace oxbrow::protocol::http
