// The WebSocket tunnel handshakes fed arbitrary peer bytes: the server side with and without
// Basic proxy credentials, then the tunnel's frames read to their end; and the client side of
// a ws hop reading the server's answer. The Basic header parser gets the raw text too.
#include <cstddef>
#include <cstdint>

#include "fuzz/stream_input.hpp"
#include "inbound/listener_auth.hpp"
#include "protocol/websocket/handshake.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace ws = protocol::websocket;

const inbound::ListenerAuth& listener_auth() {
  static const auto auth = inbound::ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"));
  return auth;
}

net::awaitable<void> serve(core::BoxedStream stream, bool with_credentials) {
  std::optional<ws::CredentialCheck> check;
  if (with_credentials) check = ws::CredentialCheck{&listener_auth()};
  auto accepted = co_await ws::websocket_server_handshake(std::move(stream), std::move(check));
  if (accepted) co_await fuzz::drain(accepted->stream);
}

net::awaitable<void> dial(core::BoxedStream stream) {
  co_await fuzz::drain_result(co_await ws::websocket_client_handshake(std::move(stream), "example.com", 80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  (void)ws::parse_basic_proxy_authorization(fuzz::as_text(in.rest()));
  fuzz::run_server(in.rest(), capacity, [&](core::BoxedStream s) {
    return (mode & 2) != 0 ? dial(std::move(s)) : serve(std::move(s), (mode & 1) != 0);
  });
  return 0;
}
