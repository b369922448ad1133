// The SOCKS5 UDP request header around each datagram of an association: decoding arbitrary
// datagrams, and encoding what was decoded, which must decode to the same destination and payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/socks/udp_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace socks = oxbrow::protocol::socks;
  auto packet = socks::decode_udp_packet({data, size});
  if (!packet) return 0;
  std::vector<uint8_t> encoded;
  if (!socks::encode_udp_packet(packet->destination, packet->payload, encoded)) return 0;
  auto again = socks::decode_udp_packet(encoded);
  if (!again || !(again->destination == packet->destination) ||
      !std::equal(again->payload.begin(), again->payload.end(), packet->payload.begin(), packet->payload.end())) {
    __builtin_trap();
  }
  return 0;
}
