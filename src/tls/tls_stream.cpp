#include "tls/tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/buffer_pool.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using core::error_code;

// OpenSSL's read buffer with read-ahead: one recv brings several full records.
constexpr std::size_t kReadAhead = 64 * 1024;
// The lower stream's reads land here; OpenSSL takes whole records out.
constexpr std::size_t kInboundCapacity = 64 * 1024;
// Records sealed for the lower stream go out together, this much at a time.
constexpr std::size_t kOutboundBatch = 64 * 1024;
// Room for a batch, the record that crosses its end and what the read direction adds meanwhile,
// so the buffer never moves while the lower stream is writing from it.
constexpr std::size_t kOutboundCapacity = kOutboundBatch + 64 * 1024;

constexpr int kRetry = -1;
constexpr int kFailed = -2;

TlsStream* stream_of(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int n = stream_of(bio)->transport_read(data, size);
  if (n >= 0) return n;
  if (n == kRetry) BIO_set_retry_read(bio);
  return -1;
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int n = stream_of(bio)->transport_write(data, size);
  if (n >= 0) return n;
  if (n == kRetry) BIO_set_retry_write(bio);
  return -1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return stream_of(bio)->transport_eof() ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "oxbrow stream");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

}  // namespace

TlsStream::TlsStream(SSL* ssl, Role role, core::BoxedStream lower)
    : ssl_(ssl, &SSL_free), lower_(std::move(lower)), socket_(lower_.tcp_socket()) {
  if (socket_) {
    error_code ignored;
    socket_->non_blocking(true, ignored);
    if (ignored) socket_ = nullptr;
  }
  BIO* bio = BIO_new(bio_method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAhead);
  if (role == Role::Server) SSL_set_accept_state(ssl);
  else SSL_set_connect_state(ssl);
}

TlsStream::~TlsStream() = default;

// --- the transport under OpenSSL -------------------------------------------------------------

int TlsStream::transport_read(char* data, int size) {
  if (socket_) {
    for (;;) {
      const ssize_t n = ::recv(socket_->native_handle(), data, static_cast<std::size_t>(size), 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        in_eof_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kRetry;
      transport_error_ = errno_code(errno);
      return kFailed;
    }
  }
  if (in_begin_ == in_end_) {
    if (in_eof_) return 0;
    return transport_error_ ? kFailed : kRetry;
  }
  const std::size_t n = std::min(in_end_ - in_begin_, static_cast<std::size_t>(size));
  std::memcpy(data, in_.get() + in_begin_, n);
  in_begin_ += n;
  return static_cast<int>(n);
}

int TlsStream::transport_write(const char* data, int size) {
  if (out_error_) {
    transport_error_ = out_error_;
    return kFailed;
  }
  std::size_t offset = 0;
  const auto total = static_cast<std::size_t>(size);
  if (socket_ && !outbound_pending()) {
    while (offset < total) {
      const ssize_t n = ::send(socket_->native_handle(), data + offset, total - offset, MSG_NOSIGNAL);
      if (n >= 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      transport_error_ = errno_code(errno);
      return kFailed;
    }
    if (offset == total) return size;
  }
  if (!outbound_pending()) {
    out_.clear();
    out_sent_ = 0;
    // Over a lower stream, taken whole (again after an idle spell gave it back), so that it
    // never moves while the lower stream writes from it.
    if (!socket_ && out_.capacity() < kOutboundCapacity) out_.reserve(kOutboundCapacity);
  } else if (!socket_ && out_sending_ && out_.size() + (total - offset) > out_.capacity()) {
    return kRetry;
  }
  out_.insert(out_.end(), data + offset, data + total);
  return size;
}

// --- operations ------------------------------------------------------------------------------

void TlsStream::async_handshake(core::ShutdownHandler handler) {
  read_op_ = ReadOp::Handshake;
  handshake_handler_.emplace(std::move(handler));
  start(*handshake_handler_, Side::Reader);
}

void TlsStream::async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) {
  read_op_ = ReadOp::Read;
  read_handler_.emplace(std::move(handler));
  read_buffer_ = buffers.first_non_empty();
  read_done_ = 0;
  start(*read_handler_, Side::Reader);
}

void TlsStream::async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) {
  write_op_ = WriteOp::Write;
  write_handler_.emplace(std::move(handler));
  write_buffer_ = buffers.first_non_empty();
  written_ = 0;
  start(*write_handler_, Side::Writer);
}

void TlsStream::async_shutdown(core::ShutdownHandler handler) {
  write_op_ = WriteOp::Shutdown;
  shutdown_handler_.emplace(std::move(handler));
  notify_retry_ = false;
  start(*shutdown_handler_, Side::Writer);
}

template <class Handler>
void TlsStream::start(Handler& handler, Side side) {
  auto slot = net::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([this, side](net::cancellation_type type) {
      (side == Side::Reader ? read_cancel_ : write_cancel_).emit(type);
    });
  }
  const bool outer = std::exchange(initiating_, true);
  step(side);
  initiating_ = outer;
}

void TlsStream::step_handshake() {
  const std::size_t out_mark = out_.size();
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    if (outbound_pending()) drain(Side::Reader);
    else complete_handshake({});
    return;
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ) {
    if (out_.size() > out_mark && outbound_pending()) drain(Side::Reader);
    else await_input(Side::Reader);
    return;
  }
  if (err == SSL_ERROR_WANT_WRITE) return drain(Side::Reader);
  fail(Side::Reader, failure(err), out_mark);
}

void TlsStream::step_read() {
  const std::size_t out_mark = out_.size();
  auto* data = static_cast<char*>(read_buffer_.data());
  const std::size_t size = read_buffer_.size();
  ERR_clear_error();
  while (read_done_ < size) {
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), data + read_done_, size - read_done_, &n);
    if (r == 1) {
      read_done_ += n;
      // More only while whole records may already be here; otherwise recv would only say so.
      if (!SSL_has_pending(ssl_.get())) break;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (read_done_ > 0) {
      // What was read goes first; a failure shows again on the next read.
      if (err != SSL_ERROR_WANT_READ) ERR_clear_error();
      break;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (out_.size() > out_mark && outbound_pending()) drain(Side::Reader);
      else await_input(Side::Reader);
      return;
    }
    if (err == SSL_ERROR_WANT_WRITE) return drain(Side::Reader);
    return fail(Side::Reader, failure(err), out_mark);
  }
  // Output the read made (a key update's answer, an alert) goes out before the data is handed on.
  if (out_.size() > out_mark && outbound_pending()) return drain(Side::Reader);
  complete_read({}, read_done_);
}

void TlsStream::step_write() {
  const std::size_t out_mark = out_.size();
  const auto* data = static_cast<const char*>(write_buffer_.data());
  const std::size_t size = write_buffer_.size();
  // Over the socket a record goes straight out and the next follows while the socket takes
  // them; over a lower stream records gather into one write of about a batch.
  const std::size_t gather = socket_ ? 1 : kOutboundBatch;
  bool wants_drain = false;
  ERR_clear_error();
  while (written_ < size && outbound_size() < gather) {
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_.get(), data + written_, size - written_, &n);
    if (r == 1) {
      written_ += n;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_WRITE) {
      wants_drain = true;
      break;
    }
    if (err == SSL_ERROR_WANT_READ) return await_input(Side::Writer);
    return fail(Side::Writer, failure(err), out_mark);
  }
  if (wants_drain || outbound_pending()) return drain(Side::Writer);
  complete_write({}, written_);
}

void TlsStream::step_shutdown() {
  const bool sent = (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0;
  if (!sent || notify_retry_) {
    notify_retry_ = false;
    const std::size_t out_mark = out_.size();
    ERR_clear_error();
    // Called once: a second call would wait for the peer's close_notify, which is the reading
    // direction's business.
    const int r = SSL_shutdown(ssl_.get());
    if (r < 0) {
      const int err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_WRITE) return fail(Side::Writer, failure(err), out_mark);
      notify_retry_ = true;
      return drain(Side::Writer);
    }
  }
  if (outbound_pending()) return drain(Side::Writer);
  lower_.async_shutdown(net::bind_cancellation_slot(write_cancel_.slot(),
                                                    [this](error_code ec) { complete_shutdown(ec); }));
}

void TlsStream::step(Side side) {
  if (side == Side::Reader) {
    if (read_failure_) {
      const error_code ec = std::exchange(read_failure_, {});
      if (read_op_ == ReadOp::Handshake) complete_handshake(ec);
      else complete_read(ec, 0);
      return;
    }
    if (read_op_ == ReadOp::Handshake) step_handshake();
    else if (read_op_ == ReadOp::Read) step_read();
    return;
  }
  if (write_failure_) {
    const error_code ec = std::exchange(write_failure_, {});
    if (write_op_ == WriteOp::Shutdown) complete_shutdown(ec);
    else complete_write(ec, 0);
    return;
  }
  if (write_op_ == WriteOp::Write) step_write();
  else if (write_op_ == WriteOp::Shutdown) step_shutdown();
}

void TlsStream::resume(Side side, error_code ec) {
  // A failure held back for its alert is the one to report, whatever became of the alert.
  if (!ec || (side == Side::Reader ? read_failure_ : write_failure_)) return step(side);
  if (side == Side::Reader) {
    if (read_op_ == ReadOp::Handshake) complete_handshake(ec);
    else if (read_op_ == ReadOp::Read) complete_read(ec, read_done_);
  } else {
    if (write_op_ == WriteOp::Shutdown) complete_shutdown(ec);
    else if (write_op_ == WriteOp::Write) complete_write(ec, 0);
  }
}

void TlsStream::fail(Side side, error_code ec, std::size_t out_mark) {
  (side == Side::Reader ? read_failure_ : write_failure_) = ec;
  if (out_.size() > out_mark && outbound_pending()) drain(side);
  else step(side);
}

error_code TlsStream::failure(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN: return net::error::eof;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return net::ssl::error::stream_truncated;
      }
      if (ssl_error == SSL_ERROR_SYSCALL && transport_error_) return transport_error_;
      if (code != 0) return error_code(static_cast<int>(code), net::error::get_ssl_category());
      if (transport_error_) return transport_error_;
      return net::ssl::error::stream_truncated;
    }
    default: return net::ssl::error::unexpected_result;
  }
}

// --- completions -----------------------------------------------------------------------------

template <class Handler, class... Args>
void TlsStream::finish(Handler handler, Args... args) {
  auto slot = net::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  // Never from inside the initiating call; from a completion of our own it may run at once.
  if (initiating_) net::post(get_executor(), net::append(std::move(handler), args...));
  else net::dispatch(get_executor(), net::append(std::move(handler), args...));
}

void TlsStream::complete_handshake(error_code ec) {
  read_op_ = ReadOp::None;
  core::ShutdownHandler handler(std::move(*handshake_handler_));
  handshake_handler_.reset();
  finish(std::move(handler), ec);
}

void TlsStream::complete_read(error_code ec, std::size_t n) {
  read_op_ = ReadOp::None;
  core::IoHandler handler(std::move(*read_handler_));
  read_handler_.reset();
  finish(std::move(handler), ec, n);
}

void TlsStream::complete_write(error_code ec, std::size_t n) {
  write_op_ = WriteOp::None;
  core::IoHandler handler(std::move(*write_handler_));
  write_handler_.reset();
  finish(std::move(handler), ec, n);
}

void TlsStream::complete_shutdown(error_code ec) {
  write_op_ = WriteOp::None;
  core::ShutdownHandler handler(std::move(*shutdown_handler_));
  shutdown_handler_.reset();
  finish(std::move(handler), ec);
}

// --- waiting on the transport ----------------------------------------------------------------

bool TlsStream::input_in_hand() noexcept {
  if (SSL_has_pending(ssl_.get()) || read_failure_ || transport_error_ || in_eof_) return true;
  if (socket_) return core::detail::socket_readable_now(socket_->native_handle());
  // A lower read in flight (the writer waits on it) brings what the reader would wait for.
  return in_begin_ != in_end_ || in_reading_;
}

bool TlsStream::readable_now() noexcept { return input_in_hand() || (!socket_ && lower_.readable_now()); }

void TlsStream::async_wait_readable(core::ShutdownHandler handler) {
  if (input_in_hand()) return net::post(get_executor(), net::append(std::move(handler), error_code{}));
  // The reader waits for the peer: OpenSSL's record buffers go until records come. Not at every
  // release, which a busy stream meets between its reads. OpenSSL keeps a buffer that holds a
  // record or part of one, and counts a record it opened but did not hand out as pending.
  (void)SSL_free_buffers(ssl_.get());
  if (socket_) return socket_->async_wait(net::socket_base::wait_read, std::move(handler));
  lower_.impl()->async_wait_readable(std::move(handler));
}

void TlsStream::release_buffers() noexcept {
  if (in_ && !in_reading_ && in_begin_ == in_end_) core::BufferPool::this_thread().give_back(std::move(in_), kInboundCapacity);
  if (!out_sending_ && !outbound_pending()) {
    out_.clear();
    out_.shrink_to_fit();
    out_sent_ = 0;
  }
  lower_.release_buffers();
}

void TlsStream::await_input(Side side) {
  if (socket_) {
    socket_->async_wait(net::socket_base::wait_read,
                        net::bind_cancellation_slot(slot_of(side), [this, side](error_code ec) { resume(side, ec); }));
    return;
  }
  (side == Side::Reader ? reader_wants_input_ : writer_wants_input_) = true;
  if (!in_reading_) fill_inbound();
}

void TlsStream::fill_inbound() {
  // OpenSSL asks for more only once it has taken everything.
  in_begin_ = in_end_ = 0;
  in_reading_ = true;
  if (!in_) in_ = core::BufferPool::this_thread().take(kInboundCapacity);
  // Cancelled with the reader unless the writer waits on the same read.
  auto slot = writer_wants_input_ ? write_cancel_.slot() : read_cancel_.slot();
  lower_.async_read_some(net::buffer(in_.get(), kInboundCapacity),
                         net::bind_cancellation_slot(slot, [this](error_code ec, std::size_t n) { on_inbound(ec, n); }));
}

void TlsStream::on_inbound(error_code ec, std::size_t n) {
  in_reading_ = false;
  in_end_ += n;
  const bool reader = std::exchange(reader_wants_input_, false);
  const bool writer = std::exchange(writer_wants_input_, false);
  error_code wait_error;
  if (ec == net::error::eof) in_eof_ = true;
  else if (ec == net::error::operation_aborted) wait_error = ec;
  else if (ec) transport_error_ = ec;
  // A reader that resumes may be handed on and start the next operation at once; the writer's
  // flag was read before.
  if (writer) resume(Side::Writer, wait_error);
  if (reader) resume(Side::Reader, wait_error);
}

void TlsStream::drain(Side side) {
  (side == Side::Reader ? reader_wants_drain_ : writer_wants_drain_) = true;
  if (out_sending_) return;
  out_sending_ = true;
  send_outbound();
}

void TlsStream::send_outbound() {
  if (socket_) {
    socket_->async_wait(net::socket_base::wait_write, net::bind_cancellation_slot(write_cancel_.slot(), [this](error_code ec) {
                          if (ec) outbound_done(ec);
                          else send_to_socket();
                        }));
    return;
  }
  lower_.async_write_some(net::buffer(out_.data() + out_sent_, outbound_size()),
                          net::bind_cancellation_slot(write_cancel_.slot(), [this](error_code ec, std::size_t n) {
                            on_outbound_sent(ec, n);
                          }));
}

void TlsStream::send_to_socket() {
  while (outbound_pending()) {
    const ssize_t n = ::send(socket_->native_handle(), out_.data() + out_sent_, outbound_size(), MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return send_outbound();
    return outbound_done(errno_code(errno));
  }
  outbound_done({});
}

void TlsStream::on_outbound_sent(error_code ec, std::size_t n) {
  out_sent_ += n;
  if (ec) return outbound_done(ec);
  if (outbound_pending()) return send_outbound();
  outbound_done({});
}

void TlsStream::outbound_done(error_code ec) {
  out_sending_ = false;
  if (ec && ec != net::error::operation_aborted) out_error_ = ec;
  if (!ec) {
    out_.clear();
    out_sent_ = 0;
  }
  const bool reader = std::exchange(reader_wants_drain_, false);
  const bool writer = std::exchange(writer_wants_drain_, false);
  if (writer) resume(Side::Writer, ec);
  if (reader) resume(Side::Reader, ec);
}

}  // namespace oxbrow::tls
