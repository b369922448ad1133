#pragma once
// One HTTP/2 connection over a byte stream, client or server side, driven by nghttp2. The
// session lives on a strand of its transport's executor (the worker that opened or accepted the
// transport): every touch of nghttp2 and of the streams' state happens there. Streams used from
// other threads reach it by dispatching onto that strand, and their completions go back to
// their callers' executors; no lock is taken on the way.
//
// Flow control is manual: a stream's receive window reopens only for bytes handed to its
// reader; several DATA frames of one input batch fill one waiting read. DATA payloads are
// written straight from the writer's buffer when a plain socket lies beneath the transport or
// the transport takes vectored writes, so a byte is copied only by the kernel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "core/stream.hpp"

struct nghttp2_session;

namespace oxbrow::protocol::http {

namespace net = boost::asio;
using boost::system::error_code;

struct H2StreamState;
template <class Signature>
struct Pending;
using H2StreamRef = std::shared_ptr<H2StreamState>;

// A request head as the server side received it.
struct H2Request {
  int32_t stream_id = 0;
  std::string method;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  bool has_scheme = false;
  // The first proxy-authorization field, kept as a secret.
  std::optional<core::SecretString> proxy_authorization;
};

// The receive window of an established tunnel (a CONNECT answered 200, on either side), opened
// by a WINDOW_UPDATE; the SETTINGS leave the initial window the library's.
inline constexpr int32_t kH2TunnelWindow = 1024 * 1024;

// How long a header block of the peer may take from its first frame to its end. A block holds
// every other frame of the connection behind it and cannot be dropped alone (its header table
// state, its CONTINUATION frames that must follow without a break): a client whose server takes
// longer ends the connection, as the listener does with its clients' heads. The handshake time
// that a service gives by default; a connection is the pool's, shared by services.
inline constexpr std::chrono::seconds kH2HeaderBlockTimeout{10};

// How long a client that let go of a tunnel after its END_STREAM waits for the far side's end
// before it resets the stream: a reset at once could make the far proxy cut what it still has to
// deliver of the upload.
inline constexpr std::chrono::seconds kH2EndWait{30};

// The streams one connection carries at once: what the server side advertises in its SETTINGS,
// and where the client side's pool stops. The library refuses a stream beyond it with
// REFUSED_STREAM, or ends the connection when the client had acknowledged the limit.
inline constexpr uint32_t kH2MaxConcurrentStreams = 100;

// Header fields in order, names in lower case.
using H2HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a CONNECT request ended on the client side.
struct H2ConnectResponse {
  // Unanswered: sent, and nothing came back on its stream before the peer refused it
  // (REFUSED_STREAM, or a GOAWAY below its id) or the connection ended; the peer did nothing with
  // it that a tunnel could show, so it may go once more on another connection.
  enum class Stage { NotSent, Unanswered, Failed, Answered };
  Stage stage = Stage::NotSent;
  // Why it was not sent or failed.
  error_code error;
  int status = 0;
  // Answered: the stream, open for the tunnel when the status is 200.
  H2StreamRef stream;
};

// Test hook: what stands in for the library's nghttp2_session_send, which fails only when it
// runs out of memory; null restores it.
using H2SendFrames = int (*)(nghttp2_session*);
void set_h2_send_frames_for_tests(H2SendFrames send) noexcept;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  enum class Role { Client, Server };
  using Strand = net::strand<net::any_io_executor>;

  // Starts the connection: the client sends its preface and SETTINGS at once; both sides read
  // and write until the connection ends. Fails with the library's error. `clock` times the
  // peer's header blocks.
  static core::Result<std::shared_ptr<H2Session>, error_code> start(
      Role role, core::BoxedStream transport, const core::Clock& clock = core::steady_clock());
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  const Strand& strand() const noexcept { return strand_; }
  // True once the connection has ended (read from any thread).
  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  // Client: false once the connection has ended or the peer said GOAWAY (read from any thread).
  bool takes_streams() const noexcept { return !ended() && !goaway_.load(std::memory_order_acquire); }
  // Ends the connection now: the transport is closed and every stream fails. Any thread.
  void close();
  // Client: sends a PING; completes once the peer acknowledged it, or with the error that ended
  // the connection first. Abandoning the wait leaves the connection as it is.
  net::awaitable<std::tuple<error_code>> ping();
  // Client: gives up on a peer that stopped answering: GOAWAY, then the end of the connection,
  // its streams failing with `why`. Any thread.
  void give_up(error_code why);

  // Client: sends a request without END_STREAM and waits for its final response head.
  // Abandoning the wait resets the stream.
  // A proxy credential goes after the fields, never indexed, so that it stays out of both sides'
  // header tables (RFC 7541 section 7.1.3); as a secret, every copy of it is wiped.
  net::awaitable<H2ConnectResponse> request(H2HeaderList headers,
                                            std::optional<core::SecretString> proxy_authorization = std::nullopt);

  // Server: completes once the client's preface and first SETTINGS have arrived, or with the
  // error that ended the connection first. Abandoning the wait leaves the connection as it is.
  net::awaitable<std::tuple<error_code>> handshake();
  // Server: the next request head; none once the connection has no more streams.
  net::awaitable<std::optional<H2Request>> next_request();
  // Server: answers a request with a head. `open`: the stream stays open for a tunnel and is
  // returned; otherwise the head ends the stream.
  net::awaitable<core::Result<H2StreamRef, error_code>> respond(int32_t stream_id, int status,
                                                               H2HeaderList headers,
                                                               bool open);
  // Server: resets a stream with an HTTP/2 error code.
  void reset(int32_t stream_id, uint32_t error_code);
  // Server: when no stream is in progress (a request not yet answered, an open tunnel), says
  // goodbye with GOAWAY (NO_ERROR, the last stream processed) and true; streams the client opens
  // after it are not processed. Once the frame is written the write direction ends, and the
  // connection ends with the client's. False, with nothing sent, while a stream is in progress.
  net::awaitable<bool> go_away_if_idle();
  // Server: says goodbye as above whatever is in progress; a request whose head has not ended is
  // left unprocessed. The streams still open end with the connection.
  net::awaitable<void> go_away_now();
  // Server: when the header block being received (a request head, or trailers on a stream)
  // began, while one is: it has not ended yet, and no other frame can come before it does.
  net::awaitable<std::optional<core::Clock::time_point>> head_began();
  // Completes once the connection has ended.
  net::awaitable<std::tuple<error_code>> wait_ended();
  // Resets an open tunnel with CONNECT_ERROR: the far side it stood for could not be reached
  // (RFC 7540 section 8.3). Its pending reads and writes end; `handler` completes once the
  // reset is queued, with an error when the stream had already ended.
  void fail_tunnel(const H2StreamRef& stream, core::ShutdownHandler handler, const net::any_io_executor& caller);

  // The stream operations of the adapters; any thread. `caller` is the executor completions go
  // to when the handler has none of its own.
  void read(const H2StreamRef& stream, const core::MutableBufferList& buffers, core::IoHandler handler,
            const net::any_io_executor& caller);
  void write(const H2StreamRef& stream, const core::ConstBufferList& buffers, core::IoHandler handler,
             const net::any_io_executor& caller);
  void shutdown(const H2StreamRef& stream, core::ShutdownHandler handler, const net::any_io_executor& caller);
  // The adapter is gone: its pending operations end and its unread bytes are given back. A
  // stream still open is reset with CANCEL, except once our END_STREAM is out and the peer's
  // has not come: the server then resets it with NO_ERROR (it needs no more of the request,
  // RFC 9113 section 8.1); the client keeps it, taking what still comes, until the far side
  // ends or resets it or kH2EndWait passes (then CANCEL), and holds `keep` until then.
  void release(const H2StreamRef& stream, std::shared_ptr<void> keep = nullptr);
  // Bytes written to the stream that it still holds: those of a write not yet on the transport.
  // Any thread.
  static std::size_t untaken_bytes(const H2StreamState& stream) noexcept;
  // Whether the peer ended its direction of the stream. Once the connection has ended, or on
  // the strand.
  static bool peer_ended(const H2StreamState& stream) noexcept;

  // Called by nghttp2; public only for its C callbacks.
  struct Callbacks;

 private:
  H2Session(Role role, core::BoxedStream transport, const core::Clock& clock);

  template <class Work>
  void on_strand(Work work);
  // Runs `work` on the strand and completes on the caller's executor with what it returns.
  template <class T, class Work>
  net::awaitable<T> ask_strand(Work work);
  // Everything below runs on the strand.
  void pump_read();
  void on_read(error_code ec, std::size_t n);
  void pump_write();
  void on_written(error_code ec);
  void end(error_code ec);
  void give_up_now(error_code why);
  void begin_header_block(int32_t id);
  void end_header_block(int32_t id);
  void reset_stream(H2StreamState& s, uint32_t error_code);
  void settle_batch(error_code ec);
  void note_goaway(uint32_t error_code, bool received);
  void finish_if_done();
  void linger();
  using WaitSlot = std::unique_ptr<Pending<void(error_code)>> H2Session::*;
  template <class Known>
  net::awaitable<std::tuple<error_code>> wait_for(WaitSlot slot, Known known);
  bool start_go_away(bool even_if_busy);
  void fail_stream(H2StreamState& s, error_code ec);
  void serve_read(H2StreamState& s);
  void complete_filled_reads();
  void open_tunnel_window(int32_t id);
  void consume(H2StreamState& s, std::size_t n);
  void start_read(const H2StreamRef& stream, const core::MutableBufferList& buffers, core::IoHandler handler,
                  const net::any_io_executor& caller);
  void start_write(const H2StreamRef& stream, const core::ConstBufferList& buffers, core::IoHandler handler,
                   const net::any_io_executor& caller);
  void start_shutdown(const H2StreamRef& stream, core::ShutdownHandler handler, const net::any_io_executor& caller);
  void start_fail_tunnel(const H2StreamRef& stream, core::ShutdownHandler handler, const net::any_io_executor& caller);
  bool backlogged() const;
  void cancel_read(const H2StreamRef& stream, uint64_t seq);
  void cancel_write(const H2StreamRef& stream, uint64_t seq);
  void cancel_shutdown(const H2StreamRef& stream, uint64_t seq);
  void drop_stream(const H2StreamRef& stream, std::shared_ptr<void> keep = nullptr);
  bool our_end_sent(const H2StreamState& s);
  void await_far_end(const H2StreamRef& stream, std::shared_ptr<void> keep);
  H2StreamRef submit_request(const H2HeaderList& headers, const std::optional<core::SecretString>& proxy_authorization,
                             error_code& error);
  core::Result<H2StreamRef, error_code> submit_response(int32_t id, int status,
                                                       const H2HeaderList& headers,
                                                       bool open);
  H2StreamState* stream_of(int32_t id);

  // The output of one nghttp2_session_send: frame bytes of ours and writers' payloads in order.
  struct Segment {
    const uint8_t* data;  // null: `offset` into out_
    std::size_t offset;
    std::size_t size;
  };
  std::size_t batch_size() const noexcept { return batch_bytes_; }
  void append_frame_bytes(const uint8_t* data, std::size_t size);

  Role role_;
  const core::Clock& clock_;
  Strand strand_;
  // False once the strand's execution context is shutting down: work can no longer go there.
  std::shared_ptr<const std::atomic<bool>> context_alive_;
  // The io_context beneath the strand, when it is one: once stopped it runs nothing more.
  net::io_context* io_;
  core::BoxedStream transport_;
  // The socket beneath when no layer changes the bytes: a batch goes to it in one gathered
  // write even through decorators that write one slice at a time.
  net::ip::tcp::socket* socket_;
  bool vectored_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, H2StreamRef> streams_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  std::vector<Segment> segments_;
  std::vector<net::const_buffer> gather_;
  std::vector<H2StreamRef> batch_writers_;
  // Streams whose pending shutdown's END_STREAM is in the batch being written.
  std::vector<H2StreamRef> batch_enders_;
  // Streams whose pending read took bytes from the input being parsed.
  std::vector<H2StreamRef> filling_;
  std::size_t batch_bytes_ = 0;
  bool writing_ = false;
  // Reading waits for the peer to take the frames queued for it.
  bool read_paused_ = false;
  // Set as the connection starts to end, on the strand; `ended_` once it has settled every stream.
  bool ending_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> goaway_{false};
  // Client: the error a GOAWAY carried, the peer's or ours; the connection ends with it.
  error_code goaway_error_;
  error_code end_error_;

  // The stream whose header block is being received (0: none) and when it began.
  int32_t open_head_ = 0;
  core::Clock::time_point head_began_;
  // Client: ends the wait for the deadline of the block being received.
  std::shared_ptr<net::cancellation_signal> head_timer_;
  std::unique_ptr<Pending<void(error_code)>> ping_wait_;

  // Server side.
  bool preface_seen_ = false;
  // The last stream whose request head was received whole.
  int32_t last_head_ = 0;
  std::deque<H2Request> requests_;
  std::unique_ptr<Pending<void(error_code)>> handshake_wait_;
  std::unique_ptr<Pending<void(std::optional<H2Request>)>> request_wait_;
  std::unique_ptr<Pending<void(error_code)>> end_wait_;
  // A GOAWAY of ours is queued; once written the connection only waits for the client's end.
  bool going_away_ = false;
  bool lingering_ = false;
  uint64_t next_seq_ = 1;
};

}  // namespace oxbrow::protocol::http
