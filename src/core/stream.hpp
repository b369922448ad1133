#pragma once
// BoxedStream: the one owned, type-erased byte stream every layer hands on (accepted sockets,
// TLS sessions, hop tunnels, protocol adapters). It models Asio's AsyncReadStream and
// AsyncWriteStream, so websocket::stream<BoxedStream> and our own adapters stack on it in any
// order.
//
// A BoxedStream is used from one strand (or one-thread context) at a time; at most one read and
// one write may be outstanding at once.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace oxbrow::core {

namespace net = boost::asio;
using boost::system::error_code;

// Never move-assign these: Boost 1.81's move assignment wraps the source in a new handler
// recursively. Move-construct or swap instead.
using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;
using ShutdownHandler = net::any_completion_handler<void(error_code)>;

// A fixed-capacity copy of a buffer sequence's first buffers, itself a buffer sequence. Passing
// it by value keeps the type erasure free of allocation; a *_some operation may transfer fewer
// bytes than offered, so cutting the tail of a long sequence is harmless.
template <class Buffer>
class BufferList {
 public:
  static constexpr std::size_t kCapacity = 16;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  BufferList() = default;
  explicit BufferList(const Buffer& b) : count_(1) { bufs_[0] = b; }
  template <class Sequence>
    requires(!std::same_as<std::decay_t<Sequence>, BufferList>)
  explicit BufferList(const Sequence& seq) {
    for (auto it = net::buffer_sequence_begin(seq), end = net::buffer_sequence_end(seq);
         it != end && count_ < kCapacity; ++it) {
      bufs_[count_++] = Buffer(*it);
    }
  }

  const Buffer* begin() const noexcept { return bufs_.data(); }
  const Buffer* end() const noexcept { return bufs_.data() + count_; }
  std::size_t count() const noexcept { return count_; }
  std::size_t total_size() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += bufs_[i].size();
    return n;
  }
  // The first non-empty buffer, or an empty one.
  Buffer first_non_empty() const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
      if (bufs_[i].size() != 0) return bufs_[i];
    return Buffer();
  }

 private:
  std::array<Buffer, kCapacity> bufs_{};
  std::size_t count_ = 0;
};

using MutableBufferList = BufferList<net::mutable_buffer>;
using ConstBufferList = BufferList<net::const_buffer>;

// The operations a stream implementation provides. Completion handlers are invoked as Asio
// requires: never from inside the initiating call, always through their associated executor.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual net::any_io_executor get_executor() noexcept = 0;
  virtual void async_read_some(const MutableBufferList& buffers, IoHandler handler) = 0;
  // Writes a prefix of the buffers; implementations that are not vectored write a prefix of
  // the first non-empty buffer only.
  virtual void async_write_some(const ConstBufferList& buffers, IoHandler handler) = 0;
  // Closes the write direction; reading may go on.
  virtual void async_shutdown(ShutdownHandler handler) = 0;
  // Ends the stream as failed: what it stood for could not be reached. A protocol that can say
  // so tells the peer (an HTTP/2 stream reset with CONNECT_ERROR, a WebSocket Close with status
  // 1011); any other stream closes its write direction, as async_shutdown does.
  virtual void async_fail(ShutdownHandler handler) { async_shutdown(std::move(handler)); }
  // Ends both directions abortively, so that the peer learns the stream was cut rather than
  // ended: a TCP reset, an HTTP/2 stream reset with CONNECT_ERROR. Pending operations complete
  // with an error, as on close(). A layer passes it on to the stream beneath; by default the
  // kernel TCP socket at the bottom, if any, is reset as the stream closes.
  virtual void abort() noexcept;
  virtual bool is_write_vectored() const noexcept = 0;
  // The plain TCP socket underneath when no layer transforms the bytes (for the splice path).
  virtual net::ip::tcp::socket* tcp_socket() noexcept { return nullptr; }
  // The kernel TCP socket at the bottom, also under layers that transform the bytes (TLS,
  // protocol framing): for socket options only, since reading or writing it would pass them by.
  virtual net::ip::tcp::socket* base_socket() noexcept { return nullptr; }
  // Bytes written to the stream that its peer has not taken yet: for a stream on a kernel TCP
  // socket of its own, the socket's send queue (SIOCOUTQ), which no event reports; for a stream
  // inside a shared connection, what its layer can tell. 0 where the stream cannot tell.
  virtual std::size_t untaken_bytes() noexcept;
  // The buffer a relay should move bulk transfers through this stream with, when larger than
  // its own: a layer that seals its bytes chunk by chunk makes fewer socket calls per byte when
  // handed more at once. 0 when the relay's own buffer serves.
  virtual std::size_t bulk_buffer_size() const noexcept { return 0; }
  // Whether a read would complete without waiting for the peer: a layer holds bytes, or the
  // socket beneath has a byte, its end or an error to give. True when the stream cannot tell,
  // so that a reader keeps its buffer and reads.
  virtual bool readable_now() noexcept { return true; }
  // Completes once a read would not wait (as readable_now() tells), so that a reader with
  // nothing to read holds no buffer meanwhile. Not while a read is outstanding. Completes at
  // once when the stream cannot tell; a failure is left for the next read to report where the
  // stream can.
  virtual void async_wait_readable(ShutdownHandler handler);
  // Copies into `buffers` bytes that a layer of the stream already holds, as many as fit, without
  // reading from the peer: what a read would hand out at once, without a trip through the
  // executor. 0 when no layer holds any or the stream cannot tell; a read then fetches them. Not
  // while a read is outstanding.
  virtual std::size_t read_held(const MutableBufferList& /*buffers*/) noexcept { return 0; }
  // Writes a prefix of `buffers` that the peer's socket takes at once, without waiting and
  // without a trip through the executor; the count written. 0 when it takes none now, when it
  // failed (the next write reports the failure) or when the stream cannot write without
  // waiting; a write then sends the rest. Not while a write is outstanding.
  virtual std::size_t write_now(const ConstBufferList& /*buffers*/) noexcept { return 0; }
  // Gives back the buffers the stream's layers hold for bytes and have emptied, except those of
  // an operation in flight; they are taken again when bytes come. Called when a direction goes
  // idle.
  virtual void release_buffers() noexcept {}
  // Closes both directions at once; pending operations complete with an error.
  virtual void close() noexcept = 0;
};

class BoxedStream {
 public:
  using executor_type = net::any_io_executor;
  using lowest_layer_type = BoxedStream;

  BoxedStream() = default;
  explicit BoxedStream(std::unique_ptr<StreamImpl> impl) noexcept : impl_(std::move(impl)) {}
  BoxedStream(BoxedStream&&) noexcept = default;
  BoxedStream& operator=(BoxedStream&&) noexcept = default;
  BoxedStream(const BoxedStream&) = delete;
  BoxedStream& operator=(const BoxedStream&) = delete;

  // Boxes any Asio stream (tcp and local sockets, our adapters).
  template <class Stream>
    requires(!std::same_as<std::decay_t<Stream>, BoxedStream>)
  static BoxedStream box(Stream&& stream);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  executor_type get_executor() const noexcept { return impl_->get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler handler, StreamImpl* impl, const MutableBufferList& bufs) {
          impl->async_read_some(bufs, std::move(handler));
        },
        token, impl_.get(), MutableBufferList(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](IoHandler handler, StreamImpl* impl, const ConstBufferList& bufs) {
          impl->async_write_some(bufs, std::move(handler));
        },
        token, impl_.get(), ConstBufferList(buffers));
  }

  // Half-close: the peer reads end of stream; this side may keep reading.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [](ShutdownHandler handler, StreamImpl* impl) { impl->async_shutdown(std::move(handler)); },
        token, impl_.get());
  }

  // See StreamImpl::async_fail.
  template <class Token>
  auto async_fail(Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [](ShutdownHandler handler, StreamImpl* impl) { impl->async_fail(std::move(handler)); }, token, impl_.get());
  }

  bool is_write_vectored() const noexcept { return impl_->is_write_vectored(); }
  net::ip::tcp::socket* tcp_socket() noexcept { return impl_ ? impl_->tcp_socket() : nullptr; }
  net::ip::tcp::socket* base_socket() noexcept { return impl_ ? impl_->base_socket() : nullptr; }
  std::size_t bulk_buffer_size() const noexcept { return impl_ ? impl_->bulk_buffer_size() : 0; }
  bool readable_now() noexcept { return impl_->readable_now(); }
  template <class MutableBufferSequence>
  std::size_t read_held(const MutableBufferSequence& buffers) noexcept {
    return impl_->read_held(MutableBufferList(buffers));
  }
  template <class ConstBufferSequence>
  std::size_t write_now(const ConstBufferSequence& buffers) noexcept {
    return impl_->write_now(ConstBufferList(buffers));
  }
  void release_buffers() noexcept {
    if (impl_) impl_->release_buffers();
  }
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [](ShutdownHandler handler, StreamImpl* impl) { impl->async_wait_readable(std::move(handler)); }, token,
        impl_.get());
  }
  void close() noexcept {
    if (impl_) impl_->close();
  }
  // See StreamImpl::abort.
  void abort() noexcept {
    if (impl_) impl_->abort();
  }
  // See StreamImpl::untaken_bytes.
  std::size_t untaken_bytes() noexcept { return impl_ ? impl_->untaken_bytes() : 0; }
  StreamImpl* impl() noexcept { return impl_.get(); }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

namespace detail {

template <class T>
struct IsSocket : std::false_type {};
template <class Protocol, class Executor>
struct IsSocket<net::basic_stream_socket<Protocol, Executor>> : std::true_type {};

template <class T>
struct IsTcpSocket : std::false_type {};
template <class Executor>
struct IsTcpSocket<net::basic_stream_socket<net::ip::tcp, Executor>> : std::true_type {};

template <class Handler>
void post_completion(const net::any_io_executor& ex, Handler&& handler, error_code ec) {
  net::post(ex, net::append(std::forward<Handler>(handler), ec));
}

// Shuts the write half of any stream we know how to: sockets directly, our own types through
// their async_shutdown.
template <class Stream>
void async_shutdown_write(Stream& stream, ShutdownHandler handler) {
  if constexpr (std::is_same_v<Stream, BoxedStream>) {
    stream.async_shutdown(std::move(handler));
  } else if constexpr (IsSocket<Stream>::value) {
    error_code ec;
    stream.shutdown(net::socket_base::shutdown_send, ec);
    post_completion(stream.get_executor(), std::move(handler), ec);
  } else {
    stream.async_shutdown(std::move(handler));
  }
}

template <class Stream>
void close_stream(Stream& stream) noexcept {
  if constexpr (std::is_same_v<Stream, BoxedStream>) {
    stream.close();
  } else if constexpr (IsSocket<Stream>::value) {
    error_code ignored;
    stream.close(ignored);
  } else {
    stream.close();
  }
}

// A linger time of zero: closing the socket then sends a reset instead of a FIN and drops what
// is unsent.
void reset_on_close(net::ip::tcp::socket& socket) noexcept;

// Whether the socket has a byte, its end or an error to give, without taking any of it.
bool socket_readable_now(int descriptor) noexcept;

// Completes once the socket has a byte, its end or an error to give. The peek first spares the
// reactor a round trip when the bytes are already there.
template <class Socket>
void async_wait_socket_readable(Socket& socket, ShutdownHandler handler) {
  if (socket_readable_now(socket.native_handle())) return post_completion(socket.get_executor(), std::move(handler), {});
  socket.async_wait(net::socket_base::wait_read, std::move(handler));
}

template <class Stream>
net::ip::tcp::socket* base_socket_of(Stream& stream) noexcept {
  if constexpr (std::is_same_v<Stream, BoxedStream>) return stream.base_socket();
  else if constexpr (std::is_same_v<Stream, net::ip::tcp::socket>) return &stream;
  else return nullptr;
}

template <class Stream>
class StreamAdapter final : public StreamImpl {
 public:
  explicit StreamAdapter(Stream&& stream) : stream_(std::move(stream)) {}

  net::any_io_executor get_executor() noexcept override { return stream_.get_executor(); }
  void async_read_some(const MutableBufferList& buffers, IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void async_write_some(const ConstBufferList& buffers, IoHandler handler) override {
    if constexpr (IsSocket<Stream>::value) {
      stream_.async_write_some(buffers, std::move(handler));
    } else if constexpr (requires(const Stream& s) { s.is_write_vectored(); }) {
      if (stream_.is_write_vectored()) stream_.async_write_some(buffers, std::move(handler));
      else stream_.async_write_some(buffers.first_non_empty(), std::move(handler));
    } else {
      stream_.async_write_some(buffers.first_non_empty(), std::move(handler));
    }
  }
  void async_shutdown(ShutdownHandler handler) override { async_shutdown_write(stream_, std::move(handler)); }
  bool is_write_vectored() const noexcept override {
    if constexpr (IsSocket<Stream>::value) return true;
    else if constexpr (requires(const Stream& s) { s.is_write_vectored(); }) return stream_.is_write_vectored();
    else return false;
  }
  net::ip::tcp::socket* tcp_socket() noexcept override {
    if constexpr (std::is_same_v<Stream, net::ip::tcp::socket>) return &stream_;
    else if constexpr (requires(Stream& s) { { s.tcp_socket() } -> std::same_as<net::ip::tcp::socket*>; })
      return stream_.tcp_socket();
    else return nullptr;
  }
  net::ip::tcp::socket* base_socket() noexcept override { return base_socket_of(stream_); }
  // A socket's small writes (a handshake's replies) mostly fit its send buffer: sent here, they
  // cost no pass of the event loop for a completion queued only to be run.
  std::size_t write_now(const ConstBufferList& buffers) noexcept override {
    if constexpr (IsSocket<Stream>::value) {
      boost::system::error_code ec;
      // Asio's own non-blocking mode for synchronous calls: they fail with would_block instead
      // of waiting. Its asynchronous operations are the same in either mode.
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      if (ec) return 0;
      const std::size_t n = stream_.write_some(buffers, ec);
      return ec ? 0 : n;
    } else {
      return 0;
    }
  }
  bool readable_now() noexcept override {
    if constexpr (IsSocket<Stream>::value) return socket_readable_now(stream_.native_handle());
    else return true;
  }
  void async_wait_readable(ShutdownHandler handler) override {
    if constexpr (IsSocket<Stream>::value) async_wait_socket_readable(stream_, std::move(handler));
    else post_completion(stream_.get_executor(), std::move(handler), {});
  }
  void close() noexcept override { close_stream(stream_); }
  // A TCP socket is reset and any other socket closes (a Unix-domain socket has no reset);
  // a layer of ours passes it on.
  void abort() noexcept override {
    if constexpr (requires(Stream& s) { s.abort(); }) stream_.abort();
    else StreamImpl::abort();
  }

  Stream& stream() noexcept { return stream_; }

 private:
  Stream stream_;
};

}  // namespace detail

template <class Stream>
  requires(!std::same_as<std::decay_t<Stream>, BoxedStream>)
BoxedStream BoxedStream::box(Stream&& stream) {
  using S = std::decay_t<Stream>;
  return BoxedStream(std::make_unique<detail::StreamAdapter<S>>(std::move(stream)));
}

// Beast's customisation points, found by argument-dependent lookup.
void beast_close_socket(BoxedStream& stream);
void teardown(boost::beast::role_type role, BoxedStream& stream, error_code& ec);

namespace detail {
// Teardown after a WebSocket close: shut the write half, then close. The server closes first, so
// it closes at once; only the client drains the peer until it closes. A server that waited for
// its client's end would be held for as long as a client that never closes its side likes.
struct TeardownOp {
  BoxedStream& stream;
  boost::beast::role_type role;
  std::unique_ptr<std::array<char, 2048>> scratch;
  enum { Start, Shut, Draining } state = Start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    switch (state) {
      case Start:
        state = Shut;
        stream.async_shutdown(std::move(self));
        return;
      case Shut:
        state = Draining;
        if (ec || role == boost::beast::role_type::server) break;
        scratch = std::make_unique<std::array<char, 2048>>();
        stream.async_read_some(net::buffer(*scratch), std::move(self));
        return;
      case Draining:
        if (!ec) {
          stream.async_read_some(net::buffer(*scratch), std::move(self));
          return;
        }
        if (ec == net::error::eof) ec = {};
        break;
    }
    stream.close();
    self.complete(ec);
  }
};
}  // namespace detail

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BoxedStream& stream, TeardownHandler&& handler) {
  net::async_compose<TeardownHandler, void(error_code)>(detail::TeardownOp{stream, role, nullptr}, handler, stream);
}

}  // namespace oxbrow::core
