#pragma once
// A stream that first hands back bytes already read from the client (while sniffing the
// protocol, or read ahead past a request head) and then reads the client directly.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/forwarding_stream.hpp"

namespace oxbrow::core {

class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(std::vector<uint8_t> prefix, BoxedStream inner);

  // Boxes the pair; an empty prefix gives the inner stream itself.
  static BoxedStream make(std::vector<uint8_t> prefix, BoxedStream inner);

  // Prefix bytes first, as many as fit; a single read never mixes them with fresh bytes.
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override;
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    write_first_slice(buffers, std::move(handler));
  }
  // Writes pass through untouched.
  std::size_t write_now(const ConstBufferList& buffers) noexcept override { return inner().write_now(buffers); }
  bool is_write_vectored() const noexcept override { return false; }
  // The socket is reachable only once no prefix byte is left to hand out.
  net::ip::tcp::socket* tcp_socket() noexcept override;
  // Prefix bytes, or once they are handed out the bytes the inner stream holds.
  std::size_t read_held(const MutableBufferList& buffers) noexcept override;
  bool readable_now() noexcept override { return position_ < prefix_.size() || ForwardingStream::readable_now(); }
  void async_wait_readable(ShutdownHandler handler) override;
  // The prefix goes once it has been handed out.
  void release_buffers() noexcept override;

 private:
  std::size_t copy_prefix(const MutableBufferList& buffers) noexcept;

  std::vector<uint8_t> prefix_;
  std::size_t position_ = 0;
};

}  // namespace oxbrow::core
