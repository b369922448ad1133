#include "admin/server.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "admin/routes.hpp"
#include "core/async/deadline.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/tcp_listener.hpp"
#include "core/log.hpp"
#include "core/socket_address.hpp"

namespace oxbrow::admin {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

constexpr const char* kTarget = "oxbrow_admin::server";
// What is read of a request body no endpoint looks at before the connection is closed instead.
constexpr std::size_t kLingerLimit = 1 << 20;
// The most one read of a request asks for.
constexpr std::size_t kReadSize = 64 * 1024;
// The most a head may hold. The parser keeps a chunk line and the trailers whole until they
// end, so the unparsed bytes a request may hold at once are bounded by it, and so are a body's
// chunk lines taken together.
constexpr std::size_t kHeadLimit = 8 * 1024;

// What the kernel holds of an answer that the client's window has not let out yet.
constexpr int kUnsentLimit = 64 * 1024;

using RequestParser = http::request_parser<http::string_body>;

bool is_loopback(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == net::ip::address_v6::loopback();
}

bool is_transient(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted;
}

std::string_view unparsed(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The HTTP/2 connection preface, which the HTTP/1 parser refuses as a bad version as soon as
// the version has arrived, before the end of its line.
bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  return unparsed(buffer).starts_with("PRI * HTTP/2.0");
}

// A byte no head may hold in the unparsed part of a head: a control byte other than tab, or a CR
// or LF outside a CR LF pair. The parser looks again at a head that came in pieces only once its
// end has arrived, which a head whose lines end in a bare LF never does; checked as its bytes
// arrive, such a head is refused as it is when it comes at once. `checked` is how much of
// `head` is known to be clean; it moves on over what is.
boost::system::error_code stray_control_byte(std::string_view head, std::size_t& checked) {
  for (; checked < head.size(); ++checked) {
    const auto c = static_cast<unsigned char>(head[checked]);
    if (c == '\r') {
      if (checked + 1 == head.size()) break;
      if (head[checked + 1] != '\n') return http::error::bad_line_ending;
      ++checked;
    } else if (c == '\n') {
      return http::error::bad_line_ending;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return http::error::bad_value;
    }
  }
  return {};
}

// Errors of the request's own bytes, which the server answers before it closes; the others
// (a reset, an early end) end the connection without an answer. A head over the limit whose
// request line never ended has a target that is too long.
std::optional<http::status> parse_error_status(const boost::system::error_code& ec, bool request_line_parsed) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::header_limit) {
    return request_line_parsed ? http::status::request_header_fields_too_large : http::status::uri_too_long;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

// How a head's transfer codings leave its framing: nothing when they frame it (none, or a single
// chunked and last, in HTTP/1.1 without a Content-Length), else the refusal. Any other list leaves
// the body's length in doubt, and a reader that framed it otherwise would read a second request
// where the server read a body, or the other way round: 400, and the connection closes. A chunked
// body behind a coding the server does not undo is framed but not understood: 501.
std::optional<http::status> transfer_coding_refusal(const Request& head) {
  const auto fields = head.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return std::nullopt;
  if (head.version() < 11 || head.count(http::field::content_length) > 0) return http::status::bad_request;
  const auto is_chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  std::string_view last;
  bool chunked_before = false;
  bool other_before = false;
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      const std::string_view element = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      const std::size_t start = element.find_first_not_of(" \t");
      if (start == std::string_view::npos) continue;
      if (!last.empty()) (is_chunked(last) ? chunked_before : other_before) = true;
      last = element.substr(start, element.find_last_not_of(" \t") + 1 - start);
    }
  }
  if (!is_chunked(last) || chunked_before) return http::status::bad_request;
  if (other_before) return http::status::not_implemented;
  return std::nullopt;
}

// The client ended its side: a message it began is cut short, else the stream has ended.
boost::system::error_code end_of_input(RequestParser& parser) {
  if (!parser.got_some()) return http::error::end_of_stream;
  boost::system::error_code ec;
  parser.put_eof(ec);
  return ec;
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// Cuts the stream unless the answer was sent whole, so that its client cannot take the part it
// got for a whole answer: the time limits, a failed write or the connection's end all leave by
// a reset.
class CutUnlessSent {
 public:
  explicit CutUnlessSent(core::BoxedStream& stream) : stream_(stream) {}
  ~CutUnlessSent() {
    if (!sent_) stream_.abort();
  }
  CutUnlessSent(const CutUnlessSent&) = delete;
  CutUnlessSent& operator=(const CutUnlessSent&) = delete;
  void sent() { sent_ = true; }

 private:
  core::BoxedStream& stream_;
  bool sent_ = false;
};

// Sends one answer, one awaited write at a time, as fast as the client takes it. Each write must
// hand over some of it within the handshake time, as each request must arrive within it: a client
// that stops taking its answers gives its slot back, one that goes on taking them gets them whole
// within the connection's lifetime.
net::awaitable<bool> send_answer(core::BoxedStream& stream, Response& response, unsigned version, bool head_only,
                                 bool keep_alive, const AdminState& state) {
  response.version(version);
  response.keep_alive(keep_alive);
  response.set(http::field::date, http_date());
  response.prepare_payload();
  http::response_serializer<Response::body_type> serializer(response);
  serializer.split(head_only);
  CutUnlessSent cut(stream);
  const core::Clock& clock = *state.clock;
  while (!(head_only ? serializer.is_header_done() : serializer.is_done())) {
    const auto deadline = core::deadline_after(clock, state.request_head_timeout);
    auto wrote = co_await core::async::with_deadline(
        deadline, http::async_write_some(stream, serializer, net::as_tuple(net::use_awaitable)), clock);
    // A write cut short by the deadline ends on its own aborted write; that is the time-out too.
    if (wrote && !std::get<0>(*wrote)) continue;
    if (clock.now() >= deadline) OXBROW_DEBUG(kTarget, "admin connection timed out");
    co_return false;
  }
  cut.sent();
  co_return true;
}

// Our side is done: the client's unread bytes are taken in (a bounded amount, for the time a
// request may take) so that closing does not reset the connection before the client has read the
// answer.
net::awaitable<void> close_gracefully(core::BoxedStream& stream, const AdminState& state) {
  const auto deadline = core::deadline_after(*state.clock, state.request_head_timeout);
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
  const auto drain = [&stream]() -> net::awaitable<void> {
    char sink[4096];
    std::size_t taken = 0;
    while (taken < kLingerLimit) {
      auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
      if (ec) break;
      taken += n;
    }
  };
  // Drained or out of time, the connection closes next.
  (void)co_await core::async::with_deadline(deadline, drain(), *state.clock);
}

net::awaitable<void> answer_parse_error(core::BoxedStream& stream, http::status status, const AdminState& state) {
  Response response(status, 11);
  if (co_await send_answer(stream, response, 11, false, false, state)) co_await close_gracefully(stream, state);
}

// How reading one request ended: an error that ends the connection (of the request's own
// bytes, answered, or of the stream), or the state of its body.
struct RequestRead {
  boost::system::error_code error;
  BodyRead body = BodyRead::Complete;
  // The answer to a head the parser took whose framing the server refuses.
  std::optional<http::status> refusal = std::nullopt;
};

// Reads and parses one request, one read of the stream at a time. Each read is awaited here
// rather than inside the library's composed read, which goes on reading when a cancellation
// reaches it between two of its reads; here the next read ends with it instead, so the request's
// deadline holds however the client's bytes arrive. The buffer holds no more than a head: what
// the parser leaves unparsed once it is full can never end in time.
net::awaitable<RequestRead> read_request(core::BoxedStream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
  std::size_t head_checked = 0;
  // The head's bytes the parser has taken, which leave the buffer field by field.
  std::size_t head_taken = 0;
  // The body's bytes that are not its data: chunk lines and trailers.
  std::size_t framing = 0;
  for (;;) {
    if (parser.is_done()) co_return RequestRead{};
    if (buffer.size() > 0) {
      const bool in_head = !parser.is_header_done();
      const std::size_t data_before = in_head ? 0 : parser.get().body().size();
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::body_limit) co_return RequestRead{{}, BodyRead::TooLarge};
      if (ec && ec != http::error::need_more) co_return RequestRead{ec};
      // The limit holds for the whole head, however much of it the parser took before.
      if (in_head) head_taken += used;
      if (in_head && parser.is_header_done()) {
        if (const auto refusal = transfer_coding_refusal(parser.get())) {
          co_return RequestRead{http::error::bad_transfer_encoding, BodyRead::Complete, refusal};
        }
      }
      if (head_taken > kHeadLimit) co_return RequestRead{http::error::header_limit};
      if (!parser.is_header_done()) {
        if (head_taken + buffer.size() >= kHeadLimit) co_return RequestRead{http::error::header_limit};
        head_checked = head_checked > used ? head_checked - used : 0;
        if (const auto stray = stray_control_byte(unparsed(buffer), head_checked)) co_return RequestRead{stray};
      } else if (!in_head) {
        framing += used - (parser.get().body().size() - data_before);
        if (framing > kHeadLimit) co_return RequestRead{http::error::buffer_overflow};
      }
      if (!ec && used > 0) continue;
      if (buffer.size() == buffer.max_size()) co_return RequestRead{http::error::buffer_overflow};
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)),
                                                   net::as_tuple(net::use_awaitable));
    buffer.commit(n);
    if (ec == net::error::eof) ec = end_of_input(parser);
    // The head is whole: an end or a failure of the stream is the body's.
    if (ec) co_return parser.is_header_done() ? RequestRead{{}, BodyRead::Failed} : RequestRead{ec};
  }
}

Response answer(const Request& request, BodyRead body, const tcp::endpoint& client, const AdminState& state,
                AuthFailureLimiter& limiter) {
  const auto auth = state.view->admin_auth();
  if (auto refused = admission_gate(request, auth.get(), client.address(), limiter)) return std::move(*refused);
  return admin_routes(state, request, body);
}

}  // namespace

net::awaitable<void> serve_admin_requests(core::BoxedStream& stream, const tcp::endpoint& client,
                                          const AdminState& state, AuthFailureLimiter& limiter) {
  beast::flat_buffer buffer(kHeadLimit);
  const core::Clock& clock = *state.clock;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(ROUTE_EXPLAIN_BODY_LIMIT);
    // The head's time bounds the whole request, body included.
    const auto deadline = core::deadline_after(clock, state.request_head_timeout);
    auto read = co_await core::async::with_deadline(deadline, read_request(stream, buffer, parser), clock);
    // A read cut short by the deadline ends on its own aborted read; that is the time-out too.
    if (!read || clock.now() >= deadline) {
      OXBROW_DEBUG(kTarget, "admin connection timed out");
      co_return;
    }
    const auto [ec, body, refusal] = *read;
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted) {
      co_return;
    } else if (ec == http::error::bad_version && starts_with_http2_preface(buffer)) {
      OXBROW_DEBUG(kTarget, "admin connection error: invalid HTTP version parsed (found HTTP2 preface)");
      co_return;
    } else if (ec) {
      OXBROW_DEBUG(kTarget, "admin connection error: " + ec.message());
      if (const auto status = refusal ? refusal : parse_error_status(ec, !parser.get().target().empty())) {
        co_await answer_parse_error(stream, *status, state);
      }
      co_return;
    }
    const Request& request = parser.get();
    Response response = answer(request, body, client, state, limiter);
    // A body left unread leaves the stream out of step: the connection ends after this answer.
    const bool keep_alive = request.keep_alive() && body == BodyRead::Complete;
    const bool head_only = request.method() == http::verb::head;
    if (!co_await send_answer(stream, response, request.version(), head_only, keep_alive, state)) co_return;
    if (!keep_alive) {
      co_await close_gracefully(stream, state);
      co_return;
    }
  }
}

std::string AdminError::to_string() const {
  switch (kind_) {
    case Kind::Bind: return "bind error: " + detail_;
    case Kind::Accept: return "accept error: " + detail_;
  }
  return detail_;
}

core::Result<tcp::acceptor, AdminError> AdminServer::bind(const net::any_io_executor& executor,
                                                          const tcp::endpoint& address) {
  auto listener = core::bind_tcp_listener(executor, address, false);
  if (!listener) return core::unexpected(AdminError::bind(listener.error()));
  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (!ec && !is_loopback(local.address())) {
    OXBROW_WARN(kTarget, "admin listener bound to non-loopback address " + core::format_socket_address(local) +
                             ": status, metrics, and topology are exposed to the network; prefer a loopback bind or "
                             "configure admin auth");
  }
  return std::move(*listener);
}

net::awaitable<core::Result<void, AdminError>> AdminServer::run(tcp::acceptor listener, AdminState state,
                                                                core::async::CancellationToken shutdown,
                                                                AdminConnections connections) {
  core::async::Semaphore slots(ADMIN_MAX_CONNECTIONS);
  auto limiter = std::make_shared<AuthFailureLimiter>(state.clock);
  const net::any_io_executor executor = listener.get_executor();
  while (!shutdown.is_cancelled()) {
    auto ready_or_stop = listener.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable)) ||
                         shutdown.wait_quietly();
    auto ready = co_await std::move(ready_or_stop);
    if (ready.index() == 1) break;
    if (const auto [wait_error] = std::get<0>(ready); wait_error) {
      co_return core::unexpected(AdminError::accept(core::IoError::from_error_code(wait_error).to_string()));
    }
    for (;;) {
      auto accepted = core::accept_ready(listener, executor);
      // A client that gave up while queued is its own loss, not the server's.
      if (!accepted && is_transient(accepted.error())) continue;
      if (!accepted) co_return core::unexpected(AdminError::accept(core::IoError::from_error_code(accepted.error()).to_string()));
      if (!*accepted) break;
      auto permit = slots.try_acquire();
      if (!permit) {
        OXBROW_WARN(kTarget, fmt::format("admin connection limit ({}) reached; rejecting connection", ADMIN_MAX_CONNECTIONS));
        continue;
      }
      auto& [socket, peer] = **accepted;
      auto connection = serve_admin_connection(std::move(socket), peer, std::move(*permit), state, limiter);
      connections.tracker.spawn(executor, core::async::run_until_cancelled(connections.stop, std::move(connection)));
    }
  }
  co_return core::Result<void, AdminError>();
}

net::awaitable<void> serve_admin_stream(core::BoxedStream& stream, const tcp::endpoint& client, const AdminState& state,
                                        AuthFailureLimiter& limiter) {
  const core::Clock& clock = *state.clock;
  const auto deadline = core::deadline_after(clock, ADMIN_CONNECTION_TIMEOUT);
  auto served = co_await core::async::with_deadline(deadline, serve_admin_requests(stream, client, state, limiter), clock);
  // Work cut short by the deadline may end on its own aborted read; that is the time-out too.
  if (!served || clock.now() >= deadline) OXBROW_DEBUG(kTarget, "admin connection timed out");
}

net::awaitable<void> serve_admin_connection(tcp::socket socket, tcp::endpoint client, core::async::Permit permit,
                                            AdminState state, std::shared_ptr<AuthFailureLimiter> limiter) {
  [[maybe_unused]] const core::async::Permit held = std::move(permit);
  // An answer's write is done, and its time starts again, as soon as the client has taken a
  // little of it: the kernel keeps only kUnsentLimit of it unsent (however large its buffer
  // grows) and hands the rest over as the client reads, rather than once a third of a buffer of
  // megabytes has gone. Without the option, writes only wait longer.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  core::BoxedStream stream = core::BoxedStream::box(std::move(socket));
  co_await serve_admin_stream(stream, client, state, *limiter);
}

}  // namespace oxbrow::admin
