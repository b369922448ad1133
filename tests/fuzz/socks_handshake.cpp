// The SOCKS5 and SOCKS4/4a server handshakes fed arbitrary client bytes, with and without
// listener credentials; an accepted tunnel is read to its end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/accepted.hpp"
#include "inbound/auth_reuse_cache.hpp"
#include "protocol/socks/server.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;

// The choice is taken modulo 3, so any byte gives a valid listener: 0 has no credentials, 1 checks
// a pair, and 2 checks the same pair and also has a reuse cache.
inbound::ListenerAuth auth_for(uint8_t choice) {
  switch (choice % 3) {
    case 0: return {};
    case 1: return inbound::ListenerAuth::credentials(core::SecretString("alice"), core::SecretString("s3cret"));
    default:
      return inbound::ListenerAuth::credentials_with_reuse(
          core::SecretString("alice"), core::SecretString("s3cret"),
          std::make_shared<inbound::AuthReuseCache>(std::chrono::seconds(60)));
  }
}

// The coroutine holds auth by reference, so the caller must keep it alive until run_server
// returns.
net::awaitable<void> serve(core::BoxedStream stream, const inbound::ListenerAuth& auth, bool socks4) {
  const auto peer = core::parse_ip("127.0.0.1");
  co_await fuzz::drain_accepted(socks4 ? co_await protocol::socks::socks4_server_handshake(std::move(stream), auth, peer)
                                       : co_await protocol::socks::socks5_server_handshake(std::move(stream), auth, peer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  // Bit 0 picks the SOCKS version and the rest picks the listener: mode 5 gives choice 2, the
  // reuse listener, over SOCKS4.
  const auto auth = auth_for(mode >> 1);
  fuzz::run_server(in.rest(), capacity,
                   [&](core::BoxedStream s) { return serve(std::move(s), auth, (mode & 1) != 0); });
  return 0;
}
