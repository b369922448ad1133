/*
 * Serves successive forward-proxy requests from one client connection, connecting an upstream anew
 * for each. A turn refuses expectations, connects, sends the head and body, relays the response
 * and then reads the next head if the connection may persist. One summary spans all turns: its
 * target is that of the latest request and its byte counts add up. Failures end the loop with an
 * ending that names the stage reached.
 */
#include "server/forward/forward_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/forward_relay.hpp"
#include "protocol/http/message.hpp"
#include "protocol/http/text.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
namespace http = protocol::http;

namespace {

constexpr std::string_view kTarget = "oxbrow_server::execute";

net::awaitable<void> shut_down(core::BoxedStream& stream) {
  // as_tuple returns the error as a value rather than throwing it, and it is discarded here, so a
  // peer that has already gone does not disturb the caller's own ending.
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> reply_and_shut_down(core::BoxedStream& client, std::string_view reply) {
  auto ignored = co_await core::write_all(client, reply);
  (void)ignored;
  co_await shut_down(client);
}

// Decides whether another request may follow. A close from either side or an incomplete response
// rules it out, since the next response could not be told apart from the current one. Otherwise a
// version containing "1.1" suffices, while "HTTP/1.0" needs a non-empty Keep-Alive header in the
// response.
bool keeps_alive(const http::ForwardRequest& request, const http::RelayedResponse& relayed) {
  const auto& response = relayed.response;
  if (request.connection_close || response.connection_close || !relayed.complete) return false;
  if (response.version.find("1.1") != std::string::npos) return true;
  for (const auto& [name, value] : response.headers) {
    if (http::iequals(name, "keep-alive") && !value.empty()) return true;
  }
  return false;
}

}  // namespace

net::awaitable<ForwardSummary> run_forward_loop(AcceptedRequest::HttpForward accepted, ForwardConnector& connector) {
  // Reads go through this reader for the whole connection, as it may already hold bytes past the
  // current head; replies are written to its inner stream.
  http::BufferedReader client = std::move(accepted.stream);
  http::ForwardRequest request = std::move(accepted.request);
  ForwardSummary summary;
  OXBROW_INFO(kTarget, "forward proxy to " + request.target.to_string());

  // The previous request's upstream, released once the next head has been read.
  std::optional<http::BufferedReader> previous;
  std::shared_ptr<void> previous_hold;
  for (;;) {
    summary.target = request.target.to_string();
    // Checked before connecting, so a refused expectation costs no upstream connection.
    if (http::has_expectation(request.headers)) {
      co_await reply_and_shut_down(client.inner(), EXPECTATION_FAILED_REPLY);
      summary.ending = ForwardEnding::ExpectationRefused;
      co_return summary;
    }

    auto connected = co_await connector.connect(request);
    if (!connected) {
      co_await connector.write_error_reply(client.inner(), connected.error());
      summary.ending = ForwardEnding::ConnectFailed;
      summary.connect_failure = std::move(connected).error();
      // Clears the totals of earlier turns as well, so a connection that ends on a failed connect
      // reports no bytes.
      summary.bytes_upstream = 0;
      summary.bytes_downstream = 0;
      co_return summary;
    }
    core::BoxedStream upstream = std::move(connected->stream);
    std::shared_ptr<void> hold = std::move(connected->hold);

    const std::string head = http::encode_forward_request_head(request);
    auto sent = co_await core::write_all(upstream, head);
    if (!sent) {
      // Nothing of this request's response has reached the client yet, so a full error reply can
      // still be sent. The write error is dressed as a connect failure only for that reply; the
      // ending stays HeadWriteFailed.
      const ConnectFailure failure = ConnectFailure::io(sent.error().to_string());
      co_await connector.write_error_reply(client.inner(), failure);
      summary.ending = ForwardEnding::HeadWriteFailed;
      co_return summary;
    }
    auto body = co_await http::relay_request_body(client, upstream, request);
    if (!body) {
      OXBROW_DEBUG(kTarget, "forward request body failed: " + body.error().to_string());
      co_await shut_down(upstream);
      co_await shut_down(client.inner());
      summary.ending = ForwardEnding::RequestBodyFailed;
      co_return summary;
    }
    // Counted once head and body are both through: a 200-byte head with a body count of 50 adds
    // 250. A body that fails midway adds nothing.
    summary.bytes_upstream += head.size() + *body;

    http::BufferedReader response_reader(std::move(upstream));
    auto relayed = co_await http::relay_response(response_reader, client.inner(), request.method);
    if (!relayed) {
      // A refused upgrade is answered with a reply of its own, while other response failures only
      // shut the client down, as part of a response may already have been written.
      const bool upgrade = relayed.error().kind() == http::HttpError::Kind::UpgradeUnsupported;
      OXBROW_DEBUG(kTarget, "forward response failed: " + relayed.error().to_string());
      if (upgrade) {
        co_await reply_and_shut_down(client.inner(), NOT_IMPLEMENTED_REPLY);
      } else {
        co_await shut_down(client.inner());
      }
      summary.ending = upgrade ? ForwardEnding::UpgradeRefused : ForwardEnding::ResponseFailed;
      co_return summary;
    }
    summary.bytes_downstream += relayed->written;
    if (!keeps_alive(request, *relayed)) co_return summary;

    previous.emplace(std::move(response_reader));
    previous_hold = std::move(hold);
    auto next = co_await http::read_forward_request(client);
    // The stream goes before its hold, so the upstream still counts as in use until its connection
    // has been dropped. This also happens when reading the next head failed.
    previous.reset();
    previous_hold.reset();
    if (!next) co_return summary;
    request = std::move(*next);
  }
}

}  // namespace oxbrow::server
