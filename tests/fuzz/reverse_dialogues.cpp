// The reverse-tunnel credential line a server reads from each control connection, and the two
// dialogues a vexo backward client speaks to its jump proxies (HTTP CONNECT and SOCKS5), fed
// arbitrary peer bytes; a tunnel they hand on is read to its end.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/stream_input.hpp"
#include "protocol/reverse/compat_vexo/jump.hpp"
#include "protocol/reverse/control_auth.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace reverse = protocol::reverse;

net::awaitable<void> serve_control(core::BoxedStream stream) {
  (void)co_await reverse::verify_control_auth(stream, "alice", "s3cret");
}

net::awaitable<void> jump(core::BoxedStream stream, bool socks5, bool with_credentials) {
  const auto target = *core::TargetAddr::parse("example.com:443");
  auto credentials = fuzz::hop_credentials(with_credentials);
  co_await fuzz::drain_result(socks5 ? co_await reverse::socks5_jump(std::move(stream), std::move(credentials), target)
                                     : co_await reverse::http_connect_jump(std::move(stream), std::move(credentials),
                                                                           target, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  (void)reverse::split_auth_payload(fuzz::as_text(in.rest()));
  (void)reverse::redact_auth_payload(fuzz::as_text(in.rest()));
  fuzz::run_server(in.rest(), capacity, [&](core::BoxedStream s) {
    return mode % 3 == 0 ? serve_control(std::move(s)) : jump(std::move(s), mode % 3 == 2, (mode & 4) != 0);
  });
  return 0;
}
