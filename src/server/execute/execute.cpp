/*
 * Carries one accepted request to its end and turns every ending into an ExecutionReport.
 * execute_request picks the handler by the request's kind and moves the request into it. A connect
 * is routed and dialed first, then answered, then relayed, so the client hears of success only
 * once the upstream stream exists. A UDP ASSOCIATE opens its association before replying and then
 * holds the control connection, with the association's cancel token linking the two lifetimes. The
 * context is borrowed throughout and must outlive the returned awaitable.
 */
#include "server/execute/execute.hpp"

#include <array>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/deadline.hpp"
#include "core/log.hpp"
#include "core/relay.hpp"
#include "core/stream_io.hpp"
#include "protocol/socks/reply.hpp"
#include "protocol/socks/wire.hpp"
#include "server/execute/connect.hpp"
#include "server/execute/forward.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using inbound::ConnectFailure;
using protocol::socks::SocksAddr;

namespace {

using namespace protocol::socks::wire;

// Upper bound of one echo read; a longer message is echoed in several pieces.
constexpr std::size_t kEchoBuffer = 16384;

// Base of every connect report. Rule, upstream and byte counts keep their defaults until the
// caller fills them in, which suits connects that never got a stream.
ExecutionReport connect_report(std::string route, core::InboundProtocol protocol, const std::string& target,
                               ConnectionOutcome outcome, std::optional<FailureClass> failure) {
  ExecutionReport report;
  report.route = std::move(route);
  report.protocol = protocol;
  report.target = target;
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

// Reads only the connection's texts and selection mode, never its stream, so it may be called
// after the stream has been closed or moved into the relay.
ExecutionReport connected_report(const UpstreamConnection& connection, core::InboundProtocol protocol,
                                 const std::string& target, ConnectionOutcome outcome,
                                 std::optional<FailureClass> failure) {
  ExecutionReport report = connect_report(connection.route, protocol, target, outcome, failure);
  report.rule = connection.rule;
  report.upstream_group = connection.upstream_group;
  report.upstream = connection.upstream;
  report.selection_reason = connection.selection;
  return report;
}

// Names no target, even when the client sent one. The protocol is fixed because UDP ASSOCIATE
// exists only in SOCKS5.
ExecutionReport udp_report(std::string route, ConnectionOutcome outcome, std::optional<FailureClass> failure) {
  ExecutionReport report;
  report.route = std::move(route);
  report.protocol = core::InboundProtocol::Socks5;
  report.outcome = outcome;
  report.failure = failure;
  return report;
}

// Keeps the address family as it is: an IPv4-mapped IPv6 address is not v4 here and goes out in
// the 16-byte form.
SocksAddr socks_addr_of(const net::ip::udp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  if (ip.is_v4()) return SocksAddr::Ipv4{ip.to_v4().to_bytes(), endpoint.port()};
  return SocksAddr::Ipv6{ip.to_v6().to_bytes(), endpoint.port()};
}

// The client's own DST.ADDR and DST.PORT, or 0.0.0.0 port 0 when it named none.
SocksAddr requested_addr(const std::optional<core::TargetAddr>& target) {
  return target ? SocksAddr::from_target(*target) : SocksAddr();
}

net::awaitable<core::Result<void, protocol::socks::Socks5Error>> send_udp_reply(core::BoxedStream& client,
                                                                                 uint8_t code,
                                                                                 const SocksAddr& bound) {
  co_return co_await protocol::socks::send_socks5_reply(client, code, bound);
}

// Makes an owned copy for the runtime; an identity without text stays absent rather than becoming
// an empty string.
std::optional<std::string> identity_text(const ClientIdentity& identity) {
  auto text = identity.text();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Tells the two endings of the control connection apart for the log only; the report is the same
// for both.
enum class ControlEnd : uint8_t { ClosedByClient, ReadFailed };

// The control connection carries no data: its end, or any byte, ends the association.
net::awaitable<ControlEnd> watch_control(core::BoxedStream& client) {
  // The value read is dropped: a successful read counts as ClosedByClient even if the client sent
  // a stray byte.
  auto byte = co_await core::read_byte(client);
  co_return byte ? ControlEnd::ClosedByClient : ControlEnd::ReadFailed;
}

}  // namespace

// Looks at the outer kind only, so a refusal inside a chain hop is RouteHop, not
// ConnectionRefused. The switch has no default, which lets compilers warn when a new kind lacks a
// case; the return after it serves values outside the enumeration.
FailureClass failure_class(const ConnectFailure& failure) noexcept {
  using K = ConnectFailure::Kind;
  switch (failure.kind()) {
    case K::Timeout: return FailureClass::RouteTimeout;
    case K::ConnectionRefused: return FailureClass::ConnectionRefused;
    case K::NetworkUnreachable: return FailureClass::NetworkUnreachable;
    case K::HostUnreachable: return FailureClass::HostUnreachable;
    case K::Dns: return FailureClass::Dns;
    case K::AuthFailed: return FailureClass::UpstreamAuthentication;
    case K::PolicyDenied: return FailureClass::PolicyDenied;
    case K::UpstreamUnavailable: return FailureClass::UpstreamUnavailable;
    case K::Hop: return FailureClass::RouteHop;
    case K::Io: return FailureClass::Relay;
  }
  return FailureClass::Internal;
}

// Takes the request and the target text by value so that both live in the coroutine frame across
// every suspension, including the whole relay.
net::awaitable<ExecutionReport> connect_and_relay(AcceptedRequest::Connect request,
                                                  std::string target_text, const ConnectionContext& context) {
  OXBROW_INFO("oxbrow_server::execute", fmt::format("connecting to {}", target_text));
  routing::RouteRequest route_request;
  // The routing request must stay valid until connect_upstream finishes. What it takes from the
  // context and from the request lives at least that long, as the request sits in this frame.
  route_request.source = context.peer_addr;
  route_request.target = request.target;
  route_request.listener = context.listener_name;
  route_request.identity = request.identity.text();
  route_request.transport = routing::RouteTransport::Tcp;
  const core::InboundProtocol protocol = request.reply->protocol();
  route_request.protocol = protocol;

  auto connected = co_await connect_upstream(route_request, context);
  if (!connected) {
    const ConnectFailure& failure = connected.error();
    // The reply object words the failure in the client's own protocol. Whether it arrives changes
    // nothing: the connect failure already decides the report, so the send result is discarded.
    const auto replied = co_await request.reply->failure(request.stream, failure);
    static_cast<void>(replied);
    // A failed connect brings back no route or rule, so a denial gets the fixed text "reject" for
    // both, which keeps it distinct from the "error" route of other failures.
    if (failure.kind() == ConnectFailure::Kind::PolicyDenied) {
      ExecutionReport report = connect_report("reject", protocol, target_text, ConnectionOutcome::RouteFailed,
                                              FailureClass::PolicyDenied);
      report.rule = "reject";
      co_return report;
    }
    co_return connect_report("error", protocol, target_text, ConnectionOutcome::RouteFailed,
                             failure_class(failure));
  }

  UpstreamConnection connection = std::move(*connected);
  // Success is announced before any relayed byte, since the client may take whatever comes first
  // on the stream as the reply.
  const auto replied = co_await request.reply->success(request.stream);
  if (!replied) {
    OXBROW_DEBUG("oxbrow_server::execute", fmt::format("failed to send success reply: {}", replied.error().to_string()));
    // The upstream counts as active since connect_upstream marked it, so this early exit must give
    // the count back just as the normal end does.
    connection.upstream_ref.release();
    connection.stream.close();
    co_return connected_report(connection, protocol, target_text, ConnectionOutcome::ClientProtocolError,
                               FailureClass::Protocol);
  }

  // Both streams move into the relay, leaving request.stream and connection.stream unusable; the
  // other fields of connection are still needed for the report.
  const core::RelayResult relayed =
      co_await core::relay_streams(std::move(request.stream), std::move(connection.stream), *context.clock);
  OXBROW_DEBUG("oxbrow_server::execute",
               fmt::format("relay complete: upstream={}B downstream={}B reason={}", relayed.upstream_bytes,
                           relayed.downstream_bytes, core::debug_name(relayed.outcome)));
  // Released only after the relay has ended, so the upstream counts as active for the whole life
  // of the tunnel.
  connection.upstream_ref.release();
  // Only Error makes the report a failure; any other relay outcome is a completed connection. The
  // byte counts below are filled in either way.
  const bool failed = relayed.outcome == core::RelayOutcome::Error;
  ExecutionReport report =
      connected_report(connection, protocol, target_text,
                       failed ? ConnectionOutcome::RelayFailed : ConnectionOutcome::Completed,
                       failed ? std::optional<FailureClass>(FailureClass::Relay) : std::nullopt);
  report.bytes_upstream = relayed.upstream_bytes;
  report.bytes_downstream = relayed.downstream_bytes;
  co_return report;
}

net::awaitable<ExecutionReport> run_echo(core::BoxedStream client) {
  std::vector<uint8_t> buffer(kEchoBuffer);
  uint64_t total = 0;
  for (;;) {
    // as_tuple returns the error beside the byte count instead of throwing. Bytes that arrive
    // together with an error are still echoed: with n = 100 and ec set, the 100 bytes are written
    // and then the loop ends. With n = 0 there is nothing to echo and it ends at once.
    auto [ec, n] = co_await client.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
    if (n == 0) break;
    total += n;
    auto written = co_await core::write_all(client, std::span<const uint8_t>(buffer.data(), n));
    if (!written || ec) break;
  }
  // Gives up the client stream before the report is built, rather than when the frame is
  // destroyed.
  client = core::BoxedStream();
  ExecutionReport report;
  report.route = "echo";
  report.protocol = core::InboundProtocol::Echo;
  report.bytes_upstream = total;
  report.bytes_downstream = total;
  co_return report;
}

// Each ending before the association is established sends a SOCKS5 failure reply and returns its
// own route text, so reports can tell disabled, timed out and failed apart.
net::awaitable<ExecutionReport> handle_udp_associate(AcceptedRequest::UdpAssociate request,
                                                     const ConnectionContext& context) {
  const SocksAddr requested = requested_addr(request.target);
  UdpRuntime* runtime = context.udp_runtime.get();
  // A missing runtime and a disabled one are treated alike, and the client gets "not allowed"
  // instead of a general failure.
  if (!runtime || !runtime->udp_enabled()) {
    OXBROW_DEBUG("oxbrow_server::execute", "UDP ASSOCIATE rejected: UDP service not available");
    const auto replied = co_await send_udp_reply(request.stream, kRepNotAllowed, requested);
    static_cast<void>(replied);
    co_return udp_report("udp_associate_disabled", ConnectionOutcome::RouteFailed, FailureClass::Protocol);
  }

  const core::Clock& clock = *context.clock;
  // Two layers come back: the outer one is empty when the deadline passed, the inner one holds the
  // association or the runtime's error. The outer must be tested first, and the association is
  // reached by dereferencing twice.
  auto opened = co_await core::async::with_deadline(
      core::deadline_after(clock, context.connect_timeout),
      runtime->associate(context.listener_name, context.peer_addr, request.target, identity_text(request.identity),
                         context.generation),
      clock);
  if (!opened) {
    OXBROW_DEBUG("oxbrow_server::execute", "UDP ASSOCIATE failed: timeout");
    const auto replied = co_await send_udp_reply(request.stream, kRepGeneralFailure, requested);
    static_cast<void>(replied);
    co_return udp_report("udp_associate_timeout", ConnectionOutcome::HandshakeTimedOut, FailureClass::RouteTimeout);
  }
  if (!*opened) {
    OXBROW_DEBUG("oxbrow_server::execute", fmt::format("UDP ASSOCIATE failed: {}", opened->error().to_string()));
    const auto replied = co_await send_udp_reply(request.stream, kRepGeneralFailure, requested);
    static_cast<void>(replied);
    co_return udp_report("udp_associate_failed", ConnectionOutcome::RouteFailed, FailureClass::Protocol);
  }

  UdpAssociation association = std::move(**opened);
  // The bound address in this reply is where the client must send its datagrams, so the relay
  // address has to be known before answering.
  const auto replied = co_await send_udp_reply(request.stream, kRepSucceeded, socks_addr_of(association.relay_addr));
  if (!replied) {
    OXBROW_DEBUG("oxbrow_server::execute",
                 fmt::format("failed to send UDP ASSOCIATE reply: {}", replied.error().to_string()));
    // The association is already open but the client never learned of it, so it is cancelled here
    // instead of being left running.
    association.cancel.cancel();
    co_return udp_report("udp_associate_reply_failed", ConnectionOutcome::ClientProtocolError, FailureClass::Protocol);
  }
  const std::string relay_addr =
      core::TargetAddr{core::TargetHost(association.relay_addr.address()), association.relay_addr.port()}.to_string();
  OXBROW_INFO("oxbrow_server::execute", "UDP ASSOCIATE established, keeping TCP control connection alive",
              {"association_id", udp::to_string(association.id)}, {"relay_addr", relay_addr});

  using namespace net::experimental::awaitable_operators;
  // Whichever wait finishes first cancels the other. The result's index follows the operand order:
  // 0 is the control connection, holding a ControlEnd, and 1 is the association's token, which
  // means the relay side ended it.
  auto ended = co_await (watch_control(request.stream) || association.cancel.wait());
  if (ended.index() == 1) {
    OXBROW_DEBUG("oxbrow_server::execute", "UDP association cancelled", {"association_id", udp::to_string(association.id)});
  } else if (std::get<0>(ended) == ControlEnd::ClosedByClient) {
    OXBROW_DEBUG("oxbrow_server::execute", "TCP control connection closed by client", {"association_id", udp::to_string(association.id)});
  } else {
    OXBROW_DEBUG("oxbrow_server::execute", "TCP control connection read failed", {"association_id", udp::to_string(association.id)});
  }
  // The client's departure does not touch the token by itself, so this cancel carries it to the
  // association. All three endings above pass through here and report Completed, even a failed
  // control read.
  association.cancel.cancel();
  co_return udp_report("udp_associate", ConnectionOutcome::Completed, std::nullopt);
}

// Not a coroutine: the request moves straight into the frame of the coroutine that serves it,
// so a tunnel keeps no frame of this dispatch, with a copy of the request, for its whole life.
net::awaitable<ExecutionReport> execute_request(AcceptedRequest request, const ConnectionContext& context) {
  if (auto* connect = std::get_if<AcceptedRequest::Connect>(&request.value)) {
    // Built in a statement of its own because the next one moves the request away, and the order
    // in which call arguments are evaluated is not fixed.
    std::string target_text = connect->target.to_string();
    return connect_and_relay(std::move(*connect), std::move(target_text), context);
  }
  if (auto* udp = std::get_if<AcceptedRequest::UdpAssociate>(&request.value)) {
    return handle_udp_associate(std::move(*udp), context);
  }
  if (auto* echo = std::get_if<AcceptedRequest::Echo>(&request.value)) {
    return run_echo(std::move(echo->stream));
  }
  // Forward is taken as the remaining kind. std::get throws for anything else, so a new request
  // kind needs its own branch above.
  return serve_forward_requests(std::move(std::get<AcceptedRequest::Forward>(request.value)), context);
}

}  // namespace oxbrow::server
