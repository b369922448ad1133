/*
 * Carries one proxied request from the client to its origin and the response back, then closes the
 * client connection. serve hands the parsed request to serve_request, which connects, sends head
 * and body, relays the response and records how far it got in a ForwardSummary. The summary's
 * ending then decides how the client side closes: an abort after a broken response, otherwise a
 * shutdown followed by a bounded drain. The steps run strictly in sequence, so no response byte is
 * read before the request body is through.
 */
#include "protocol/http/forward_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/forward_relay.hpp"
#include "protocol/http/message.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;
using inbound::ConnectFailure;
using inbound::ForwardConnector;
using inbound::ForwardEnding;
using inbound::ForwardSummary;

namespace {

constexpr std::string_view kTarget = "oxbrow_server::execute";

// as_tuple turns a failed shutdown into a returned value, dropped here, so it does not throw out
// of the caller.
net::awaitable<void> shut_down(core::BoxedStream& stream) {
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> write_reply(core::BoxedStream& client, std::string_view reply) {
  auto ignored = co_await core::write_all(client, reply);
  (void)ignored;
}

// Reads and drops what the client sends until its stream ends or fails.
net::awaitable<void> discard_until_end(core::BufferedReader& client) {
  for (;;) {
    // Frees the buffer before each fill; the first pass also drops request bytes that were already
    // buffered.
    client.consume(client.buffered().size());
    auto got = co_await client.fill();
    if (!got || *got == 0) co_return;
  }
}

net::awaitable<void> end_connection(core::BufferedReader& client, const core::Clock& clock,
                                    core::Clock::duration idle_timeout) {
  // The shutdown goes first so the client can see the end and close in turn. Draining matters
  // because closing a TCP socket with unread input can send a reset that destroys the reply before
  // the client reads it.
  co_await shut_down(client.inner());
  // The deadline is computed once for the whole drain, so a client that keeps sending cannot
  // extend it.
  auto ended = co_await core::async::with_deadline(deadline_after(clock, idle_timeout), discard_until_end(client), clock);
  (void)ended;
}

// One request: connected, sent upstream with its body, answered with the relayed response. The
// upstream goes when this returns.
net::awaitable<ForwardSummary> serve_request(core::BufferedReader& client, const ForwardRequest& request,
                                             ForwardConnector& connector) {
  ForwardSummary summary;
  summary.target = request.target.to_string();
  // Refused before connecting, so no upstream connection is opened for such a request.
  if (has_expectation(request.headers)) {
    co_await write_reply(client.inner(), EXPECTATION_FAILED_REPLY);
    summary.ending = ForwardEnding::ExpectationRefused;
    co_return summary;
  }

  auto connected = co_await connector.connect(request.target);
  if (!connected) {
    co_await connector.write_error_reply(client.inner(), connected.error());
    summary.ending = ForwardEnding::ConnectFailed;
    summary.connect_failure = std::move(connected).error();
    co_return summary;
  }
  core::BoxedStream upstream = std::move(connected->stream);
  // Keeps what the connector tied to this connection alive until the coroutine returns.
  const std::shared_ptr<void> hold = std::move(connected->hold);

  const std::string head = encode_forward_request_head(request);
  auto sent = co_await core::write_all(upstream, head);
  // Nothing has been relayed to the client yet, so an error reply can still be sent.
  if (!sent) {
    const ConnectFailure failure = ConnectFailure::io(sent.error().to_string());
    co_await connector.write_error_reply(client.inner(), failure);
    summary.ending = ForwardEnding::HeadWriteFailed;
    co_return summary;
  }
  auto body = co_await relay_request_body(client, upstream, request);
  if (!body) {
    OXBROW_DEBUG(kTarget, "forward request body failed: " + body.error().to_string());
    // The origin must not take the part it got for the whole request.
    upstream.abort();
    summary.ending = ForwardEnding::RequestBodyFailed;
    co_return summary;
  }
  summary.bytes_upstream = head.size() + *body;

  // The reader takes over the upstream stream; from here on it is reached, and aborted, only
  // through response_reader.
  core::BufferedReader response_reader(std::move(upstream));
  auto relayed = co_await relay_response(response_reader, client.inner(), request.method);
  if (!relayed) {
    // The 501 reply relies on relay_response having written nothing to the client when it reports
    // this kind.
    const bool upgrade = relayed.error().kind() == HttpError::Kind::UpgradeUnsupported;
    OXBROW_DEBUG(kTarget, "forward response failed: " + relayed.error().to_string());
    if (upgrade) co_await write_reply(client.inner(), NOT_IMPLEMENTED_REPLY);
    else response_reader.abort();
    summary.ending = upgrade ? ForwardEnding::UpgradeRefused : ForwardEnding::ResponseFailed;
    co_return summary;
  }
  summary.bytes_downstream = relayed->written;
  co_return summary;
}

}  // namespace

net::awaitable<ForwardSummary> HttpForwardSession::serve(ForwardConnector& connector, const core::Clock& clock,
                                                         core::Clock::duration idle_timeout) {
  OXBROW_INFO(kTarget, "forward proxy to " + request.target.to_string());
  // serve_request works on references to this session's members, so the session must outlive the
  // operation.
  ForwardSummary summary = co_await serve_request(stream, request, connector);
  // A response that stopped part way is cut on the client's side too: a body that ends with the
  // connection would otherwise read as complete.
  if (summary.ending == ForwardEnding::ResponseFailed) stream.abort();
  else co_await end_connection(stream, clock, idle_timeout);
  co_return summary;
}

}  // namespace oxbrow::protocol::http
