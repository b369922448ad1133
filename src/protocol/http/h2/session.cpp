#include "protocol/http/h2/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "protocol/http/h2/stats.hpp"
#include "core/log.hpp"
#include "protocol/http/h2/error.hpp"

namespace oxbrow::protocol::http {

// A waiting operation: its handler and where it completes.
template <class... Args>
struct Pending<void(Args...)> {
  net::any_completion_handler<void(Args...)> handler;
  net::any_io_executor caller;
  uint64_t seq = 0;

  // Runs the handler through its own executor. Its cancellation slot belongs to the caller's
  // thread and is left as it is: what the op put there finds nothing to cancel any more.
  template <class... A>
  void complete(A&&... args) {
    net::post(caller, net::append(std::move(handler), std::forward<A>(args)...));
  }
};

namespace {

using IoPending = Pending<void(error_code, std::size_t)>;

// Frames of ours past this size end a batch, so one socket write never grows without bound.
constexpr std::size_t kBatchLimit = 256 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// The connection's receive window, opened past the default 64 KiB by a WINDOW_UPDATE (the
// SETTINGS leave the initial window the library's). It holds 100 tunnels at full window, so the streams sharing a
// connection are held back by their own windows, not by one another's.
constexpr int32_t kConnectionWindow = 128 * 1024 * 1024;
// Frames of ours waiting for a peer that does not read (answers, resets, acknowledgements): past
// this many, reading stops until the peer takes them, so a client that sends requests and never
// reads the answers holds a bounded queue. DATA frames do not count: they wait in their streams.
constexpr std::size_t kOutboundBacklog = 512;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::atomic<H2SendFrames> send_frames{nullptr};

// Tells the sessions of one execution context that it is shutting down: its handlers are being
// destroyed, and work dispatched there would never run.
class ContextLife final : public net::execution_context::service {
 public:
  static net::execution_context::id id;
  explicit ContextLife(net::execution_context& context) : net::execution_context::service(context) {}
  std::shared_ptr<const std::atomic<bool>> flag() const { return alive_; }

 private:
  void shutdown() override { alive_->store(false, std::memory_order_release); }
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
net::execution_context::id ContextLife::id;

template <class P, class Cancel>
void on_cancel(P& pending, Cancel cancel) {
  auto slot = net::get_associated_cancellation_slot(pending.handler);
  if (slot.is_connected()) slot.assign([cancel = std::move(cancel)](net::cancellation_type) mutable { cancel(); });
}

std::string_view text(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Copies into `to` past its first `offset` bytes; returns how much fitted.
std::size_t copy_at(const core::MutableBufferList& to, std::size_t offset, const uint8_t* data, std::size_t len) {
  std::size_t copied = 0;
  for (net::mutable_buffer buffer : to) {
    if (offset >= buffer.size()) {
      offset -= buffer.size();
      continue;
    }
    buffer += offset;
    offset = 0;
    const std::size_t n = std::min(buffer.size(), len - copied);
    std::memcpy(buffer.data(), data + copied, n);
    copied += n;
    if (copied == len) break;
  }
  return copied;
}

}  // namespace

void set_h2_send_frames_for_tests(H2SendFrames send) noexcept { send_frames.store(send, std::memory_order_relaxed); }

struct H2StreamState : std::enable_shared_from_this<H2StreamState> {
  int32_t id = 0;
  // Received bytes not yet handed to the reader; the peer's window stays closed over them.
  std::vector<uint8_t> rx;
  std::size_t rx_head = 0;
  bool rx_eof = false;
  error_code rx_error;
  struct Read {
    IoPending op;
    core::MutableBufferList buffers;
    // Bytes of this input batch already copied into the buffers; the read completes with them
    // once the batch is parsed, so the following frames need no stop in `rx`.
    std::size_t filled = 0;
  };
  struct Write {
    IoPending op;
    net::const_buffer data;
    std::size_t taken = 0;
    bool in_batch = false;
  };
  std::optional<Read> read;
  std::optional<Write> write;
  // The bytes of `write`, for callers on other threads.
  std::atomic<std::size_t> untaken{0};
  // A shutdown waits for its END_STREAM to reach the transport, as a write for its bytes: a
  // stream let go before that would be reset ahead of its end.
  std::optional<Pending<void(error_code)>> shutdown;
  bool eof_queued = false;
  // The END_STREAM is in the batch being written.
  bool end_in_batch = false;
  bool closed = false;
  bool released = false;
  // Client: let go after our END_STREAM, the far side's end awaited; the wait ends on `far_end`.
  bool awaiting_far_end = false;
  net::cancellation_signal far_end;
  // Client: a response head, interim or final, came back on the stream.
  bool heard = false;
  // Server: answered with a head that ends it, or reset; nothing more is owed to the client.
  bool settled = false;
  // Client: the response being waited for.
  std::optional<Pending<void(H2ConnectResponse)>> response;
  int status = 0;
  // Server: the request head being received.
  H2Request request;

  std::size_t unread() const noexcept { return rx.size() - rx_head; }
  void end_write(error_code ec, std::size_t n) {
    write->op.complete(ec, n);
    write.reset();
    untaken.store(0, std::memory_order_relaxed);
  }
};

struct H2Session::Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  static ssize_t send(nghttp2_session*, const uint8_t* data, std::size_t length, int, void* user) {
    H2Session& s = self(user);
    if (s.batch_size() >= kBatchLimit) return NGHTTP2_ERR_WOULDBLOCK;
    s.append_frame_bytes(data, length);
    return static_cast<ssize_t>(length);
  }

  // A DATA frame of a writer: our 9-byte header, then the payload straight from its buffer.
  static int send_data(nghttp2_session*, nghttp2_frame*, const uint8_t* head, std::size_t length,
                       nghttp2_data_source* source, void* user) {
    H2Session& s = self(user);
    auto& stream = *static_cast<H2StreamState*>(source->ptr);
    auto& write = *stream.write;
    s.append_frame_bytes(head, 9);
    const auto* payload = static_cast<const uint8_t*>(write.data.data()) + write.taken;
    if (s.vectored_) {
      s.segments_.push_back({payload, 0, length});
      s.batch_bytes_ += length;
    } else {
      s.append_frame_bytes(payload, length);
    }
    write.taken += length;
    if (!write.in_batch) {
      write.in_batch = true;
      s.batch_writers_.push_back(stream.shared_from_this());
    }
    return 0;
  }

  // A full batch pauses the sending; the frame is taken up again by the next one.
  static ssize_t read_data(nghttp2_session*, int32_t, uint8_t*, std::size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user) {
    auto& stream = *static_cast<H2StreamState*>(source->ptr);
    if (self(user).batch_size() >= kBatchLimit) return NGHTTP2_ERR_PAUSE;
    if (stream.write && stream.write->taken < stream.write->data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(std::min(length, stream.write->data.size() - stream.write->taken));
    }
    if (stream.eof_queued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  // Every header block, HEADERS or PUSH_PROMISE, is timed from here to its END_HEADERS.
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (s.role_ == Role::Server && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto stream = std::make_shared<H2StreamState>();
      stream->id = frame->hd.stream_id;
      stream->request.stream_id = stream->id;
      s.streams_.emplace(stream->id, std::move(stream));
    }
    s.begin_header_block(frame->hd.stream_id);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen,
                    const uint8_t* value, std::size_t valuelen, uint8_t, void* user) {
    H2Session& s = self(user);
    H2StreamState* stream = s.stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view n = text(name, namelen);
    const std::string_view v = text(value, valuelen);
    if (s.role_ == Role::Client) {
      stream->heard = true;
      if (n == ":status") stream->status = std::atoi(std::string(v).c_str());
      return 0;
    }
    H2Request& r = stream->request;
    if (n == ":method") r.method = v;
    else if (n == ":authority") r.authority = std::string(v);
    else if (n == ":path") r.path = std::string(v);
    else if (n == ":scheme") r.has_scheme = true;
    else if (n == "proxy-authorization" && !r.proxy_authorization) r.proxy_authorization.emplace(v);
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) s.note_goaway(frame->goaway.error_code, true);
    if (frame->hd.type == NGHTTP2_SETTINGS && !s.preface_seen_) {
      s.preface_seen_ = true;
      if (s.handshake_wait_) {
        s.handshake_wait_->complete(error_code{});
        s.handshake_wait_.reset();
      }
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && s.ping_wait_) {
      s.ping_wait_->complete(error_code{});
      s.ping_wait_.reset();
    }
    const bool block_ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_PUSH_PROMISE) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS);
    if (block_ended) s.end_header_block(frame->hd.stream_id);
    H2StreamState* stream = s.stream_of(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && block_ended) {
      if (s.role_ == Role::Server && frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        // Trailers: a CONNECT stream carries DATA only (RFC 9113 section 8.5).
        s.reset_stream(*stream, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      if (s.role_ == Role::Server) {
        s.last_head_ = frame->hd.stream_id;
        s.requests_.push_back(std::move(stream->request));
        if (s.request_wait_) {
          s.request_wait_->complete(std::optional<H2Request>(std::move(s.requests_.front())));
          s.requests_.pop_front();
          s.request_wait_.reset();
        }
      } else if (s.role_ == Role::Client && stream->status >= 200 && stream->response) {
        if (stream->status == 200) s.open_tunnel_window(stream->id);
        H2ConnectResponse answered{H2ConnectResponse::Stage::Answered, {}, stream->status, s.streams_.at(stream->id)};
        stream->response->complete(std::move(answered));
        stream->response.reset();
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      stream->rx_eof = true;
      s.serve_read(*stream);
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, std::size_t len,
                        void* user) {
    H2Session& s = self(user);
    H2StreamState* stream = s.stream_of(id);
    if (stream == nullptr || stream->released) {
      // What comes while the far side's end is awaited is taken, so that it can send up to it.
      if (stream != nullptr && stream->awaiting_far_end) {
        s.consume(*stream, len);
      } else {
        nghttp2_session_consume_connection(session, len);
      }
      return 0;
    }
    std::size_t delivered = 0;
    if (stream->read && stream->unread() == 0) {
      auto& read = *stream->read;
      if (read.filled == 0) s.filling_.push_back(s.streams_.at(id));
      delivered = copy_at(read.buffers, read.filled, data, len);
      read.filled += delivered;
      s.consume(*stream, delivered);
      if (read.filled == read.buffers.total_size()) s.serve_read(*stream);
    }
    stream->rx.insert(stream->rx.end(), data + delivered, data + len);
    return 0;
  }

  // Called once the frame's bytes are in the batch, before the library closes a stream it ends.
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) s.note_goaway(frame->goaway.error_code, false);
    if (frame->hd.type != NGHTTP2_DATA || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto found = s.streams_.find(frame->hd.stream_id);
    if (found == s.streams_.end() || !found->second->shutdown) return 0;
    found->second->end_in_batch = true;
    s.batch_enders_.push_back(found->second);
    return 0;
  }

  static int stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Session& s = self(user);
    auto found = s.streams_.find(id);
    if (found == s.streams_.end()) return 0;
    H2StreamRef stream = std::move(found->second);
    s.streams_.erase(found);
    s.end_header_block(id);
    s.fail_stream(*stream, code == NGHTTP2_NO_ERROR ? h2_stream_closed() : h2_stream_reset(code));
    return 0;
  }
};

namespace {

struct CallbacksHolder {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  CallbacksHolder() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &H2Session::Callbacks::send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &H2Session::Callbacks::send_data);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::Callbacks::begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::Callbacks::frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Session::Callbacks::frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::Callbacks::data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::Callbacks::stream_close);
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
  }
  ~CallbacksHolder() {
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
  }
};

const CallbacksHolder& callbacks() {
  static const CallbacksHolder holder;
  return holder;
}

nghttp2_nv name_value(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

std::vector<nghttp2_nv> name_values(const H2HeaderList& headers, std::size_t room = 0) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + room);
  for (const auto& [name, value] : headers) nva.push_back(name_value(name, value, NGHTTP2_NV_FLAG_NONE));
  return nva;
}

nghttp2_data_provider provider_for(H2StreamState* stream) {
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = &H2Session::Callbacks::read_data;
  return provider;
}

}  // namespace

H2Session::H2Session(Role role, core::BoxedStream transport, const core::Clock& clock)
    : role_(role),
      clock_(clock),
      strand_(net::make_strand(transport.get_executor())),
      context_alive_(net::use_service<ContextLife>(strand_.get_inner_executor().context()).flag()),
      io_(strand_.get_inner_executor().target<net::io_context::executor_type>() != nullptr
              ? &strand_.get_inner_executor().target<net::io_context::executor_type>()->context()
              : nullptr),
      transport_(std::move(transport)),
      socket_(transport_.tcp_socket()),
      vectored_(socket_ != nullptr || transport_.is_write_vectored()),
      in_(kReadBuffer) {
  // Window updates and acknowledgements are small frames the peer waits for: Nagle's algorithm
  // would hold them back until a delayed ACK. The socket may sit under TLS or a hop's framing.
  if (auto* socket = transport_.base_socket()) {
    error_code ignored;
    socket->set_option(net::ip::tcp::no_delay(true), ignored);
  }
}

H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

core::Result<std::shared_ptr<H2Session>, error_code> H2Session::start(Role role, core::BoxedStream transport,
                                                                     const core::Clock& clock) {
  std::shared_ptr<H2Session> self(new H2Session(role, std::move(transport), clock));
  const auto& cb = callbacks();
  const int created = role == Role::Client
                          ? nghttp2_session_client_new2(&self->session_, cb.callbacks, self.get(), cb.option)
                          : nghttp2_session_server_new2(&self->session_, cb.callbacks, self.get(), cb.option);
  if (created != 0) return core::unexpected(h2_library_error(created));
  // A server bounds the streams a client opens at once; a client leaves the server unbounded,
  // and refuses pushed streams, which a tunnel has no use for.
  const nghttp2_settings_entry limit{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams};
  const nghttp2_settings_entry no_push{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
  const int settings = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE,
                                               role == Role::Server ? &limit : &no_push, 1);
  if (settings != 0) return core::unexpected(h2_library_error(settings));
  const int window = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (window != 0) return core::unexpected(h2_library_error(window));
  net::dispatch(self->strand_, [self] {
    self->pump_write();
    self->pump_read();
  });
  return self;
}

// While its context runs, all work of a session runs on the strand, after the end as well:
// work dispatched before the end may still run there. A pooled connection may outlive the
// service whose worker ran it: once that context has stopped, or is being shut down, nothing
// runs there any more, and what comes later runs on the caller's thread.
template <class Work>
void H2Session::on_strand(Work work) {
  if (ended() && (!context_alive_->load(std::memory_order_acquire) || (io_ != nullptr && io_->stopped()))) {
    return work();
  }
  net::dispatch(strand_, std::move(work));
}

void H2Session::close() {
  on_strand([self = shared_from_this()] { self->end(h2_connection_closed()); });
}

void H2Session::give_up(error_code why) {
  on_strand([self = shared_from_this(), why] { self->give_up_now(why); });
}

// The GOAWAY goes to the transport before it closes, so that a peer that still reads learns
// that nothing more is processed.
void H2Session::give_up_now(error_code why) {
  if (ending_) return;
  if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0) pump_write();
  end(why);
}

void H2Session::begin_header_block(int32_t id) {
  open_head_ = id;
  head_began_ = clock_.now();
  if (role_ != Role::Client) return;
  // The wait holds its signal: its completion clears the hook it left there.
  auto timer = std::make_shared<net::cancellation_signal>();
  head_timer_ = timer;
  auto expired = [weak = weak_from_this(), timer](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->head_timer_ == timer) self->give_up_now(net::error::timed_out);
  };
  clock_.wait_until(strand_, core::deadline_after(clock_, kH2HeaderBlockTimeout),
                    net::bind_cancellation_slot(timer->slot(), std::move(expired)));
}

void H2Session::end_header_block(int32_t id) {
  if (open_head_ != id) return;
  open_head_ = 0;
  if (!head_timer_) return;
  auto timer = std::move(head_timer_);
  head_timer_.reset();
  timer->emit(net::cancellation_type::terminal);
}

// A stream error of the peer's: the stream is reset, and its reader and writer fail as if the
// peer had reset it.
void H2Session::reset_stream(H2StreamState& s, uint32_t error_code) {
  s.settled = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
  fail_stream(s, h2_stream_reset(error_code));
}

H2StreamState* H2Session::stream_of(int32_t id) {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void H2Session::append_frame_bytes(const uint8_t* data, std::size_t size) {
  if (!segments_.empty() && segments_.back().data == nullptr) {
    segments_.back().size += size;
  } else {
    segments_.push_back({nullptr, out_.size(), size});
  }
  out_.insert(out_.end(), data, data + size);
  batch_bytes_ += size;
}

void H2Session::pump_read() {
  if (ending_) return;
  transport_.async_read_some(net::buffer(in_), net::bind_executor(strand_, [self = shared_from_this()](
                                                                               error_code ec, std::size_t n) {
                               self->on_read(ec, n);
                             }));
}

void H2Session::on_read(error_code ec, std::size_t n) {
  if (ending_) return;
  if (ec) return end(ec == net::error::eof || lingering_ ? h2_connection_closed() : ec);
  // After the GOAWAY only the client's end is awaited; what it still sends is not processed.
  if (lingering_) return pump_read();
  const ssize_t consumed = nghttp2_session_mem_recv(session_, in_.data(), n);
  complete_filled_reads();
  if (consumed < 0) return end(h2_library_error(static_cast<int>(consumed)));
  pump_write();
  finish_if_done();
  if (backlogged()) {
    read_paused_ = true;
    return;
  }
  pump_read();
}

bool H2Session::backlogged() const {
  return writing_ && nghttp2_session_get_outbound_queue_size(session_) >= kOutboundBacklog;
}

void H2Session::pump_write() {
  if (writing_ || ending_) return;
  out_.clear();
  segments_.clear();
  batch_bytes_ = 0;
  const H2SendFrames send = send_frames.load(std::memory_order_relaxed);
  const int sent = send != nullptr ? send(session_) : nghttp2_session_send(session_);
  if (sent != 0) return end(h2_library_error(sent));
  if (segments_.empty()) return finish_if_done();
  gather_.clear();
  for (const Segment& segment : segments_) {
    gather_.emplace_back(segment.data != nullptr ? segment.data : out_.data() + segment.offset, segment.size);
  }
  writing_ = true;
  auto done = net::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->on_written(ec);
  });
  if (socket_ != nullptr) {
    net::async_write(*socket_, gather_, std::move(done));
  } else {
    net::async_write(transport_, gather_, std::move(done));
  }
}

void H2Session::on_written(error_code ec) {
  writing_ = false;
  settle_batch(ec);
  if (ec) return end(ec);
  pump_write();
  if (read_paused_ && !backlogged()) {
    read_paused_ = false;
    pump_read();
  }
}

// Everything a write gave so far went out with the batch, or nothing did: it is done with that
// much. A shutdown is done with its END_STREAM.
void H2Session::settle_batch(error_code ec) {
  std::vector<H2StreamRef> writers = std::move(batch_writers_);
  batch_writers_.clear();
  for (const H2StreamRef& stream : writers) stream->end_write(ec, ec ? std::size_t{0} : stream->write->taken);
  std::vector<H2StreamRef> enders = std::move(batch_enders_);
  batch_enders_.clear();
  for (const H2StreamRef& stream : enders) {
    stream->shutdown->complete(ec);
    stream->shutdown.reset();
  }
}

void H2Session::finish_if_done() {
  if (ending_ || writing_ || nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0) {
    return;
  }
  if (going_away_) return linger();
  end(h2_connection_closed());
}

// The GOAWAY is written: the write direction ends, and reading goes on up to the client's end,
// so that bytes it sent meanwhile do not make the kernel reset the connection over the GOAWAY.
void H2Session::linger() {
  if (lingering_) return;
  lingering_ = true;
  transport_.async_shutdown(net::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
    if (ec) self->end(h2_connection_closed());
  }));
}

void H2Session::note_goaway(uint32_t error_code, bool received) {
  goaway_.store(true, std::memory_order_release);
  if (role_ == Role::Client && error_code != NGHTTP2_NO_ERROR && !goaway_error_) {
    goaway_error_ = h2_connection_error(error_code, received);
  }
}

void H2Session::end(error_code ec) {
  if (ending_) return;
  ending_ = true;
  // Whatever closed the transport after it, the GOAWAY's error is why the connection ended.
  if (goaway_error_) ec = goaway_error_;
  end_error_ = ec;
  // Client connections are the pool's; one that failed stays listed until an open trips on it.
  if (role_ == Role::Client && ec != h2_connection_closed()) {
    OXBROW_DEBUG("oxbrow_protocol_http::h2_connect", "H2 pooled connection driver terminated with error",
                 {"e", ec.message()});
  }
  transport_.close();
  end_header_block(open_head_);
  // The batch fails with the connection, whether the transport still holds it or never got it:
  // its writes and shutdowns would otherwise wait on a completion that may never come.
  settle_batch(ec);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) fail_stream(*stream, ec);
  for (auto* wait : {&handshake_wait_, &ping_wait_}) {
    if (*wait) {
      (*wait)->complete(ec);
      wait->reset();
    }
  }
  if (end_wait_) {
    end_wait_->complete(error_code{});
    end_wait_.reset();
  }
  // Requests not yet taken can no longer be answered.
  requests_.clear();
  if (request_wait_) {
    request_wait_->complete(std::optional<H2Request>());
    request_wait_.reset();
  }
  // From here on no work of the strand touches a stream, so the streams' callers may run theirs
  // on their own threads.
  ended_.store(true, std::memory_order_release);
}

void H2Session::fail_stream(H2StreamState& s, error_code ec) {
  s.closed = true;
  s.far_end.emit(net::cancellation_type::terminal);
  if (!s.rx_eof && !s.rx_error) s.rx_error = ec;
  serve_read(s);
  if (s.write && !s.write->in_batch) s.end_write(h2_stream_closed(), 0);
  if (s.shutdown && !s.end_in_batch) {
    s.shutdown->complete(ec);
    s.shutdown.reset();
  }
  if (s.response) {
    const bool unanswered = !s.heard && (ending_ || ec == h2_stream_reset(NGHTTP2_REFUSED_STREAM));
    const auto stage = unanswered ? H2ConnectResponse::Stage::Unanswered : H2ConnectResponse::Stage::Failed;
    s.response->complete(H2ConnectResponse{stage, ec, 0, nullptr});
    s.response.reset();
  }
}

void H2Session::consume(H2StreamState& s, std::size_t n) {
  if (n == 0 || ending_) return;
  if (s.closed) {
    nghttp2_session_consume_connection(session_, n);
  } else {
    nghttp2_session_consume(session_, s.id, n);
  }
}

// A 64 KiB window holds a tunnel to one window per round trip of its updates; a failure leaves
// the library's window, which still works.
void H2Session::open_tunnel_window(int32_t id) {
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, kH2TunnelWindow);
}

void H2Session::complete_filled_reads() {
  for (const H2StreamRef& stream : filling_) serve_read(*stream);
  filling_.clear();
}

void H2Session::serve_read(H2StreamState& s) {
  if (!s.read) return;
  if (s.read->filled > 0) {
    s.read->op.complete(error_code{}, s.read->filled);
  } else if (s.unread() > 0) {
    const std::size_t n = net::buffer_copy(s.read->buffers, net::buffer(s.rx.data() + s.rx_head, s.unread()));
    s.rx_head += n;
    if (s.rx_head == s.rx.size()) {
      s.rx.clear();
      s.rx_head = 0;
    }
    consume(s, n);
    s.read->op.complete(error_code{}, n);
  } else if (s.rx_eof) {
    s.read->op.complete(error_code(net::error::eof), std::size_t{0});
  } else if (s.rx_error) {
    s.read->op.complete(s.rx_error, std::size_t{0});
  } else {
    return;
  }
  s.read.reset();
}

void H2Session::read(const H2StreamRef& stream, const core::MutableBufferList& buffers, core::IoHandler handler,
                     const net::any_io_executor& caller) {
  on_strand([self = shared_from_this(), stream, buffers, h = std::move(handler), caller]() mutable {
    self->start_read(stream, buffers, std::move(h), caller);
  });
}

void H2Session::start_read(const H2StreamRef& stream, const core::MutableBufferList& buffers, core::IoHandler handler,
                           const net::any_io_executor& caller) {
  IoPending op{std::move(handler), caller, next_seq_++};
  if (stream->released) return op.complete(error_code(net::error::operation_aborted), std::size_t{0});
  if (buffers.total_size() == 0) return op.complete(error_code{}, std::size_t{0});
  stream->read.emplace(H2StreamState::Read{std::move(op), buffers});
  serve_read(*stream);
  if (stream->read) {
    on_cancel(stream->read->op, [weak = weak_from_this(), stream, seq = stream->read->op.seq] {
      if (auto self = weak.lock()) self->on_strand([self, stream, seq] { self->cancel_read(stream, seq); });
    });
  }
  // The window update for what the read took.
  pump_write();
}

void H2Session::cancel_read(const H2StreamRef& stream, uint64_t seq) {
  if (!stream->read || stream->read->op.seq != seq) return;
  stream->read->op.complete(error_code(net::error::operation_aborted), std::size_t{0});
  stream->read.reset();
}

void H2Session::write(const H2StreamRef& stream, const core::ConstBufferList& buffers, core::IoHandler handler,
                      const net::any_io_executor& caller) {
  on_strand([self = shared_from_this(), stream, buffers, h = std::move(handler), caller]() mutable {
    self->start_write(stream, buffers, std::move(h), caller);
  });
}

void H2Session::start_write(const H2StreamRef& stream, const core::ConstBufferList& buffers, core::IoHandler handler,
                            const net::any_io_executor& caller) {
  IoPending op{std::move(handler), caller, next_seq_++};
  const net::const_buffer data = buffers.first_non_empty();
  if (stream->released) return op.complete(error_code(net::error::operation_aborted), std::size_t{0});
  if (stream->closed || stream->eof_queued || ending_) return op.complete(h2_stream_closed(), std::size_t{0});
  if (data.size() == 0) return op.complete(error_code{}, std::size_t{0});
  on_cancel(op, [weak = weak_from_this(), stream, seq = op.seq] {
    if (auto self = weak.lock()) self->on_strand([self, stream, seq] { self->cancel_write(stream, seq); });
  });
  stream->write.emplace(H2StreamState::Write{std::move(op), data});
  stream->untaken.store(data.size(), std::memory_order_relaxed);
  if (nghttp2_session_get_stream_remote_window_size(session_, stream->id) <= 0 ||
      nghttp2_session_get_remote_window_size(session_) <= 0) {
    protocol::http::h2_connect_stats().flow_control_stalls.fetch_add(1, std::memory_order_relaxed);
  }
  nghttp2_session_resume_data(session_, stream->id);
  pump_write();
}

void H2Session::cancel_write(const H2StreamRef& stream, uint64_t seq) {
  // Bytes already framed are on their way; such a write completes with them.
  if (!stream->write || stream->write->op.seq != seq || stream->write->taken > 0) return;
  stream->end_write(error_code(net::error::operation_aborted), 0);
}

void H2Session::shutdown(const H2StreamRef& stream, core::ShutdownHandler handler, const net::any_io_executor& caller) {
  on_strand([self = shared_from_this(), stream, h = std::move(handler), caller]() mutable {
    self->start_shutdown(stream, std::move(h), caller);
  });
}

void H2Session::start_shutdown(const H2StreamRef& stream, core::ShutdownHandler handler,
                               const net::any_io_executor& caller) {
  Pending<void(error_code)> op{std::move(handler), caller, next_seq_++};
  if (stream->released) return op.complete(error_code(net::error::operation_aborted));
  if (stream->closed || stream->eof_queued || ending_) return op.complete(h2_stream_closed());
  on_cancel(op, [weak = weak_from_this(), stream, seq = op.seq] {
    if (auto self = weak.lock()) self->on_strand([self, stream, seq] { self->cancel_shutdown(stream, seq); });
  });
  stream->eof_queued = true;
  stream->shutdown.emplace(std::move(op));
  nghttp2_session_resume_data(session_, stream->id);
  pump_write();
}

void H2Session::cancel_shutdown(const H2StreamRef& stream, uint64_t seq) {
  // An END_STREAM already framed is on its way; such a shutdown completes with it.
  if (!stream->shutdown || stream->shutdown->seq != seq || stream->end_in_batch) return;
  stream->shutdown->complete(error_code(net::error::operation_aborted));
  stream->shutdown.reset();
}

void H2Session::fail_tunnel(const H2StreamRef& stream, core::ShutdownHandler handler,
                            const net::any_io_executor& caller) {
  on_strand([self = shared_from_this(), stream, h = std::move(handler), caller]() mutable {
    self->start_fail_tunnel(stream, std::move(h), caller);
  });
}

// The stream counts as closed from here on, so that releasing it sends no second reset.
void H2Session::start_fail_tunnel(const H2StreamRef& stream, core::ShutdownHandler handler,
                                  const net::any_io_executor& caller) {
  Pending<void(error_code)> op{std::move(handler), caller, 0};
  if (stream->closed || stream->released || ending_) return op.complete(h2_stream_closed());
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CONNECT_ERROR);
  fail_stream(*stream, h2_stream_reset(NGHTTP2_CONNECT_ERROR));
  pump_write();
  op.complete(error_code{});
}

void H2Session::release(const H2StreamRef& stream, std::shared_ptr<void> keep) {
  on_strand([self = shared_from_this(), stream, keep = std::move(keep)]() mutable {
    self->drop_stream(stream, std::move(keep));
  });
}

std::size_t H2Session::untaken_bytes(const H2StreamState& stream) noexcept {
  return stream.untaken.load(std::memory_order_relaxed);
}

bool H2Session::peer_ended(const H2StreamState& stream) noexcept { return stream.rx_eof; }

// The library's own record: the stream is half closed on our side.
bool H2Session::our_end_sent(const H2StreamState& s) {
  nghttp2_stream* stream = nghttp2_session_find_stream(session_, s.id);
  return stream != nullptr && nghttp2_stream_get_state(stream) == NGHTTP2_STREAM_STATE_HALF_CLOSED_LOCAL;
}

// Closing the stream completes what waits on it, as closing a socket does. `keep` goes once
// nothing more is sent on the stream.
void H2Session::drop_stream(const H2StreamRef& stream, std::shared_ptr<void> keep) {
  if (stream->released) return;
  stream->released = true;
  const error_code aborted(net::error::operation_aborted);
  if (stream->read) {
    stream->read->op.complete(aborted, std::size_t{0});
    stream->read.reset();
  }
  if (stream->write && !stream->write->in_batch) stream->end_write(aborted, 0);
  if (stream->shutdown && !stream->end_in_batch) {
    stream->shutdown->complete(aborted);
    stream->shutdown.reset();
  }
  if (ending_) return;
  const bool ended_ours = !stream->closed && our_end_sent(*stream);
  const bool await_end = ended_ours && role_ == Role::Client;
  // Bytes the reader never took still hold the connection's window, and the stream's while the
  // far side's end is awaited.
  if (await_end) {
    consume(*stream, stream->unread());
  } else if (stream->unread() > 0) {
    nghttp2_session_consume_connection(session_, stream->unread());
  }
  stream->rx.clear();
  stream->rx_head = 0;
  if (await_end) {
    await_far_end(stream, std::move(keep));
  } else if (!stream->closed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, ended_ours ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
  }
  pump_write();
}

// The far side's END_STREAM or reset closes the stream, and the connection's end fails it: either
// ends the wait, as its bound does with a reset.
void H2Session::await_far_end(const H2StreamRef& stream, std::shared_ptr<void> keep) {
  stream->awaiting_far_end = true;
  clock_.wait_until(strand_, core::deadline_after(clock_, kH2EndWait),
                    net::bind_cancellation_slot(stream->far_end.slot(), [weak = weak_from_this(), stream,
                                                                          keep = std::move(keep)](error_code ec) {
                      auto self = weak.lock();
                      if (ec || !self || stream->closed || self->ending_) return;
                      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
                      self->pump_write();
                    }));
}

H2StreamRef H2Session::submit_request(const H2HeaderList& headers,
                                      const std::optional<core::SecretString>& proxy_authorization,
                                      error_code& error) {
  if (ending_) {
    error = end_error_;
    return nullptr;
  }
  // After the peer's GOAWAY (or with the stream ids used up) the library would queue the request
  // and never send it: refuse it now, so that the open goes to another connection.
  if (nghttp2_session_check_request_allowed(session_) == 0) {
    error = h2_library_error(NGHTTP2_ERR_START_STREAM_NOT_ALLOWED);
    return nullptr;
  }
  auto stream = std::make_shared<H2StreamState>();
  auto nva = name_values(headers, 1);
  if (proxy_authorization) {
    nva.push_back(name_value("proxy-authorization", proxy_authorization->expose(), NGHTTP2_NV_FLAG_NO_INDEX));
  }
  const nghttp2_data_provider provider = provider_for(stream.get());
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, stream.get());
  if (id < 0) {
    error = h2_library_error(id);
    return nullptr;
  }
  stream->id = id;
  streams_.emplace(id, stream);
  pump_write();
  return stream;
}

net::awaitable<H2ConnectResponse> H2Session::request(H2HeaderList headers,
                                                     std::optional<core::SecretString> proxy_authorization) {
  auto self = shared_from_this();
  return net::async_initiate<decltype(net::use_awaitable), void(H2ConnectResponse)>(
      [self, headers = std::move(headers), credential = std::move(proxy_authorization)](auto handler) mutable {
        const net::any_io_executor caller = net::get_associated_executor(handler);
        self->on_strand([self, caller, headers = std::move(headers), credential = std::move(credential),
                         h = std::move(handler)]() mutable {
          Pending<void(H2ConnectResponse)> op{std::move(h), caller, self->next_seq_++};
          error_code error;
          H2StreamRef stream = self->submit_request(headers, credential, error);
          if (!stream) return op.complete(H2ConnectResponse{H2ConnectResponse::Stage::NotSent, error, 0, nullptr});
          // Sending it ended the connection, which failed the stream before its wait was here.
          if (self->ending_) {
            return op.complete(H2ConnectResponse{H2ConnectResponse::Stage::Unanswered, self->end_error_, 0, nullptr});
          }
          on_cancel(op, [weak = self->weak_from_this(), stream, seq = op.seq] {
            auto s = weak.lock();
            if (!s) return;
            s->on_strand([s, stream, seq] {
              if (!stream->response || stream->response->seq != seq) return;
              stream->response->complete(H2ConnectResponse{H2ConnectResponse::Stage::Failed,
                                                           error_code(net::error::operation_aborted), 0, nullptr});
              stream->response.reset();
              s->drop_stream(stream);
            });
          });
          stream->response.emplace(std::move(op));
        });
      },
      net::use_awaitable);
}

// One waiter at a time in `slot`, completed by the event it waits for; a cancelled wait
// completes with operation_aborted and leaves the connection as it is. `known` gives the outcome
// when it is there already.
template <class Known>
net::awaitable<std::tuple<error_code>> H2Session::wait_for(WaitSlot slot, Known known) {
  auto self = shared_from_this();
  return net::async_initiate<decltype(kTuple), void(error_code)>(
      [self, slot, known](auto handler) {
        const net::any_io_executor caller = net::get_associated_executor(handler);
        self->on_strand([self, slot, known, caller, h = std::move(handler)]() mutable {
          Pending<void(error_code)> op{std::move(h), caller, self->next_seq_++};
          if (std::optional<error_code> outcome = known(*self)) return op.complete(*outcome);
          on_cancel(op, [weak = self->weak_from_this(), slot, seq = op.seq] {
            auto s = weak.lock();
            if (!s) return;
            s->on_strand([s, slot, seq] {
              auto& waiting = (*s).*slot;
              if (!waiting || waiting->seq != seq) return;
              waiting->complete(error_code(net::error::operation_aborted));
              waiting.reset();
            });
          });
          (*self).*slot = std::make_unique<Pending<void(error_code)>>(std::move(op));
        });
      },
      kTuple);
}

net::awaitable<std::tuple<error_code>> H2Session::handshake() {
  return wait_for(&H2Session::handshake_wait_, [](const H2Session& s) -> std::optional<error_code> {
    if (s.preface_seen_) return error_code{};
    if (s.ending_) return s.end_error_;
    return std::nullopt;
  });
}

net::awaitable<std::tuple<error_code>> H2Session::ping() {
  return wait_for(&H2Session::ping_wait_, [](H2Session& s) -> std::optional<error_code> {
    if (s.ending_) return s.end_error_;
    const int rv = nghttp2_submit_ping(s.session_, NGHTTP2_FLAG_NONE, nullptr);
    if (rv != 0) return h2_library_error(rv);
    s.pump_write();
    if (s.ending_) return s.end_error_;
    return std::nullopt;
  });
}

net::awaitable<std::tuple<error_code>> H2Session::wait_ended() {
  return wait_for(&H2Session::end_wait_, [](const H2Session& s) -> std::optional<error_code> {
    if (s.ending_) return error_code{};
    return std::nullopt;
  });
}

net::awaitable<std::optional<H2Request>> H2Session::next_request() {
  auto self = shared_from_this();
  return net::async_initiate<decltype(net::use_awaitable), void(std::optional<H2Request>)>(
      [self](auto handler) {
        const net::any_io_executor caller = net::get_associated_executor(handler);
        self->on_strand([self, caller, h = std::move(handler)]() mutable {
          Pending<void(std::optional<H2Request>)> op{std::move(h), caller, self->next_seq_++};
          if (!self->requests_.empty()) {
            op.complete(std::optional<H2Request>(std::move(self->requests_.front())));
            self->requests_.pop_front();
            return;
          }
          if (self->ending_) return op.complete(std::optional<H2Request>());
          // A cancelled wait ends the connection: nothing else would read its requests.
          on_cancel(op, [weak = self->weak_from_this(), seq = op.seq] {
            auto s = weak.lock();
            if (!s) return;
            s->on_strand([s, seq] {
              if (s->request_wait_ && s->request_wait_->seq == seq) s->end(h2_connection_closed());
            });
          });
          self->request_wait_ = std::make_unique<Pending<void(std::optional<H2Request>)>>(std::move(op));
        });
      },
      net::use_awaitable);
}

core::Result<H2StreamRef, error_code> H2Session::submit_response(
    int32_t id, int status, const H2HeaderList& headers, bool open) {
  if (ending_) return core::unexpected(end_error_);
  auto found = streams_.find(id);
  if (found == streams_.end()) return core::unexpected(h2_stream_closed());
  H2HeaderList all;
  all.reserve(headers.size() + 1);
  all.emplace_back(":status", std::to_string(status));
  all.insert(all.end(), headers.begin(), headers.end());
  const auto nva = name_values(all);
  const nghttp2_data_provider provider = provider_for(found->second.get());
  const int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), open ? &provider : nullptr);
  if (rv != 0) return core::unexpected(h2_library_error(rv));
  found->second->settled = !open;
  if (open) open_tunnel_window(id);
  H2StreamRef stream = found->second;
  pump_write();
  return stream;
}

net::awaitable<core::Result<H2StreamRef, error_code>> H2Session::respond(
    int32_t stream_id, int status, H2HeaderList headers, bool open) {
  using Outcome = core::Result<H2StreamRef, error_code>;
  auto self = shared_from_this();
  return net::async_initiate<decltype(net::use_awaitable), void(Outcome)>(
      [self, stream_id, status, headers = std::move(headers), open](auto handler) mutable {
        const net::any_io_executor caller = net::get_associated_executor(handler);
        self->on_strand([self, caller, stream_id, status, headers = std::move(headers), open,
                                      h = std::move(handler)]() mutable {
          Pending<void(Outcome)> op{std::move(h), caller, 0};
          op.complete(self->submit_response(stream_id, status, headers, open));
        });
      },
      net::use_awaitable);
}

void H2Session::reset(int32_t stream_id, uint32_t error_code) {
  on_strand([self = shared_from_this(), stream_id, error_code] {
    if (self->ending_) return;
    if (H2StreamState* stream = self->stream_of(stream_id)) stream->settled = true;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
    self->pump_write();
  });
}

// A stream counts until it is settled or its tunnel is let go: one whose head has not been read
// whole, one being answered, an open tunnel.
bool H2Session::start_go_away(bool even_if_busy) {
  if (ending_ || going_away_) return true;
  if (!even_if_busy) {
    for (const auto& [id, stream] : streams_) {
      if (!stream->settled && !stream->released) return false;
    }
  }
  going_away_ = true;
  // Ends the connection once the frame is written; streams the client opens meanwhile are not
  // processed, as the GOAWAY's last stream id tells it. A head cut short was not processed
  // either, though the library counts its stream.
  const int rv = even_if_busy ? nghttp2_session_terminate_session2(session_, last_head_, NGHTTP2_NO_ERROR)
                              : nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  if (rv != 0) {
    end(h2_library_error(rv));
    return true;
  }
  pump_write();
  return true;
}

template <class T, class Work>
net::awaitable<T> H2Session::ask_strand(Work work) {
  auto self = shared_from_this();
  return net::async_initiate<decltype(net::use_awaitable), void(T)>(
      [self, work = std::move(work)](auto handler) mutable {
        const net::any_io_executor caller = net::get_associated_executor(handler);
        self->on_strand([self, caller, work = std::move(work), h = std::move(handler)]() mutable {
          Pending<void(T)> op{std::move(h), caller, 0};
          op.complete(work(*self));
        });
      },
      net::use_awaitable);
}

net::awaitable<bool> H2Session::go_away_if_idle() {
  return ask_strand<bool>([](H2Session& s) { return s.start_go_away(false); });
}

net::awaitable<void> H2Session::go_away_now() {
  co_await ask_strand<bool>([](H2Session& s) { return s.start_go_away(true); });
}

net::awaitable<std::optional<core::Clock::time_point>> H2Session::head_began() {
  using Began = std::optional<core::Clock::time_point>;
  return ask_strand<Began>(
      [](H2Session& s) { return s.open_head_ != 0 && !s.ending_ ? Began(s.head_began_) : Began(); });
}

}  // namespace oxbrow::protocol::http
