// The HTTP proxy side of accept fed arbitrary client bytes: the first head with its proxy
// credentials, then, for a forward request, its body and the heads that follow on the same
// connection, as the forward loop reads them. The pure head and URI parsers get the raw text too.
#include <cstddef>
#include <cstdint>

#include "fuzz/accepted.hpp"
#include "protocol/http/forward_relay.hpp"
#include "protocol/http/forward_request.hpp"
#include "protocol/http/forward_session.hpp"
#include "protocol/http/message.hpp"
#include "protocol/http/accept.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace http = protocol::http;

// Requests read after the first before the connection is given up.
constexpr int kMaxFollowingRequests = 4;

net::awaitable<void> forward_bodies(core::BufferedReader& client, http::ForwardRequest request) {
  for (int i = 0; i <= kMaxFollowingRequests; ++i) {
    auto upstream = fuzz::sink(client.get_executor());
    if (!co_await http::relay_request_body(client, upstream, request)) co_return;
    auto next = co_await http::read_forward_request(client);
    if (!next) co_return;
    request = std::move(*next);
  }
}

net::awaitable<void> serve(core::BoxedStream stream, const inbound::ListenerAuth& auth) {
  auto accepted = co_await protocol::http::accept_http_request(std::move(stream), auth, core::parse_ip("127.0.0.1"));
  if (accepted) {
    auto* forward = std::get_if<inbound::AcceptedRequest::Forward>(&accepted->value);
    if (auto* session = forward ? dynamic_cast<http::HttpForwardSession*>(forward->session.get()) : nullptr) {
      (void)http::encode_forward_request_head(session->request);
      co_await forward_bodies(session->stream, std::move(session->request));
      co_return;
    }
  }
  co_await fuzz::drain_accepted(std::move(accepted));
}

void parse_text(std::string_view text) {
  (void)http::parse_forward_head(text);
  (void)http::parse_absolute_uri(text);
  (void)http::split_header_line(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  parse_text(fuzz::as_text(in.rest()));
  const auto auth = (mode & 1) != 0
                        ? inbound::ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"))
                        : inbound::ListenerAuth();
  fuzz::run_server(in.rest(), capacity, [&](core::BoxedStream s) { return serve(std::move(s), auth); });
  return 0;
}
