#pragma once
// A TLS session over an owned lower stream, itself a stream that stacks like any other layer.
//
// OpenSSL reads and writes through a small BIO of ours. Over a plain kernel TCP socket (nothing
// below transforms the bytes) that BIO calls recv and send on the socket itself, so records are
// decrypted from OpenSSL's read buffer straight into the caller's buffer and encrypted straight
// to the socket. Over any other stream it reads into one inbound buffer and writes into one
// outbound buffer that async operations of the lower stream fill and drain.
//
// The BIO never refuses a write: bytes the socket does not take are kept in the outbound buffer
// and sent once it is writable. So OpenSSL never holds a half-sent record, and output the read
// direction makes (alerts, key updates) cannot collide with a write waiting for the socket.
//
// One read and one write may be outstanding at once (full duplex); a handshake or a shutdown
// counts as the read or the write respectively. All of it runs on the lower stream's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/cancellation_signal.hpp>

#include "core/stream.hpp"

namespace oxbrow::tls {

class TlsStream final : public core::StreamImpl {
 public:
  enum class Role { Client, Server };

  // Takes ownership of `ssl`, already set up (names, verification) for `role`.
  TlsStream(SSL* ssl, Role role, core::BoxedStream lower);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Completes with eof or stream_truncated when the peer goes away first, with an error of
  // Asio's SSL category for a TLS failure (verification included).
  void async_handshake(core::ShutdownHandler handler);

  SSL* native_handle() noexcept { return ssl_.get(); }
  // True when OpenSSL reads and writes the kernel socket itself.
  bool on_socket() const noexcept { return socket_ != nullptr; }

  core::net::any_io_executor get_executor() noexcept override { return lower_.get_executor(); }
  // Reads end with eof after the peer's close_notify and with stream_truncated when the
  // connection ends without one.
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override;
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override;
  // Sends close_notify once, then shuts the lower write half; reading may go on.
  void async_shutdown(core::ShutdownHandler handler) override;
  bool is_write_vectored() const noexcept override { return false; }
  core::net::ip::tcp::socket* base_socket() noexcept override { return lower_.base_socket(); }
  bool readable_now() noexcept override;
  void async_wait_readable(core::ShutdownHandler handler) override;
  // Over a lower stream, the inbound and outbound buffers go once emptied; OpenSSL's record
  // buffers go when a reader starts to wait for the peer. All are taken again as records come.
  void release_buffers() noexcept override;
  void close() noexcept override { lower_.close(); }
  // No close_notify: the peer must not take the cut for an end.
  void abort() noexcept override { lower_.abort(); }

  // Called by the BIO.
  int transport_read(char* data, int size);
  int transport_write(const char* data, int size);
  bool transport_eof() const noexcept { return in_eof_; }

 private:
  enum class ReadOp { None, Handshake, Read };
  enum class WriteOp { None, Write, Shutdown };

  enum class Side { Reader, Writer };

  void step_handshake();
  void step_read();
  void step_write();
  void step_shutdown();
  void step(Side side);
  void resume(Side side, core::error_code ec);
  // Ends the reader's or writer's operation with `ec` once the output it made has gone out.
  void fail(Side side, core::error_code ec, std::size_t out_mark);

  // Runs the first step of the operation just stored; cancelling it cancels the wait it is in.
  template <class Handler>
  void start(Handler& handler, Side side);
  template <class Handler, class... Args>
  void finish(Handler handler, Args... args);
  void complete_handshake(core::error_code ec);
  void complete_read(core::error_code ec, std::size_t n);
  void complete_write(core::error_code ec, std::size_t n);
  void complete_shutdown(core::error_code ec);
  core::error_code failure(int ssl_error);

  // Whether a read would find bytes, or the transport's end or failure, without waiting.
  bool input_in_hand() noexcept;
  // Waiting for ciphertext to read: readiness of the socket, or a read of the lower stream.
  void await_input(Side side);
  void fill_inbound();
  void on_inbound(core::error_code ec, std::size_t n);
  // Sends what the outbound buffer holds; `side` resumes once it is empty or sending failed.
  void drain(Side side);
  void send_outbound();
  void send_to_socket();
  void on_outbound_sent(core::error_code ec, std::size_t n);
  void outbound_done(core::error_code ec);
  bool outbound_pending() const noexcept { return out_sent_ < out_.size(); }
  std::size_t outbound_size() const noexcept { return out_.size() - out_sent_; }
  core::net::cancellation_slot slot_of(Side side) noexcept {
    return side == Side::Reader ? read_cancel_.slot() : write_cancel_.slot();
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  core::BoxedStream lower_;
  core::net::ip::tcp::socket* socket_ = nullptr;

  // Inbound ciphertext (lower-stream mode only): [in_begin_, in_end_) is unread.
  std::unique_ptr<uint8_t[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool in_reading_ = false;
  bool in_eof_ = false;
  bool reader_wants_input_ = false;
  bool writer_wants_input_ = false;

  // Outbound ciphertext not yet taken by the socket or the lower stream.
  std::vector<uint8_t> out_;
  std::size_t out_sent_ = 0;
  bool out_sending_ = false;
  bool reader_wants_drain_ = false;
  bool writer_wants_drain_ = false;
  core::error_code out_error_;

  // The transport's own failure, reported instead of OpenSSL's generic one.
  core::error_code transport_error_;
  // A failure held back until the output that goes with it (an alert) is sent.
  core::error_code read_failure_;
  core::error_code write_failure_;
  // Set while an operation is being initiated, when its completion must be posted.
  bool initiating_ = false;
  // Cancelling an operation cancels the wait it is in.
  core::net::cancellation_signal read_cancel_;
  core::net::cancellation_signal write_cancel_;

  ReadOp read_op_ = ReadOp::None;
  std::optional<core::IoHandler> read_handler_;
  std::optional<core::ShutdownHandler> handshake_handler_;
  core::net::mutable_buffer read_buffer_;
  std::size_t read_done_ = 0;

  WriteOp write_op_ = WriteOp::None;
  std::optional<core::IoHandler> write_handler_;
  std::optional<core::ShutdownHandler> shutdown_handler_;
  core::net::const_buffer write_buffer_;
  std::size_t written_ = 0;
  bool notify_retry_ = false;
};

}  // namespace oxbrow::tls
