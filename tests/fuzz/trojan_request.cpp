// The Trojan listener's acceptance fed arbitrary client bytes: the password hash (the right one
// put in front on request, since the fuzzer cannot find a SHA-224), the CONNECT request and its
// address, and, for a wrong hash with a fallback, the stream handed back with what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/accepted.hpp"
#include "protocol/trojan/hash.hpp"
#include "protocol/trojan/accept.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;

constexpr std::string_view kPassword = "fuzz-password";

net::awaitable<void> serve(core::BoxedStream stream, const protocol::trojan::TrojanAcceptor& acceptor) {
  // The dispatcher has read the first byte to choose the acceptor.
  std::optional<uint8_t> first;
  uint8_t byte = 0;
  auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
  if (!ec && n == 1) first = byte;
  co_await fuzz::drain_accepted(co_await acceptor.accept(std::move(stream), first, core::parse_ip("127.0.0.1")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  protocol::trojan::TrojanListenerSettings settings{core::SecretString(kPassword), std::nullopt};
  if ((mode & 1) != 0) settings.fallback = "127.0.0.1:80";
  const protocol::trojan::TrojanAcceptor acceptor(std::move(settings));
  std::vector<uint8_t> wire;
  if ((mode & 2) != 0) {
    const std::string hash = protocol::trojan::trojan_password_hash(kPassword);
    wire.assign(hash.begin(), hash.end());
  }
  wire.insert(wire.end(), in.rest().begin(), in.rest().end());
  fuzz::run_server(wire, capacity, [&](core::BoxedStream s) { return serve(std::move(s), acceptor); });
  return 0;
}
