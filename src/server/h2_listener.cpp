#include "server/h2_listener.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nghttp2/nghttp2.h>

#include "core/async/cancellation_token.hpp"
#include "core/async/deadline.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_tracker.hpp"
#include "core/async/until_cancelled.hpp"
#include "core/log.hpp"
#include "protocol/http/h2/session.hpp"
#include "protocol/http/h2/stream.hpp"
#include "inbound/accepted_request.hpp"
#include "server/connection_frame.hpp"
#include "protocol/http/authority.hpp"
#include "protocol/http/proxy_credentials.hpp"
#include "server/execute/execute.hpp"
#include "inbound/listener_auth.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;

namespace http = protocol::http;

namespace {

constinit const inbound::SilentReply kH2Reply(core::InboundProtocol::H2);

constexpr const char* kTarget = "oxbrow_server::advanced";
// After its GOAWAY a connection waits this long for the client to close, as a relay waits for
// the second direction: one that neither reads nor closes is then cut.
constexpr std::chrono::seconds kGoAwayDrain{1};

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
  return http::parse_proxy_basic_credentials(value);
}

// The identity a stream travels with, or a refusal (407). Only a checked name identifies a
// client: on a listener without authentication a presented name proves nothing.
std::optional<ClientIdentity> authenticate(const http::H2Request& request, const inbound::ListenerAuth& auth,
                                           const std::optional<core::IpAddr>& peer_ip) {
  if (auth.kind() == inbound::ListenerAuth::Kind::None) return ClientIdentity();
  if (auto remembered = inbound::remembered_identity(auth, peer_ip, inbound::OnReuse::Keep)) return remembered;
  const auto presented = basic_credentials(request);
  if (!presented) return std::nullopt;
  return inbound::authenticate(auth, peer_ip,
                               inbound::PresentedCredentials{presented->username, presented->password.expose()});
}

http::H2HeaderList proxy_challenge() {
  http::H2HeaderList headers;
  headers.emplace_back("proxy-authenticate", "Basic realm=\"oxbrow\"");
  return headers;
}

// One tunnel of a connection: its stream, and the token that cuts it short.
struct OpenTunnel {
  http::H2StreamRef stream;
  core::async::CancellationToken cancel;
};

// The tunnels a connection carries. Shared by the connection's task and its tunnels' tasks, all
// on the connection's worker.
struct Tunnels {
  std::list<OpenTunnel> open;
  // With none open, the connection ends here: a handshake timeout after its start, then after
  // the end of its last tunnel.
  core::Clock::time_point idle_deadline;
};

// A client that makes answers fail, by resetting its streams or leaving, makes every further one
// fail the same way: each message is logged once per connection.
class AnswerFailures {
 public:
  void report(const char* message, const boost::system::error_code& error) {
    if (std::find(logged_.begin(), logged_.end(), message) != logged_.end()) return;
    logged_.push_back(message);
    OXBROW_WARN(kTarget, message, {"error", error.message()});
  }

 private:
  std::vector<const char*> logged_;
};

ExecutionReport cancelled_stream(std::string target) {
  ExecutionReport report;
  report.route = "h2-cancelled";
  report.protocol = core::InboundProtocol::H2;
  report.target = std::move(target);
  report.outcome = ConnectionOutcome::Cancelled;
  report.failure = FailureClass::Cancelled;
  return report;
}

// The tunnel's token fires at a stop, and when the connection ends (see cut_tunnels). A stop of
// the service makes the summary the cancelled one, whatever the execution made of being cut
// short. The tunnel holds its slot of the listener's limit until it ends.
net::awaitable<void> serve_h2_stream(AcceptedRequest::Connect request, ConnectionContext context,
                                     std::shared_ptr<Tunnels> tunnels, std::list<OpenTunnel>::iterator tunnel,
                                     std::optional<core::async::Permit> slot) {
  const CountedConnection counted(context);
  std::string target = request.target.to_string();
  auto run = execute_request(AcceptedRequest{std::move(request)}, context);
  auto executed = co_await core::async::run_until_cancelled(tunnel->cancel, std::move(run));
  const bool cancelled = !executed || context.cancel.is_cancelled();
  const ExecutionReport report = cancelled ? cancelled_stream(std::move(target)) : std::move(*executed);
  slot.reset();
  tunnels->open.erase(tunnel);
  if (tunnels->open.empty()) tunnels->idle_deadline = HandshakeDeadline(context).at();
  counted.closed(report);
}

// The connection has ended. A tunnel whose client had ended its upload goes on: the upload reaches
// the origin whole, while what goes back to the client fails with the connection. The others are
// cut short, as every one is when `all`.
void cut_tunnels(Tunnels& tunnels, bool all) {
  for (OpenTunnel& tunnel : tunnels.open) {
    if (all || !http::H2Session::peer_ended(*tunnel.stream)) tunnel.cancel.cancel();
  }
}

// After our GOAWAY the end is the client's, up to a drain window.
net::awaitable<void> drain(http::H2Session& session, const core::Clock& clock) {
  auto drained = core::async::with_timeout(kGoAwayDrain, session.wait_ended(), clock);
  static_cast<void>(co_await std::move(drained));
  session.close();
}

// Says goodbye with GOAWAY and leaves the end to the client; false, with nothing sent, while a
// stream is in progress.
net::awaitable<bool> go_away(http::H2Session& session, const core::Clock& clock) {
  const bool idle = co_await session.go_away_if_idle();
  if (!idle) co_return false;
  co_await drain(session, clock);
  co_return true;
}

// Ends the connection once it has carried no tunnel up to its idle deadline. While tunnels are
// open it looks again a timeout later, which is no later than the deadline the last one to end
// sets. A request that came as the deadline passed is answered, and the idle time starts anew.
// A request head has a timeout from its first frame to its end; one that takes longer ends the
// connection, tunnels or not, since nothing else the client sends can be read before that end.
net::awaitable<void> close_when_idle(std::shared_ptr<http::H2Session> session, std::shared_ptr<Tunnels> tunnels,
                                     const core::Clock& clock, core::Clock::duration timeout) {
  const core::Clock::duration head_timeout = std::min<core::Clock::duration>(timeout, core::kUnboundedTimeout);
  for (;;) {
    if (tunnels->open.empty() && clock.now() >= tunnels->idle_deadline) {
      const bool gone = co_await go_away(*session, clock);
      if (gone) co_return;
      tunnels->idle_deadline = core::deadline_after(clock, timeout);
    }
    const std::optional<core::Clock::time_point> head = co_await session->head_began();
    if (head && clock.now() >= *head + head_timeout) {
      co_await session->go_away_now();
      co_return co_await drain(*session, clock);
    }
    core::Clock::time_point next = tunnels->open.empty() ? tunnels->idle_deadline : core::deadline_after(clock, timeout);
    if (head) next = std::min(next, *head + head_timeout);
    co_await clock.sleep_until(next);
  }
}

net::awaitable<void> answer(http::H2Session& session, int32_t id, int status, http::H2HeaderList headers,
                            const char* failure, AnswerFailures& failures) {
  auto sent = co_await session.respond(id, status, std::move(headers), false);
  if (!sent) failures.report(failure, sent.error());
}

struct SessionCloser {
  std::shared_ptr<http::H2Session> session;
  ~SessionCloser() { session->close(); }
};

// What one connection's requests are answered with and counted in.
struct ConnectionState {
  std::optional<core::IpAddr> peer_ip;
  core::async::TaskTracker streams;
  // Ends the connection's own tasks beside its tunnels.
  core::async::CancellationToken cancel;
  std::shared_ptr<Tunnels> tunnels;
  AnswerFailures failures;
};

// Answers one request head; a tunnel's task joins the connection's streams.
net::awaitable<void> handle_request(const std::shared_ptr<http::H2Session>& session, http::H2Request request,
                                    const ConnectionContext& context, ConnectionState& connection) {
  if (request.method != "CONNECT") {
    session->reset(request.stream_id, NGHTTP2_PROTOCOL_ERROR);
    co_return;
  }
  const http::H2ConnectUri uri{request.authority ? std::optional<std::string_view>(*request.authority) : std::nullopt,
                         request.path ? std::string_view(*request.path) : std::string_view(), request.has_scheme};
  auto target = http::parse_http2_connect_authority(uri);
  if (!target) {
    co_return co_await answer(*session, request.stream_id, 400, http::H2HeaderList(), "H2 send 400 response failed",
                              connection.failures);
  }

  static const inbound::ListenerAuth kNoAuth;
  const inbound::ListenerAuth& auth = context.accept ? context.accept->auth : kNoAuth;
  std::optional<ClientIdentity> identity = authenticate(request, auth, connection.peer_ip);
  if (!identity) {
    co_return co_await answer(*session, request.stream_id, 407, proxy_challenge(), "H2 send 407 response failed",
                              connection.failures);
  }
  // A tunnel is a connection of the listener's as much as a socket is: at the limit, the client
  // may try the stream again later.
  std::optional<core::async::Permit> slot;
  if (context.connection_slots) {
    slot = context.connection_slots->try_acquire();
    if (!slot) {
      session->reset(request.stream_id, NGHTTP2_REFUSED_STREAM);
      co_return;
    }
  }
  auto opened = co_await session->respond(request.stream_id, 200, http::H2HeaderList(), true);
  if (!opened) {
    connection.failures.report("H2 send 200 response failed", opened.error());
    co_return;
  }
  const net::any_io_executor executor = co_await net::this_coro::executor;
  // A stop reaches the tunnel through the service's token before its connection fails it.
  auto& tunnels = connection.tunnels->open;
  const auto open = tunnels.insert(tunnels.end(), OpenTunnel{*opened, context.cancel.child_token()});
  core::BoxedStream tunnel = http::make_h2_tunnel_stream(session, std::move(*opened), executor);
  AcceptedRequest::Connect connect{std::move(tunnel), std::move(*target), std::move(*identity), &kH2Reply};
  connection.streams.spawn(executor,
                           serve_h2_stream(std::move(connect), context, connection.tunnels, open, std::move(slot)));
}

}  // namespace

net::awaitable<ExecutionReport> serve_h2_connection(core::BoxedStream client, ConnectionContext context) {
  auto started = http::H2Session::start(http::H2Session::Role::Server, std::move(client), *context.clock);
  if (!started) co_return advanced_listener_ended(context, "H2 handshake failed: " + started.error().message());
  const std::shared_ptr<http::H2Session> session = std::move(*started);
  // However the call ends, a stop's cancellation included, the connection ends with it.
  const SessionCloser closer{session};

  const core::Clock& clock = *context.clock;
  const HandshakeDeadline handshake_deadline(context);
  auto handshake = co_await handshake_deadline.bound(session->handshake());
  // Cut short by the deadline, the connection says goodbye; one the client ended or broke has
  // nothing more to hear. A preface that came with a request as the deadline passed leaves a
  // stream in progress: that connection is served as any other.
  if ((!handshake || std::get<0>(*handshake)) && co_await go_away(*session, clock)) {
    // The deadline cancels the wait, which then ends with the cancellation as its outcome.
    const bool timed_out = !handshake || handshake_deadline.passed();
    const std::string why = timed_out ? std::string("handshake timed out") : std::get<0>(*handshake).message();
    co_return advanced_listener_ended(context, "H2 handshake failed: " + why);
  }

  ConnectionState connection;
  if (context.peer_addr) connection.peer_ip = context.peer_addr->address();
  connection.cancel = context.cancel.child_token();
  // The handshake's deadline goes on to the first tunnel.
  connection.tunnels = std::make_shared<Tunnels>(Tunnels{{}, handshake_deadline.at()});
  const net::any_io_executor executor = co_await net::this_coro::executor;
  connection.streams.spawn(executor, core::async::run_until_cancelled(
                                         connection.cancel, close_when_idle(session, connection.tunnels, clock,
                                                                            context.handshake_timeout)));
  bool cancelled = false;
  try {
    while (auto request = co_await session->next_request()) {
      co_await handle_request(session, std::move(*request), context, connection);
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the connection ends with its tunnels, below.
    cancelled = true;
  }
  session->close();
  connection.cancel.cancel();
  co_await net::this_coro::reset_cancellation_state();
  // Ended, the connection no longer changes what its streams received.
  co_await session->wait_ended();
  cut_tunnels(*connection.tunnels, cancelled);
  connection.streams.close();
  co_await connection.streams.wait();

  ExecutionReport report;
  report.route = "h2";
  report.protocol = core::InboundProtocol::H2;
  co_return report;
}

}  // namespace oxbrow::server
