/*
 * Tells a client, in the form its protocol expects, whether its connect succeeded or failed. Both
 * senders first ask answer_for how the protocol and reply context combine, then write an HTTP
 * reply, a SOCKS4 or SOCKS5 reply, or no reply bytes at all. Failures are translated on the way:
 * http_error_reply picks a fixed response and socks5_reply_code a reply code. Write errors of
 * either kind are converted to one result type, so callers handle a single error form.
 */
#include "server/execute/reply.hpp"

#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/stream_io.hpp"
#include "protocol/socks/reply.hpp"
#include "protocol/socks/wire.hpp"

namespace oxbrow::server {

namespace net = boost::asio;

namespace {

constexpr std::string_view kGatewayTimeout = "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
// Unlike the error replies, this one carries no Connection: close, since the same connection goes
// on as the tunnel right after the blank line.
constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kMismatch = "mismatched protocol and reply context";

using namespace protocol::socks::wire;

// How a (protocol, reply context) pair is answered.
enum class Answer : uint8_t { Http, Socks4, Socks5, Silent, Mismatch };

// Decides the form of the answer and rejects pairs that do not belong together. For example,
// Socks5 with a Socks5 context gives Socks5, while Socks5 with an Http context gives Mismatch, so
// a client is not sent bytes of another protocol. Ssr has no context of its own and shares the
// Shadowsocks one.
Answer answer_for(ClientProtocol protocol, ReplyContext reply) noexcept {
  using P = ClientProtocol;
  using R = ReplyContext;
  switch (protocol) {
    case P::Http: return reply == R::Http ? Answer::Http : Answer::Mismatch;
    case P::Socks4: return reply == R::Socks4 ? Answer::Socks4 : Answer::Mismatch;
    case P::Socks5: return reply == R::Socks5 ? Answer::Socks5 : Answer::Mismatch;
    case P::H2: return reply == R::H2 ? Answer::Silent : Answer::Mismatch;
    case P::H3: return reply == R::H3 ? Answer::Silent : Answer::Mismatch;
    case P::WebSocket: return reply == R::WebSocket ? Answer::Silent : Answer::Mismatch;
    case P::Shadowsocks:
    case P::Ssr: return reply == R::Shadowsocks ? Answer::Silent : Answer::Mismatch;
    case P::Trojan: return reply == R::Trojan ? Answer::Silent : Answer::Mismatch;
    case P::Raw: return reply == R::Raw ? Answer::Silent : Answer::Mismatch;
  }
  // Reached only by a protocol value outside the cases above, which then counts as a mismatch.
  return Answer::Mismatch;
}

ReplyResult mismatch() { return core::unexpected(core::AnyError(std::string(kMismatch))); }

const net::ip::tcp::endpoint& unspecified_v4() {
  static const net::ip::tcp::endpoint endpoint(net::ip::address_v4::any(), 0);
  return endpoint;
}

// Turns a protocol writer's error into AnyError. Where the writer's error stems from an I/O error,
// that is passed along too, so the cause is not reduced to text.
template <class E>
ReplyResult from_writer(const core::Result<void, E>& result) {
  if (result) return {};
  const E& e = result.error();
  return core::unexpected(
      core::AnyError::wrap(e, e.io_error() ? std::optional<core::IoError>(*e.io_error()) : std::nullopt));
}

ReplyResult from_io(const core::Result<void, core::IoError>& result) {
  if (result) return {};
  return core::unexpected(core::AnyError::from_io(result.error()));
}

// A view, not a copy: the text must outlive the write that uses it. The reply constants passed
// here have static storage, so they remain valid across suspension.
std::span<const uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

net::awaitable<ReplyResult> send_socks5(core::BoxedStream& client, uint8_t code) {
  const auto result = co_await protocol::socks::send_socks5_reply(client, code, protocol::socks::SocksAddr());
  co_return from_writer(result);
}

net::awaitable<ReplyResult> send_socks4(core::BoxedStream& client, uint8_t code) {
  const auto result = co_await protocol::socks::send_socks4_reply(client, unspecified_v4(), code);
  co_return from_writer(result);
}

}  // namespace

std::string_view http_error_reply(const ConnectFailure& failure) noexcept {
  switch (failure.kind()) {
    case ConnectFailure::Kind::Timeout: return kGatewayTimeout;
    case ConnectFailure::Kind::PolicyDenied: return kForbidden;
    default: return kBadGateway;
  }
}

// Maps a failure to the nearest REP code. SOCKS5 has no code for a timeout, so Timeout becomes TTL
// expired, and a Dns failure is told as host unreachable. Authentication, availability, hop and
// I/O failures share the general code, so the client cannot tell them apart.
uint8_t socks5_reply_code(const ConnectFailure& failure) noexcept {
  using K = ConnectFailure::Kind;
  switch (failure.kind()) {
    case K::Timeout: return kRepTtlExpired;
    case K::ConnectionRefused: return kRepConnectionRefused;
    case K::NetworkUnreachable: return kRepNetworkUnreachable;
    case K::HostUnreachable:
    case K::Dns: return kRepHostUnreachable;
    case K::PolicyDenied: return kRepNotAllowed;
    case K::AuthFailed:
    case K::UpstreamUnavailable:
    case K::Hop:
    case K::Io: return kRepGeneralFailure;
  }
  return kRepGeneralFailure;
}

net::awaitable<core::Result<void, core::IoError>> write_http_error_reply(core::BoxedStream& client,
                                                                         const ConnectFailure& failure) {
  co_return co_await core::write_all(client, bytes_of(http_error_reply(failure)));
}

net::awaitable<ReplyResult> send_success_reply(core::BoxedStream& client, ClientProtocol protocol,
                                               ReplyContext reply) {
  switch (answer_for(protocol, reply)) {
    case Answer::Http: {
      const auto written = co_await core::write_all(client, bytes_of(kConnectionEstablished));
      co_return from_io(written);
    }
    case Answer::Socks4: co_return co_await send_socks4(client, protocol::socks::kSocks4Granted);
    case Answer::Socks5: co_return co_await send_socks5(client, kRepSucceeded);
    // Success without touching the stream: for these protocols any byte written here would reach
    // the client as tunnel data or break its framing.
    case Answer::Silent: co_return ReplyResult{};
    case Answer::Mismatch: break;
  }
  co_return mismatch();
}

net::awaitable<ReplyResult> send_error_reply(core::BoxedStream& client, ClientProtocol protocol, ReplyContext reply,
                                             const ConnectFailure& failure) {
  switch (answer_for(protocol, reply)) {
    case Answer::Http: {
      const auto written = co_await write_http_error_reply(client, failure);
      co_return from_io(written);
    }
    // SOCKS4 gets the same rejection code whatever the failure was; the kind matters only for the
    // HTTP and SOCKS5 answers.
    case Answer::Socks4: co_return co_await send_socks4(client, protocol::socks::kSocks4Rejected);
    case Answer::Socks5: co_return co_await send_socks5(client, socks5_reply_code(failure));
    case Answer::Silent: {
      // The client learns of the failure from the end of the stream, which says so where its
      // protocol can (an HTTP/2 reset, a WebSocket Close status); an error means it has gone
      // already.
      co_await client.async_fail(net::as_tuple(net::use_awaitable));
      co_return ReplyResult{};
    }
    case Answer::Mismatch: break;
  }
  co_return mismatch();
}

}  // namespace oxbrow::server
