#include "server/h2_listener.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nghttp2/nghttp2.h>

#include "core/async/cancellation_token.hpp"
#include "core/async/deadline.hpp"
#include "core/async/task_tracker.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "protocol/http/h2/session.hpp"
#include "protocol/http/h2/stream.hpp"
#include "server/accepted_request.hpp"
#include "server/advanced_listener.hpp"
#include "server/authority.hpp"
#include "server/credentials.hpp"
#include "server/execute/execute.hpp"
#include "server/listener_auth.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
namespace http = protocol::http;

namespace {

constexpr const char* kTarget = "oxbrow_server::advanced";

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<core::BasicCredentials> basic_credentials(const http::H2Request& request) {
  if (!request.proxy_authorization) return std::nullopt;
  const std::string_view value = request.proxy_authorization->expose();
  if (!visible_ascii(value)) return std::nullopt;
  return parse_proxy_basic_credentials(value);
}

// Both comparisons are made before either result is looked at.
bool credentials_match(const http::H2Request& request, const ListenerCredentials& expected) {
  const auto presented = basic_credentials(request);
  if (!presented) return false;
  const bool user_ok = core::constant_time_eq(presented->username, expected.username.expose());
  const bool password_ok = core::constant_time_eq(presented->password.expose(), expected.password.expose());
  return user_ok && password_ok;
}

// The identity a stream travels with, or a refusal (407). Only a checked name identifies a
// client: on a listener without authentication a presented name proves nothing.
std::optional<ClientIdentity> authenticate(const http::H2Request& request, const ListenerAuth& auth,
                                           const std::optional<core::IpAddr>& peer_ip) {
  if (auth.kind() == ListenerAuth::Kind::None) return ClientIdentity();
  if (auto remembered = lookup_for_listener(auth, peer_ip)) return remembered;
  if (!credentials_match(request, *auth.listener_credentials())) return std::nullopt;
  ClientIdentity identity = ClientIdentity::user(std::string(auth.listener_credentials()->username.expose()));
  remember_for_listener(auth, peer_ip, identity);
  return identity;
}

http::H2HeaderList proxy_challenge() {
  http::H2HeaderList headers;
  headers.emplace_back("proxy-authenticate", "Basic realm=\"oxbrow\"");
  return headers;
}

ExecutionReport cancelled_stream(std::string target) {
  ExecutionReport report;
  report.route = "h2-cancelled";
  report.protocol = core::InboundProtocol::H2;
  report.target = std::move(target);
  report.outcome = ConnectionOutcome::Cancelled;
  report.failure = FailureClass::Cancelled;
  return report;
}

// `cancel` also fires when the connection ends. A stop of the service makes the summary the
// cancelled one, whatever the execution made of being cut short.
net::awaitable<void> serve_h2_stream(AcceptedRequest::Connect request, ConnectionContext context,
                                     core::async::CancellationToken cancel) {
  metrics::MetricsSink* sink = context.metrics.get();
  if (sink) sink->connection_opened();
  std::string target = request.target.to_string();
  auto run = execute_request(AcceptedRequest{std::move(request)}, context);
  auto executed = co_await core::async::run_until_cancelled(std::move(cancel), std::move(run));
  const bool cancelled = !executed || context.cancel.is_cancelled();
  const ExecutionReport report = cancelled ? cancelled_stream(std::move(target)) : std::move(*executed);
  if (sink) sink->connection_closed(report.metrics_report());
}

net::awaitable<void> answer(http::H2Session& session, int32_t id, int status, http::H2HeaderList headers,
                            const char* failure) {
  auto sent = co_await session.respond(id, status, std::move(headers), false);
  if (!sent) OXBROW_WARN(kTarget, failure, {"error", sent.error().message()});
}

// Answers one request head; a tunnel's task joins `streams`.
net::awaitable<void> handle_request(const std::shared_ptr<http::H2Session>& session, http::H2Request request,
                                    const ConnectionContext& context, const std::optional<core::IpAddr>& peer_ip,
                                    const core::async::TaskTracker& streams, const core::async::CancellationToken& cancel) {
  if (request.method != "CONNECT") {
    session->reset(request.stream_id, NGHTTP2_PROTOCOL_ERROR);
    co_return;
  }
  const H2ConnectUri uri{request.authority ? std::optional<std::string_view>(*request.authority) : std::nullopt,
                         request.path ? std::string_view(*request.path) : std::string_view(), request.has_scheme};
  auto target = parse_http2_connect_authority(uri);
  if (!target) co_return co_await answer(*session, request.stream_id, 400, http::H2HeaderList(), "H2 send 400 response failed");

  static const ListenerAuth kNoAuth;
  const ListenerAuth& auth = context.accept ? context.accept->auth : kNoAuth;
  std::optional<ClientIdentity> identity = authenticate(request, auth, peer_ip);
  if (!identity) {
    co_return co_await answer(*session, request.stream_id, 407, proxy_challenge(), "H2 send 407 response failed");
  }
  auto opened = co_await session->respond(request.stream_id, 200, http::H2HeaderList(), true);
  if (!opened) {
    OXBROW_WARN(kTarget, "H2 send 200 response failed", {"error", opened.error().message()});
    co_return;
  }
  const net::any_io_executor executor = co_await net::this_coro::executor;
  core::BoxedStream tunnel = http::make_h2_tunnel_stream(session, std::move(*opened), executor);
  AcceptedRequest::Connect connect{std::move(tunnel), std::move(*target), std::move(*identity), ClientProtocol::H2,
                                   ReplyContext::H2};
  streams.spawn(executor, serve_h2_stream(std::move(connect), context, cancel.child_token()));
}

}  // namespace

net::awaitable<ExecutionReport> serve_h2_connection(core::BoxedStream client, ConnectionContext context) {
  auto started = http::H2Session::start(http::H2Session::Role::Server, std::move(client));
  if (!started) co_return advanced_listener_ended(context, "H2 handshake failed: " + started.error().message());
  const std::shared_ptr<http::H2Session> session = std::move(*started);

  const core::Clock& clock = *context.clock;
  auto handshake = co_await core::async::with_deadline(core::deadline_after(clock, context.handshake_timeout),
                                                       session->handshake(), clock);
  if (!handshake || std::get<0>(*handshake)) {
    session->close();
    const std::string why = handshake ? std::get<0>(*handshake).message() : std::string("handshake timed out");
    co_return advanced_listener_ended(context, "H2 handshake failed: " + why);
  }

  std::optional<core::IpAddr> peer_ip;
  if (context.peer_addr) peer_ip = context.peer_addr->address();
  const core::async::TaskTracker streams;
  // A stop reaches the tunnels through the service's token before their connection fails them.
  const core::async::CancellationToken cancel = context.cancel.child_token();
  try {
    while (auto request = co_await session->next_request()) {
      co_await handle_request(session, std::move(*request), context, peer_ip, streams, cancel);
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the connection ends with its tunnels, below.
  }
  session->close();
  cancel.cancel();
  co_await net::this_coro::reset_cancellation_state();
  streams.close();
  co_await streams.wait();

  ExecutionReport report;
  report.route = "h2";
  report.protocol = core::InboundProtocol::H2;
  co_return report;
}

}  // namespace oxbrow::server
