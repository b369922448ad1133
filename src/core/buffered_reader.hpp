#pragma once
// A read buffer in front of a client or upstream stream. Heads and lines are parsed straight
// out of the buffer, so reading them byte by byte costs no stream call per byte and never takes
// a byte beyond what the parser consumes. Writes and shutdown go to the inner stream.
//
// The buffer is taken at the first read that needs it. A read at least as large as the buffer,
// with nothing buffered, goes straight to the caller's memory and lets the buffer go: that is
// a relay reading a tunnel whose handshake is over, which needs no copy and no buffer held for
// its life.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::core {

class BufferedReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;
  using executor_type = core::BoxedStream::executor_type;

  explicit BufferedReader(core::BoxedStream inner, std::size_t capacity = kDefaultCapacity);
  BufferedReader(BufferedReader&&) noexcept = default;
  BufferedReader& operator=(BufferedReader&&) noexcept = default;

  // Bytes read from the inner stream and not consumed yet.
  std::span<const uint8_t> buffered() const noexcept { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) noexcept { pos_ += n; }
  // Frees the buffer when nothing is buffered; keeps it, and its bytes, otherwise.
  void release_buffer() noexcept;
  // Reads more from the inner stream once everything buffered is consumed; completes with the
  // number of new bytes, 0 at the end of the stream.
  boost::asio::awaitable<core::Result<std::size_t, core::IoError>> fill();
  // Puts bytes back in front of what is buffered; the next reads return them first.
  void unread(std::span<const uint8_t> bytes);

  // Appends bytes up to and including the next LF, at most `max` of them; completes with how
  // many were appended (0 only at the end of the stream).
  boost::asio::awaitable<core::Result<std::size_t, core::IoError>> read_line(std::string& out, std::size_t max);

  core::BoxedStream& inner() noexcept { return inner_; }
  // Hands the inner stream over; what is still buffered must have been taken first.
  core::BoxedStream release() && noexcept { return std::move(inner_); }

  // Asio stream model, so the reader can be boxed and relayed like any stream.
  executor_type get_executor() const noexcept { return inner_.get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(core::error_code, std::size_t)>(
        ReadOp{*this, core::MutableBufferList(buffers)}, token, inner_);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return inner_.async_shutdown(std::forward<Token>(token));
  }
  bool is_write_vectored() const noexcept { return inner_.is_write_vectored(); }
  // Copies out buffered bytes, as many as fit, without a read (see StreamImpl::read_held).
  std::size_t read_held(const core::MutableBufferList& buffers) noexcept {
    return pos_ < end_ ? copy_out(buffers) : 0;
  }
  void close() noexcept { inner_.close(); }
  void abort() noexcept { inner_.abort(); }

 private:
  std::size_t copy_out(const core::MutableBufferList& buffers) noexcept;

  struct ReadOp {
    BufferedReader& self_;
    core::MutableBufferList buffers;
    bool started = false;
    bool direct = false;  // the read went straight into `buffers`

    template <class Self>
    void operator()(Self& self, core::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (buffers.total_size() == 0 || self_.pos_ < self_.end_) {
          boost::asio::post(self_.get_executor(), std::move(self));
          return;
        }
        if (buffers.total_size() >= self_.capacity_) {
          direct = true;
          self_.release_buffer();
          self_.inner_.async_read_some(buffers, std::move(self));
          return;
        }
        self_.pos_ = self_.end_ = 0;
        if (self_.buf_.size() < self_.capacity_) self_.buf_.resize(self_.capacity_);
        self_.inner_.async_read_some(boost::asio::buffer(self_.buf_.data(), self_.capacity_), std::move(self));
        return;
      }
      if (direct) {
        self.complete(ec, n);
        return;
      }
      self_.end_ += n;
      const std::size_t copied = self_.copy_out(buffers);
      self.complete(copied == 0 ? ec : core::error_code{}, copied);
    }
  };

  core::BoxedStream inner_;
  std::vector<uint8_t> buf_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace oxbrow::core
