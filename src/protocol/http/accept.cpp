/*
 * Reads a client's first HTTP head and turns the connection into either a CONNECT tunnel or a
 * forward request. accept_http_request has read_accept_head collect the raw head, parses a decoded
 * copy of it, and branches on the method. Both branches call authenticate, which writes the 407
 * itself, and differ in which Proxy-Authorization header they pass to it. One BufferedReader holds
 * the stream meanwhile, so bytes read past the head go on with the tunnel or the forward session.
 */
#include "protocol/http/accept.hpp"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/stream_io.hpp"
#include "core/buffered_reader.hpp"
#include "protocol/http/forward_request.hpp"
#include "protocol/http/forward_session.hpp"
#include "protocol/http/reply.hpp"
#include "protocol/http/text.hpp"
#include "protocol/http/authority.hpp"
#include "protocol/http/proxy_credentials.hpp"
#include "core/prefixed_stream.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using inbound::ListenerAuth;
using core::BasicCredentials;

namespace {

AcceptFailure http_failure(const HttpError& e) { return AcceptFailure::wrap(e); }

// The result has at least one piece, even for an empty text, so front() on it is valid.
// "a\r\n\r\n" gives "a", "" and "". The pieces are views and need the text to stay alive.
std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find("\r\n", at);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end + 2;
  }
}

// The head, request line through the blank line, read line by line.
net::awaitable<core::Result<std::string, HttpError>> read_accept_head(core::BufferedReader& reader) {
  std::string head;
  std::string line;
  std::size_t lines = 0;
  for (;;) {
    if (head.size() >= kMaxHeadBytes) co_return core::unexpected(HttpError(HttpError::Kind::HeaderTooLarge));
    line.clear();
    // The limit is one byte more than the room left, which tells a line that just fits from one
    // too long: with 10 bytes left, 10 pass and an 11th makes the head too large.
    auto got = co_await reader.read_line(line, kMaxHeadBytes + 1 - head.size());
    if (!got) co_return core::unexpected(HttpError::io(std::move(got).error()));
    if (*got == 0) co_return core::unexpected(HttpError::malformed_request("unexpected EOF reading request"));
    if (head.size() + line.size() >= kMaxHeadBytes + 1) {
      co_return core::unexpected(HttpError(HttpError::Kind::HeaderTooLarge));
    }
    head += line;
    // Counted before the test for the end, so the blank line counts too: a request line, 126
    // fields and the blank line make 128 and pass, one more field fails.
    if (line.ends_with("\r\n") && ++lines > kMaxAcceptHeadLines) {
      co_return core::unexpected(HttpError(HttpError::Kind::TooManyHeaders));
    }
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
  }
}

using CredentialSource = std::function<std::optional<BasicCredentials>()>;

// Nothing when the client is let through (the identity is set); otherwise the failure, after
// the 407 reply was written.
net::awaitable<std::optional<AcceptFailure>> authenticate(core::BoxedStream& stream, const ListenerAuth& auth,
                                                          const std::optional<core::IpAddr>& peer,
                                                          const CredentialSource& presented, ClientIdentity& identity) {
  // A listener without credentials admits the client and leaves the identity as it was.
  if (!auth.listener_credentials()) co_return std::nullopt;
  // A remembered peer is let through before its headers are searched; presented is a function so
  // that the search runs only when it is needed.
  if (auto remembered = inbound::remembered_identity(auth, peer, inbound::OnReuse::Renew)) {
    identity = std::move(*remembered);
    co_return std::nullopt;
  }
  auto credentials = presented();
  std::optional<inbound::PresentedCredentials> offered;
  if (credentials) offered = inbound::PresentedCredentials{credentials->username, credentials->password.expose()};
  auto proven = inbound::authenticate(auth, peer, offered);
  if (!proven) {
    // The outcome of the write is dropped because the client is refused either way, and the caller
    // is to see the authentication failure rather than an I/O error.
    auto ignored = co_await write_proxy_auth_required(stream);
    (void)ignored;
    co_return AcceptFailure::authentication_failed();
  }
  identity = std::move(*proven);
  co_return std::nullopt;
}

bool is_proxy_authorization(std::string_view name) { return iequals(name, "proxy-authorization"); }

}  // namespace

net::awaitable<core::Result<void, core::IoError>> write_proxy_auth_required(core::BoxedStream& stream) {
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(PROXY_AUTH_REQUIRED_REPLY.data()),
                               PROXY_AUTH_REQUIRED_REPLY.size());
  co_return co_await core::write_all(stream, bytes);
}

net::awaitable<AcceptResult> accept_http_request(core::BoxedStream stream, const ListenerAuth& auth,
                                                 std::optional<core::IpAddr> peer) {
  core::BufferedReader reader(std::move(stream));
  auto head = co_await read_accept_head(reader);
  if (!head) co_return core::unexpected(http_failure(head.error()));
  // The lossy copy serves the parsing here only; the raw head is kept for the forward reader,
  // which would otherwise see replaced bytes.
  const std::string text = decode_utf8_lossy(*head);
  const auto pieces = split_crlf(text);
  const auto request_tokens = split_whitespace(pieces.front());
  // A head may open with a blank line, which leaves no token for front() to return.
  const bool is_connect = !request_tokens.empty() && iequals(request_tokens.front(), "connect");
  ClientIdentity identity;

  if (is_connect) {
    // The request line and target are checked before the credentials, so a malformed CONNECT fails
    // without a 407.
    if (request_tokens.size() != 3) {
      co_return core::unexpected(http_failure(HttpError::malformed_request(
          fmt::format("expected 3 parts in request line, got {}", request_tokens.size()))));
    }
    auto target = parse_connect_authority(request_tokens[1]);
    if (!target) co_return core::unexpected(http_failure(target.error()));
    // The last Proxy-Authorization header of the head decides.
    const CredentialSource last_header = [&]() {
      std::optional<BasicCredentials> found;
      // Starts after the request line and stops at the blank line; each match overwrites the one
      // before.
      for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) {
        auto field = split_header_field(pieces[i]);
        if (field && is_proxy_authorization(field->first)) found = parse_proxy_basic_credentials(field->second);
      }
      return found;
    };
    auto refused = co_await authenticate(reader.inner(), auth, peer, last_header, identity);
    if (refused) co_return core::unexpected(std::move(*refused));
    // Bytes the client sent after the head are the tunnel's first bytes.
    const auto ahead = reader.buffered();
    // Copied while the reader still holds them, since release() below gives up the reader.
    std::vector<uint8_t> leftover(ahead.begin(), ahead.end());
    auto tunnel = core::PrefixedStream::make(std::move(leftover), std::move(reader).release());
    co_return AcceptedRequest{AcceptedRequest::Connect{std::move(tunnel), std::move(*target), std::move(identity),
                                                       &connect_reply()}};
  }

  // The first Proxy-Authorization header decides, request line included in the walk.
  const CredentialSource first_header = [&]() -> std::optional<BasicCredentials> {
    // The first match returns at once, so later headers are not looked at.
    for (const auto piece : pieces) {
      auto field = split_header_field(piece);
      if (field && is_proxy_authorization(field->first)) return parse_proxy_basic_credentials(field->second);
    }
    return std::nullopt;
  };
  auto refused = co_await authenticate(reader.inner(), auth, peer, first_header, identity);
  if (refused) co_return core::unexpected(std::move(*refused));
  // The head is read again, now by the forward reader with its own limits.
  reader.unread(std::span(reinterpret_cast<const uint8_t*>(head->data()), head->size()));
  auto request = co_await read_forward_request(reader);
  if (!request) co_return core::unexpected(http_failure(request.error()));
  auto session = std::make_unique<HttpForwardSession>(std::move(*request), std::move(reader));
  co_return AcceptedRequest{AcceptedRequest::Forward{std::move(session), std::move(identity)}};
}

}  // namespace oxbrow::protocol::http
