#pragma once
// The Shadowsocks AEAD stream over a BoxedStream: in each direction a salt, then chunks of a
// sealed 2-byte length and a sealed payload. The same type serves the server role (after the
// accept side opened the client's first chunk) and the client role (after a hop sent its salt
// and the sealed address chunk).
//
// A write seals up to a relay buffer's worth of the caller's bytes, as full chunks, straight into
// one reusable output buffer and hands it to the inner stream at once. A read takes whatever
// the inner stream has into one reusable input buffer and opens every whole chunk there
// straight into the caller's buffer (in place, kept as leftover, when the caller's buffer is too
// small for it). Nothing is allocated or copied per chunk; the EVP contexts live as long as
// the stream. Each buffer is taken when bytes first come, sized for a 64 KiB relay buffer or,
// once the caller hands over more, for the larger one the stream asks bulk transfers to be
// relayed with; an idle stream gives both back (release_buffers) to the thread's BufferPool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/forwarding_stream.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/stats.hpp"

namespace oxbrow::protocol::shadowsocks {

// One direction's nonce: a 64-bit counter, its bytes little-endian then four zero bytes.
class NonceCounter {
 public:
  explicit NonceCounter(uint64_t value = 0) noexcept : value_(value) {}
  Nonce bytes() const noexcept;
  // False at 2^64 - 1.
  bool advance() noexcept;
  uint64_t value() const noexcept { return value_; }

 private:
  uint64_t value_;
};

class ShadowsocksStream final : public core::ForwardingStream {
 public:
  enum class ReadState : uint8_t { Salt, Length, Payload, Eof };

  // The server role: the client's first chunk was opened with `read_cipher` (nonces 0 and 1);
  // `first_payload` holds that chunk's plaintext, of which the bytes from `data_offset` on are
  // the client's first data. The first write sends a fresh salt. The stream holds `levels`
  // for as long as it lives.
  static core::BoxedStream server_side(core::BoxedStream inner, ShadowsocksMethod method,
                                       std::span<const uint8_t> password, AeadCipher read_cipher,
                                       std::vector<uint8_t> first_payload, std::size_t data_offset,
                                       StreamLevels levels = {});
  // The client role: the salt and the address chunk (nonces 0 and 1) are sent; the server's
  // salt is read first. The stream holds `levels` for as long as it lives.
  static core::BoxedStream client_side(core::BoxedStream inner, ShadowsocksMethod method, KeyBytes master_key,
                                       AeadCipher write_cipher, StreamLevels levels = {});

  ShadowsocksStream(core::BoxedStream inner, ShadowsocksMethod method, KeyBytes master_key);

  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override;
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override;
  bool is_write_vectored() const noexcept override { return false; }
  std::size_t bulk_buffer_size() const noexcept override;
  // The bytes on the wire are sealed: the relay must not splice past this layer.
  core::net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }
  bool readable_now() noexcept override;
  void async_wait_readable(core::ShutdownHandler handler) override;
  void release_buffers() noexcept override;

 private:
  struct ReadOp;
  struct WriteOp;

  // Moves undelivered plaintext to `out`; the count moved.
  std::size_t take_leftover(core::net::mutable_buffer out) noexcept;
  // Seals the caller's next chunks (at most kWriteChunks of them) after any due salt.
  boost::system::error_code prepare_write(core::net::const_buffer data, std::size_t& taken);
  boost::system::error_code seal_chunk(std::span<const uint8_t> payload, uint8_t* out);
  // Makes room in `input_` for a read into a caller's buffer of `wanted` bytes, keeping the
  // unopened bytes.
  core::net::mutable_buffer input_space(std::size_t wanted);
  // Whether the bytes in `input_` complete the unit the read state waits for.
  bool unit_in_hand() const noexcept;

  ShadowsocksMethod method_;
  KeyBytes master_key_;
  StreamLevels levels_;

  std::optional<AeadCipher> write_cipher_;
  NonceCounter write_nonce_;
  bool need_salt_ = false;
  // Sealed bytes the inner stream has not taken yet.
  std::unique_ptr<uint8_t[]> pending_;
  std::size_t pending_capacity_ = 0;
  std::size_t pending_len_ = 0;
  std::size_t pending_sent_ = 0;
  bool writing_ = false;

  ReadState read_state_ = ReadState::Salt;
  std::size_t payload_len_ = 0;
  std::optional<AeadCipher> read_cipher_;
  NonceCounter read_nonce_;
  // Bytes read from the inner stream: [input_begin_, input_end_) are not opened yet.
  std::unique_ptr<uint8_t[]> input_;
  std::size_t input_capacity_ = 0;
  bool reading_ = false;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  // Plaintext in `input_` not yet delivered.
  std::size_t leftover_at_ = 0;
  std::size_t leftover_len_ = 0;
  // A block that did not open: every later read fails the same way.
  boost::system::error_code read_failed_;
};

}  // namespace oxbrow::protocol::shadowsocks
