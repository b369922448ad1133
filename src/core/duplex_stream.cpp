/*
 * Builds an in-memory pair of connected streams from two bounded pipes, one for each direction.
 * What one end writes goes into a ring buffer that the other end reads; a read on an empty ring or
 * a write on a full one is parked until the opposite operation, a close or a cancellation finishes
 * it. Each pipe guards its state with its own mutex and posts completions to the executor rather
 * than calling handlers inline. Both ends share ownership of the two pipes.
 */
#include "core/duplex_stream.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>

namespace oxbrow::core {
namespace {

// One direction: a ring buffer with at most one waiting reader and one waiting writer.
class Pipe {
 public:
  Pipe(net::any_io_executor ex, std::size_t capacity) : ex_(std::move(ex)), ring_(capacity) {}

  void read(const MutableBufferList& buffers, IoHandler handler) {
    std::lock_guard lock(mutex_);
    if (buffers.total_size() == 0) return complete(std::move(handler), {}, 0);
    // Buffered bytes come before the closed checks, so a reader still gets everything written
    // before the writing end closed. Taking bytes makes room, which may let a parked writer
    // finish.
    if (size_ > 0) {
      const std::size_t n = take(buffers);
      complete(std::move(handler), {}, n);
      serve_writer();
      return;
    }
    if (reader_gone_) return complete(std::move(handler), net::error::operation_aborted, 0);
    if (write_closed_) return complete(std::move(handler), end_, 0);
    // Only one read may be outstanding, since a second would replace this one. The buffer memory
    // must stay valid until the handler is called.
    reader_.emplace(Pending<MutableBufferList>{buffers, std::move(handler)});
    arm_cancel(reader_->handler, &Pipe::cancel_reader);
  }

  void write(const ConstBufferList& buffers, IoHandler handler) {
    std::lock_guard lock(mutex_);
    if (reader_gone_ || write_closed_) return complete(std::move(handler), gone_, 0);
    if (buffers.total_size() == 0) return complete(std::move(handler), {}, 0);
    // A write may be partial: with 3 of 4 bytes used, a write of 5 stores one byte and completes
    // with 1. It parks only when the ring is completely full.
    if (size_ < ring_.size()) {
      const std::size_t n = put(buffers);
      complete(std::move(handler), {}, n);
      serve_reader();
      return;
    }
    writer_.emplace(Pending<ConstBufferList>{buffers, std::move(handler)});
    arm_cancel(writer_->handler, &Pipe::cancel_writer);
  }

  // The writing end is done: the reader drains what is buffered, then sees `end` (end of
  // stream, or the reset of an aborted end).
  void close_write(error_code end = net::error::eof) {
    std::lock_guard lock(mutex_);
    // The first close decides what the reader sees, so the plain close in the destructor does not
    // turn an earlier reset into an end of stream.
    if (!write_closed_) end_ = end;
    write_closed_ = true;
    if (writer_) finish(writer_, net::error::operation_aborted);
    if (reader_ && size_ == 0) finish(reader_, end_);
  }

  // The reading end is gone: writers fail from now on, with `gone`.
  void close_read(error_code gone = net::error::broken_pipe) {
    std::lock_guard lock(mutex_);
    if (!reader_gone_) gone_ = gone;
    reader_gone_ = true;
    // Unread bytes are dropped, as nobody is left to take them; later reads then skip the drain
    // and report operation_aborted.
    size_ = 0;
    if (reader_) finish(reader_, net::error::operation_aborted);
    if (writer_) finish(writer_, gone_);
  }

  const net::any_io_executor& executor() const noexcept { return ex_; }

 private:
  template <class Buffers>
  struct Pending {
    Buffers buffers;
    IoHandler handler;
  };

  void complete(IoHandler handler, error_code ec, std::size_t n, bool clear_slot = true) {
    // The cancellation hook holds a bare pointer to this pipe, so it is removed before the handler
    // is handed on; a later emit then finds nothing to call.
    if (clear_slot) net::get_associated_cancellation_slot(handler).clear();
    // Posting matters because callers hold mutex_: a handler run inline could start another
    // operation on this pipe and deadlock.
    net::post(ex_, net::append(std::move(handler), ec, n));
  }
  template <class P>
  void finish(std::optional<P>& pending, error_code ec, std::size_t n = 0, bool clear_slot = true) {
    IoHandler h = std::move(pending->handler);
    pending.reset();
    complete(std::move(h), ec, n, clear_slot);
  }

  void arm_cancel(IoHandler& handler, void (Pipe::*cancel)()) {
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The kind of cancellation is ignored: each kind ends the parked operation, which has moved
      // no bytes yet.
      slot.assign([this, cancel](net::cancellation_type) { (this->*cancel)(); });
    }
  }
  // Runs inside the slot's own handler, which must not be cleared from there.
  void cancel_reader() {
    std::lock_guard lock(mutex_);
    if (reader_) finish(reader_, net::error::operation_aborted, 0, false);
  }
  void cancel_writer() {
    std::lock_guard lock(mutex_);
    if (writer_) finish(writer_, net::error::operation_aborted, 0, false);
  }

  void serve_reader() {
    if (!reader_ || size_ == 0) return;
    const std::size_t n = take(reader_->buffers);
    finish(reader_, {}, n);
  }
  void serve_writer() {
    if (!writer_ || size_ == ring_.size()) return;
    const std::size_t n = put(writer_->buffers);
    finish(writer_, {}, n);
  }

  // Called with the mutex held. Fills the buffers in order until they or the ring run out. With a
  // ring of 4, head_ 3 and size_ 2, it reads index 3, then index 0, and leaves head_ at 1.
  std::size_t take(const MutableBufferList& buffers) {
    std::size_t copied = 0;
    for (const auto& b : buffers) {
      auto* out = static_cast<unsigned char*>(b.data());
      for (std::size_t i = 0; i < b.size() && size_ > 0; ++i, ++copied) {
        out[i] = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
      }
      if (size_ == 0) break;
    }
    return copied;
  }
  std::size_t put(const ConstBufferList& buffers) {
    std::size_t copied = 0;
    for (const auto& b : buffers) {
      const auto* in = static_cast<const unsigned char*>(b.data());
      for (std::size_t i = 0; i < b.size() && size_ < ring_.size(); ++i, ++copied) {
        // The first free place lies size_ bytes after the head, wrapped around: with a ring of 4,
        // head_ 3 and size_ 2, the byte goes to index 1.
        ring_[(head_ + size_) % ring_.size()] = in[i];
        ++size_;
      }
      if (size_ == ring_.size()) break;
    }
    return copied;
  }

  net::any_io_executor ex_;
  std::mutex mutex_;
  std::vector<unsigned char> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool write_closed_ = false;
  bool reader_gone_ = false;
  error_code end_ = net::error::eof;
  error_code gone_ = net::error::broken_pipe;
  std::optional<Pending<MutableBufferList>> reader_;
  std::optional<Pending<ConstBufferList>> writer_;
};

// Held by both ends, so the pipes outlast whichever end goes first and the other can still drain
// what was sent.
struct DuplexState {
  DuplexState(const net::any_io_executor& ex, std::size_t capacity) : a_to_b(ex, capacity), b_to_a(ex, capacity) {}
  Pipe a_to_b;
  Pipe b_to_a;
};

class DuplexEnd final : public StreamImpl {
 public:
  DuplexEnd(std::shared_ptr<DuplexState> state, Pipe& in, Pipe& out) : state_(std::move(state)), in_(in), out_(out) {}
  ~DuplexEnd() override { close(); }

  net::any_io_executor get_executor() noexcept override { return in_.executor(); }
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override {
    in_.read(buffers, std::move(handler));
  }
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    out_.write(buffers, std::move(handler));
  }
  void async_shutdown(ShutdownHandler handler) override {
    // Closes only the outgoing direction; this end can go on reading what the peer sends.
    out_.close_write();
    net::post(in_.executor(), net::append(std::move(handler), error_code{}));
  }
  // put walks the whole buffer list in one call, so a gathered write needs no joining beforehand.
  bool is_write_vectored() const noexcept override { return true; }
  void close() noexcept override {
    out_.close_write();
    in_.close_read();
  }
  // As a TCP reset: the peer reads what was sent, then the reset; its writes meet the reset.
  void abort() noexcept override {
    out_.close_write(net::error::connection_reset);
    in_.close_read(net::error::connection_reset);
  }

 private:
  // Keeps alive the pipes that in_ and out_ refer to.
  std::shared_ptr<DuplexState> state_;
  Pipe& in_;
  Pipe& out_;
};

}  // namespace

DuplexPair make_duplex_pair(net::any_io_executor executor, std::size_t capacity) {
  // Capacity applies to each direction separately. Zero is raised to 1, since a ring without room
  // would count as full forever and park each non-empty write with no read able to release it.
  auto state = std::make_shared<DuplexState>(executor, capacity == 0 ? 1 : capacity);
  DuplexPair pair;
  // The pipes are crossed: the outgoing pipe of one end is the incoming pipe of the other.
  pair.first = BoxedStream(std::make_unique<DuplexEnd>(state, state->b_to_a, state->a_to_b));
  pair.second = BoxedStream(std::make_unique<DuplexEnd>(state, state->a_to_b, state->b_to_a));
  return pair;
}

}  // namespace oxbrow::core
