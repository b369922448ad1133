#include "protocol/websocket/tunnel_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/assert.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/rand.h>

#include "core/buffer_pool.hpp"
#include "core/log.hpp"
#include "protocol/websocket/error.hpp"

namespace oxbrow::protocol::websocket {

namespace net = boost::asio;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::size_t kGatherChunk = 64 * 1024;
// A relay buffer's worth of payload per frame of the client role, behind the longest header a
// client sends: two bytes, an eight-byte length and the mask key.
constexpr std::size_t kFramePayload = 64 * 1024;
constexpr std::size_t kFrameHeaderMax = 14;
constexpr std::size_t kFrameBuffer = kFramePayload + kFrameHeaderMax;
constexpr auto kInternalError = static_cast<uint16_t>(ws::close_code::internal_error);

class TunnelStream final : public core::StreamImpl {
  // The library posts to a handler's executor, which a type-erased handler does not offer; the
  // stream's own is the one every operation of the connection runs on anyway.
  template <class Handler>
  net::executor_binder<Handler, net::any_io_executor> on_stream(Handler handler) {
    return net::bind_executor(ws_.get_executor(), std::move(handler));
  }

 public:
  TunnelStream(WsStream stream, boost::beast::role_type role) : ws_(std::move(stream)), role_(role) {
    ws_.binary(true);
    ws_.next_layer().carry(&ws_);
    // Heard as the library takes the peer's Close, before it answers and tears the connection
    // down: a peer that closed its socket after its Close cannot take the answer, and the failed
    // write or teardown is what the read would report in place of the Close.
    ws_.control_callback([this](ws::frame_type kind, boost::beast::string_view) {
      if (kind == ws::frame_type::close) peer_closed_ = true;
    });
  }

  net::any_io_executor get_executor() noexcept override { return ws_.get_executor(); }
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    reading_ = true;
    auto bound = on_stream(std::move(handler));
    net::async_compose<decltype(bound), void(error_code, std::size_t)>(ReadOp{*this, buffers}, bound, ws_);
  }
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    auto bound = on_stream(std::move(handler));
    if (role_ == boost::beast::role_type::client) {
      net::async_compose<decltype(bound), void(error_code, std::size_t)>(
          MaskedWriteOp{*this, buffers.first_non_empty()}, bound, ws_);
      return;
    }
    net::async_compose<decltype(bound), void(error_code, std::size_t)>(WriteOp{*this, buffers.first_non_empty()},
                                                                       bound, ws_);
  }
  // Not while a write is under way: the relay and the other owners end a direction only after its
  // last write, and a Close between the frames of a message would cut it short.
  void async_shutdown(core::ShutdownHandler handler) override {
    BOOST_ASSERT(!writing_);
    auto bound = on_stream(std::move(handler));
    net::async_compose<decltype(bound), void(error_code)>(ShutdownOp{*this, 0}, bound, ws_);
  }
  void async_fail(core::ShutdownHandler handler) override {
    BOOST_ASSERT(!writing_);
    auto bound = on_stream(std::move(handler));
    net::async_compose<decltype(bound), void(error_code)>(ShutdownOp{*this, kInternalError}, bound, ws_);
  }
  bool is_write_vectored() const noexcept override { return false; }
  core::net::ip::tcp::socket* base_socket() noexcept override { return ws_.next_layer().next_layer().base_socket(); }
  // The library may hold the next frame's header: only its own read can tell that nothing is
  // there, so a reader waits through a read of no bytes, which holds no buffer.
  bool readable_now() noexcept override { return in_hand() || ws_.next_layer().next_layer().readable_now(); }
  void async_wait_readable(core::ShutdownHandler handler) override {
    auto bound = on_stream(std::move(handler));
    net::async_compose<decltype(bound), void(error_code)>(WaitOp{*this}, bound, ws_);
  }
  void release_buffers() noexcept override {
    if (!reading_) {
      if (leftover_pos_ >= leftover_.size()) {
        clear_leftover();
        leftover_.shrink_to_fit();
      }
      scratch_.reset();
    }
    if (!writing_) core::BufferPool::this_thread().give_back(std::move(frame_), kFrameBuffer);
    ws_.next_layer().next_layer().release_buffers();
  }
  void close() noexcept override { ws_.next_layer().next_layer().close(); }
  // No Close frame: the connection beneath is cut.
  void abort() noexcept override { ws_.next_layer().next_layer().abort(); }

 private:
  // One read: buffered bytes of a gathered message first; then, at the start of a message, a
  // read of no bytes that takes the first frame header, which tells the message's kind and,
  // for a single-frame message, its size before any of it is delivered.
  struct ReadOp {
    TunnelStream& s;
    core::MutableBufferList buffers;
    enum class Step { Start, Deliver, Peeked, Passed, Gathered, Discarded, Skipped } step = Step::Start;
    std::size_t gather_base = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (ec) return fail(self, ec);
      switch (step) {
        case Step::Start: return begin(self);
        case Step::Deliver: return deliver(self);
        case Step::Peeked: return classify(self);
        case Step::Passed:
          if (s.ws_.is_message_done()) s.passing_ = false;
          return done(self, {}, n);
        case Step::Gathered: return gathered(self, n);
        case Step::Discarded:
          s.discarded_ += n;
          if (s.ws_.is_message_done()) return done(self, message_too_large_code(s.discarded_), 0);
          return discard_more(self);
        case Step::Skipped:
          if (s.ws_.is_message_done()) return begin(self);
          return discard_more(self);
      }
    }

    template <class Self>
    void done(Self& self, error_code ec, std::size_t n) {
      s.reading_ = false;
      self.complete(ec, n);
    }

    template <class Self>
    void begin(Self& self) {
      if (s.wait_failure_) return fail(self, std::exchange(s.wait_failure_, {}));
      if (s.ended_ || s.leftover_pos_ < s.leftover_.size() || buffers.total_size() == 0) {
        step = Step::Deliver;
        net::post(s.ws_.get_executor(), std::move(self));
        return;
      }
      if (s.passing_) {
        step = Step::Passed;
        s.ws_.async_read_some(buffers, std::move(self));
        return;
      }
      step = Step::Peeked;
      // Not a null buffer: the library's UTF-8 check of a text frame takes its address.
      s.ws_.async_read_some(net::mutable_buffer(&s.peek_byte_, 0), std::move(self));
    }

    template <class Self>
    void deliver(Self& self) {
      if (buffers.total_size() == 0) return done(self, {}, 0);
      if (s.leftover_pos_ < s.leftover_.size()) {
        const std::size_t n = net::buffer_copy(
            buffers, net::buffer(s.leftover_.data() + s.leftover_pos_, s.leftover_.size() - s.leftover_pos_));
        s.leftover_pos_ += n;
        if (s.leftover_pos_ == s.leftover_.size()) s.clear_leftover();
        return done(self, {}, n);
      }
      done(self, net::error::eof, 0);
    }

    template <class Self>
    void classify(Self& self) {
      auto& stream = s.ws_;
      if (stream.got_text()) {
        OXBROW_WARN("oxbrow_protocol_websocket", "received text frame on WebSocket tunnel, skipping");
        if (stream.is_message_done()) return begin(self);
        step = Step::Skipped;
        return discard_more(self);
      }
      // An empty binary message carries nothing; it is not taken for the end of the stream.
      if (stream.is_message_done()) return begin(self);
      // The hint is the rest of the frame when it is the message's last, else the given bound.
      const std::size_t hint = stream.read_size_hint(std::numeric_limits<std::size_t>::max());
      if (hint == std::numeric_limits<std::size_t>::max()) {
        step = Step::Gathered;
        s.clear_leftover();
        return gather_more(self);
      }
      if (hint > kMaxMessageSize) {
        step = Step::Discarded;
        s.discarded_ = 0;
        return discard_more(self);
      }
      s.passing_ = true;
      step = Step::Passed;
      stream.async_read_some(buffers, std::move(self));
    }

    template <class Self>
    void gather_more(Self& self) {
      gather_base = s.leftover_.size();
      s.leftover_.resize(gather_base + kGatherChunk);
      s.ws_.async_read_some(net::buffer(s.leftover_.data() + gather_base, kGatherChunk), std::move(self));
    }

    template <class Self>
    void gathered(Self& self, std::size_t n) {
      s.leftover_.resize(gather_base + n);
      if (s.leftover_.size() > kMaxMessageSize) {
        s.discarded_ = s.leftover_.size();
        s.clear_leftover();
        if (s.ws_.is_message_done()) return done(self, message_too_large_code(s.discarded_), 0);
        step = Step::Discarded;
        return discard_more(self);
      }
      if (!s.ws_.is_message_done()) return gather_more(self);
      if (s.leftover_.empty()) return begin(self);
      deliver(self);
    }

    template <class Self>
    void discard_more(Self& self) {
      if (!s.scratch_) s.scratch_ = std::make_unique<std::array<uint8_t, 16384>>();
      s.ws_.async_read_some(net::buffer(*s.scratch_), std::move(self));
    }

    template <class Self>
    void fail(Self& self, error_code ec) {
      s.ended_ = true;
      s.passing_ = false;
      s.clear_leftover();
      // The peer's Close ends the stream, whatever its answer and the teardown met after it.
      if (ec == ws::error::closed || s.peer_closed_) {
        s.peer_closed_ = true;
        return done(self, net::error::eof, 0);
      }
      // The connection's end with no Close is a lost connection, not the tunnel's end, unless
      // our own Close asked for it: a peer may end its connection instead of answering.
      if (ec == net::error::eof && !s.close_started_) return done(self, ended_without_close_code(), 0);
      done(self, library_failure(ec), 0);
    }
  };

  // Completes once a read has something to deliver or fail with: a frame header of a message
  // with bytes, or the failure, which the next read reports.
  struct WaitOp {
    TunnelStream& s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (started && ec) {
        s.wait_failure_ = ec;
        return self.complete({});
      }
      if (!started) {
        started = true;
        if (s.in_hand()) return net::post(s.ws_.get_executor(), std::move(self));
      } else if (s.in_hand() || !(s.ws_.got_binary() && s.ws_.is_message_done())) {
        // Anything but an empty binary message, which carries nothing to wait for.
        return self.complete({});
      }
      s.ws_.async_read_some(net::mutable_buffer(&s.peek_byte_, 0), std::move(self));
    }
  };

  // What the library reports goes on as a protocol error, except the two ends callers tell
  // apart by their codes: the end of the connection beneath and an operation the owner
  // cancelled.
  static error_code library_failure(error_code ec) {
    if (!ec || ec == net::error::eof || ec == net::error::operation_aborted) return ec;
    return protocol_error_code(ec);
  }

  // Why nothing can be sent any more: the library sends nothing after either side's Close or
  // after the connection failed.
  error_code send_refusal() const {
    if (close_started_) return net::error::shut_down;
    if (peer_closed_) return ws::error::closed;
    if (!ws_.is_open()) return net::error::not_connected;
    return {};
  }

  bool in_hand() const noexcept {
    return wait_failure_ || ended_ || passing_ || leftover_pos_ < leftover_.size();
  }

  // One binary message holding exactly the caller's bytes; nothing once our Close is out.
  struct WriteOp {
    TunnelStream& s;
    net::const_buffer bytes;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (started) return self.complete(library_failure(ec), n);
      started = true;
      if (const error_code refused = s.send_refusal()) {
        return net::post(s.ws_.get_executor(), net::append(std::move(self), refused, 0));
      }
      s.ws_.async_write(bytes, std::move(self));
    }
  };

  // The client role's message: frames of at most kFramePayload bytes, the first binary and the
  // rest continuations, each masked into the frame buffer and written whole.
  struct MaskedWriteOp {
    TunnelStream& s;
    net::const_buffer bytes;
    std::size_t sent = 0;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        if (const error_code refused = s.send_refusal()) {
          return net::post(s.ws_.get_executor(), net::append(std::move(self), refused));
        }
        s.writing_ = true;
      } else if (ec || sent == bytes.size()) {
        s.writing_ = false;
        return self.complete(library_failure(ec), ec ? 0 : bytes.size());
      }
      const std::size_t size = s.mask_next_frame(bytes, sent);
      s.ws_.next_layer().async_write_frame(net::buffer(s.frame_.get(), size), std::move(self));
    }
  };

  // Puts the frame of `bytes` from `sent` on into the frame buffer, masked with a fresh key, and
  // moves `sent` past it; the frame's size.
  std::size_t mask_next_frame(net::const_buffer bytes, std::size_t& sent) {
    if (!frame_) frame_ = core::BufferPool::this_thread().take(kFrameBuffer);
    const auto* payload = static_cast<const uint8_t*>(bytes.data()) + sent;
    const std::size_t n = std::min(bytes.size() - sent, kFramePayload);
    const bool first = sent == 0;
    sent += n;
    uint8_t* out = frame_.get();
    out[0] = static_cast<uint8_t>((sent == bytes.size() ? 0x80 : 0) | (first ? 0x2 : 0x0));
    std::size_t at = 2;
    if (n < 126) {
      out[1] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
      out[1] = 0x80 | 126;
      for (int i = 0; i < 2; ++i) out[at++] = static_cast<uint8_t>(n >> (8 * (1 - i)));
    } else {
      out[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i) out[at++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * (7 - i)));
    }
    std::array<uint8_t, 4> key{};
    // A key the peer's path cannot guess is what masking is for; a failed draw leaves it zero,
    // which the peer takes all the same.
    (void)RAND_bytes(key.data(), key.size());
    std::copy(key.begin(), key.end(), out + at);
    at += key.size();
    mask_copy(payload, n, key, out + at);
    return at + n;
  }

  // `out` = `in` with each byte XORed with the key byte of its place, the key starting over every
  // four bytes; eight at a time.
  static void mask_copy(const uint8_t* in, std::size_t n, const std::array<uint8_t, 4>& key, uint8_t* out) {
    uint64_t wide;
    std::memcpy(&wide, key.data(), 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&wide) + 4, key.data(), 4);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      word ^= wide;
      std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ key[i % 4];
  }

  // Sends a Close frame without reason, with `status` unless it is 0, and completes once it is
  // written; reading goes on until the peer's Close. A second shutdown, or one after the peer's
  // Close, does nothing.
  struct ShutdownOp {
    TunnelStream& s;
    uint16_t status;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (started) return self.complete(library_failure(ec));
      started = true;
      if (s.close_started_ || s.peer_closed_ || !s.ws_.is_open()) {
        return net::post(s.ws_.get_executor(), std::move(self));
      }
      s.close_started_ = true;
      s.ws_.next_layer().async_send_close(s.role_, status, std::move(self));
    }
  };

  void clear_leftover() {
    leftover_.clear();
    leftover_pos_ = 0;
  }

  WsStream ws_;
  boost::beast::role_type role_;
  std::vector<uint8_t> leftover_;
  std::size_t leftover_pos_ = 0;
  std::unique_ptr<std::array<uint8_t, 16384>> scratch_;
  // The client role's frame buffer, from the thread's pool and back there while idle.
  std::unique_ptr<uint8_t[]> frame_;
  bool writing_ = false;
  uint64_t discarded_ = 0;
  uint8_t peek_byte_ = 0;
  // Inside a single-frame binary message that reads straight into the caller's buffers.
  bool passing_ = false;
  bool reading_ = false;
  // A failure met while waiting for readability, for the next read to report.
  error_code wait_failure_;
  bool ended_ = false;
  bool peer_closed_ = false;
  bool close_started_ = false;
};

}  // namespace

bool TunnelTransport::library_closing() const noexcept { return connection_ != nullptr && !connection_->is_open(); }

std::size_t TunnelTransport::encode_close(boost::beast::role_type role, uint16_t status) {
  const uint8_t payload = status == 0 ? 0 : 2;
  close_frame_ = {0x88, payload};
  std::size_t size = 2;
  std::array<uint8_t, 4> mask{};
  if (role == boost::beast::role_type::client) {
    close_frame_[1] |= 0x80;
    // The payload is at most a status code, nothing secret: a failed draw exposes nothing.
    (void)RAND_bytes(mask.data(), mask.size());
    std::copy(mask.begin(), mask.end(), close_frame_.begin() + 2);
    size = 6;
  }
  if (payload != 0) {
    close_frame_[size] = static_cast<uint8_t>(status >> 8) ^ mask[0];
    close_frame_[size + 1] = static_cast<uint8_t>(status & 0xff) ^ mask[1];
  }
  return size + payload;
}

void configure_connection(WsStream& stream) {
  stream.read_message_max(kLibraryMessageLimit);
  // One write, one frame: bulk data goes out without being cut into small frames. Only the
  // server role writes data through the library, straight from the caller's bytes.
  stream.auto_fragment(false);
}

core::BoxedStream make_tunnel_stream(WsStream stream, boost::beast::role_type role) {
  return core::BoxedStream(std::make_unique<TunnelStream>(std::move(stream), role));
}

}  // namespace oxbrow::protocol::websocket
