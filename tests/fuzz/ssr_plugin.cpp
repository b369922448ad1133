// The ShadowsocksR plugin framing: a listener with up to three plugins fed a client stream of
// records, each either framed by the plugins themselves (so the CRC and deflate checks pass and
// the frames' contents are what varies) or raw bytes; the plugins' handshakes and the address
// after them are read as the listener reads them. Framing then decoding any bytes must give
// them back unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/accepted.hpp"
#include "protocol/shadowsocks/plugin.hpp"
#include "protocol/shadowsocks/accept.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace ss = protocol::shadowsocks;

constexpr std::array<const char*, 6> kPlugins = {"plain",    "origin",        "http_simple", "tls1.2_ticket_auth",
                                                 "verify_simple", "verify_deflate"};

void check_round_trip(const ss::SsrPluginList& plugins, std::span<const uint8_t> data) {
  auto framed = ss::encode_plugin_frames(plugins, data);
  if (!framed) return;
  ss::DecodeBuffers buffers(plugins);
  std::vector<uint8_t> decoded;
  if (!ss::decode_plugin_frames(plugins, buffers, *framed, decoded)) __builtin_trap();
  if (!std::equal(decoded.begin(), decoded.end(), data.begin(), data.end())) __builtin_trap();
}

std::vector<uint8_t> client_wire(const ss::SsrPluginList& plugins, fuzz::Input& in) {
  std::vector<uint8_t> wire;
  while (!in.empty()) {
    const uint8_t op = in.byte();
    const auto piece = in.take(op & 1 ? in.u16() % 4096 : in.byte());
    if ((op & 1) == 0) {
      wire.insert(wire.end(), piece.begin(), piece.end());
      continue;
    }
    check_round_trip(plugins, piece);
    if (auto framed = ss::encode_plugin_frames(plugins, piece)) wire.insert(wire.end(), framed->begin(), framed->end());
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  protocol::shadowsocks::ShadowsocksListenerSettings settings{"ssr", core::SecretString(""), {}, {}};
  for (int i = 0, count = mode % 4; i < count; ++i) settings.plugins.emplace_back(kPlugins[in.byte() % kPlugins.size()]);
  if ((mode & 4) != 0) settings.auth_prefix = "prefix";
  auto plugins = ss::parse_ssr_plugin_list(settings.plugins);
  if (!plugins) __builtin_trap();
  const auto wire = client_wire(*plugins, in);
  fuzz::run_server(wire, capacity, [&](core::BoxedStream s) -> net::awaitable<void> {
    co_await fuzz::drain_accepted(co_await protocol::shadowsocks::accept_ssr(std::move(s), settings));
  });
  return 0;
}
