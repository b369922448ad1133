/*
 * Runs the opening exchange of a tunnel on either side and hands the connection on as a tunnel
 * stream. The server side reads the head itself, which lets it apply its own limit and check
 * credentials before the library accepts; the order is read, parse, check, accept. Bytes read past
 * the head go back in front of the stream before the library takes over. The client side composes
 * the authority and leaves the exchange to the library.
 */
#include "protocol/websocket/handshake.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "core/prefixed_stream.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/forward_request.hpp"
#include "protocol/websocket/tunnel_stream.hpp"

namespace oxbrow::protocol::websocket {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Awaited operations return their error code as a value with this, where plain use_awaitable would
// throw.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// An upgrade request may carry as large a head as any request the HTTP listeners take.
constexpr std::size_t kRequestHeadLimit = protocol::http::kMaxHeadBytes;
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

using UpgradeRequest = http::request<http::empty_body>;

// Tab and printable ASCII pass; other control characters and bytes from 0x80 up do not, whether
// char is signed or not.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The user name the request authenticates as, or none when it does not.
std::optional<std::string> authorized_user(const UpgradeRequest& request, const CredentialCheck& check) {
  const auto header = request.find(http::field::proxy_authorization);
  if (header == request.end()) return std::nullopt;
  const std::string_view value(header->value().data(), header->value().size());
  if (!is_header_text(value)) return std::nullopt;
  auto presented = parse_basic_proxy_authorization(value);
  if (!presented) return std::nullopt;
  // The setting is dereferenced here, so a check that is given must carry a non-null auth.
  auto identity = inbound::authenticate(*check.auth, std::nullopt,
                                        inbound::PresentedCredentials{presented->username, presented->password.expose()});
  // An identity without a text counts as refused too, since the caller needs a user name to go on.
  if (!identity || !identity->text()) return std::nullopt;
  return std::string(*identity->text());
}

// The upgrade request's head as the client sent it, with whatever followed it in the same reads.
// A head over the limit is answered 431 before the handshake fails.
net::awaitable<core::Result<std::pair<std::string, std::size_t>, WebSocketError>> read_request_head(
    core::BoxedStream& stream) {
  std::string raw;
  auto [ec, head] =
      co_await net::async_read_until(stream, net::dynamic_buffer(raw, kRequestHeadLimit), "\r\n\r\n", kTuple);
  // The buffer reached its limit with no blank line in it. The outcome of writing the answer is
  // dropped, because the handshake fails either way.
  if (ec == net::error::not_found) {
    auto answered = co_await core::write_all(stream, std::span(kHeadTooLarge.data(), kHeadTooLarge.size()));
    (void)answered;
    co_return core::unexpected(WebSocketError::handshake("request header fields too large"));
  }
  if (ec) co_return core::unexpected(WebSocketError::handshake(ec.message()));
  // The read may go past the blank line: raw can hold 300 bytes while head, which counts up to and
  // including the blank line, is 280.
  co_return std::pair{std::move(raw), head};
}

core::Result<UpgradeRequest, WebSocketError> parse_request_head(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  // The parser has a limit of its own; left at a lower value, it would refuse heads the read above
  // lets through.
  parser.header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
  boost::system::error_code ec;
  parser.put(net::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) {
    return core::unexpected(WebSocketError::handshake(ec ? ec.message() : "incomplete upgrade request"));
  }
  return parser.release();
}

}  // namespace

std::optional<core::BasicCredentials> parse_basic_proxy_authorization(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  // The scheme is matched with its case and its one space, so "basic " is refused.
  if (!value.starts_with(kScheme)) return std::nullopt;
  return core::decode_basic_credentials(value.substr(kScheme.size()));
}

net::awaitable<core::Result<AcceptedTunnel, WebSocketError>> websocket_server_handshake(
    core::BoxedStream stream, std::optional<CredentialCheck> check) {
  auto head = co_await read_request_head(stream);
  if (!head) co_return core::unexpected(head.error());
  auto& [raw, head_length] = *head;
  // The parser gets the head alone: with 280 of 300 bytes belonging to it, the other 20 are kept
  // for the tunnel.
  auto request = parse_request_head(std::string_view(raw).substr(0, head_length));
  if (!request) co_return core::unexpected(request.error());

  std::optional<std::string> user;
  if (check) {
    user = authorized_user(*request, *check);
    if (!user) co_return core::unexpected(WebSocketError::handshake("proxy authorization refused"));
  }

  // The library checks the parsed request and answers it; the bytes that followed the head are
  // handed back in front of the stream as the first frames.
  std::vector<uint8_t> ahead(raw.begin() + static_cast<std::ptrdiff_t>(head_length), raw.end());
  WsStream ws(core::PrefixedStream::make(std::move(ahead), std::move(stream)));
  // Set before the handshake, so the settings hold from the first frame on.
  configure_connection(ws);
  // Given a request already parsed, the library does not read one from the stream, which now
  // starts with the bytes after the head.
  auto [ec] = co_await ws.async_accept(*request, kTuple);
  if (ec) co_return core::unexpected(WebSocketError::handshake(ec.message()));
  co_return AcceptedTunnel{make_tunnel_stream(std::move(ws), boost::beast::role_type::server), std::move(user)};
}

net::awaitable<core::Result<core::BoxedStream, WebSocketError>> websocket_client_handshake(core::BoxedStream stream,
                                                                                           std::string host,
                                                                                           uint16_t port) {
  // A colon marks the host as IPv6, which needs brackets to keep its colons apart from the port's;
  // host proxy with port 443 gives proxy:443.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string authority = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  WsStream ws(std::move(stream));
  configure_connection(ws);
  auto [ec] = co_await ws.async_handshake(authority, "/", kTuple);
  if (ec) co_return core::unexpected(WebSocketError::connect(ec.message()));
  co_return make_tunnel_stream(std::move(ws), boost::beast::role_type::client);
}

}  // namespace oxbrow::protocol::websocket
