// The Shadowsocks listener fed a client stream sealed with the listener's own key, so that the
// chunk opener and the address header see arbitrary lengths and plaintexts rather than only
// failed tags. The input is a list of records, each sealed with the next nonce:
//   0 LL      a length block holding the 16-bit value LL (any value, over the limit too)
//   1 NN ...  a payload block of NN % 2048 bytes from the input
//   2 NN ...  a whole chunk: the length block of those bytes, then their payload block
//   3 N ...   N bytes from the input as they stand (a broken block, a cut stream)
// The address decoder and the UDP packet opener get the plaintext directly as well.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/shadowsocks/stats.hpp"
#include "fuzz/accepted.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/stream.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "protocol/shadowsocks/accept.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
namespace ss = protocol::shadowsocks;

constexpr std::string_view kPassword = "fuzz-password";
constexpr std::array<std::string_view, 4> kMethods = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                                      "chacha20-ietf-poly1305"};
constexpr uint8_t kSaltByte = 0x5a;

class ClientWire {
 public:
  ClientWire(ss::ShadowsocksMethod method, std::span<const uint8_t> salt)
      : cipher_(*ss::AeadCipher::create(method, ss::derive_subkey_from_password(method, ss::as_bytes(kPassword), salt)
                                                    .bytes())),
        wire_(salt.begin(), salt.end()) {}

  void sealed(std::span<const uint8_t> plain) {
    const std::size_t at = wire_.size();
    wire_.resize(at + plain.size() + ss::TAG_LEN);
    (void)cipher_.seal_to(nonce_.bytes(), plain, wire_.data() + at);
    nonce_.advance();
  }
  void length(uint16_t n) {
    const std::array<uint8_t, 2> be = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    sealed(be);
  }
  void raw(std::span<const uint8_t> bytes) { wire_.insert(wire_.end(), bytes.begin(), bytes.end()); }
  std::vector<uint8_t>& bytes() noexcept { return wire_; }

 private:
  ss::AeadCipher cipher_;
  ss::NonceCounter nonce_;
  std::vector<uint8_t> wire_;
};

std::vector<uint8_t> client_wire(ss::ShadowsocksMethod method, std::span<const uint8_t> salt, fuzz::Input& in) {
  ClientWire wire(method, salt);
  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: wire.length(in.u16()); break;
      case 1: wire.sealed(in.take(in.u16() % 2048)); break;
      case 2: {
        const auto payload = in.take(in.u16() % 2048);
        wire.length(static_cast<uint16_t>(payload.size()));
        wire.sealed(payload);
        break;
      }
      default: wire.raw(in.take(in.byte())); break;
    }
  }
  return std::move(wire.bytes());
}

void open_udp(ss::ShadowsocksMethod method, std::span<const uint8_t> salt, std::span<const uint8_t> plain) {
  const auto master = ss::derive_master_key(ss::as_bytes(kPassword));
  auto sealed = ss::seal_aead_block(method, ss::derive_subkey(method, master.bytes(), salt).bytes(), ss::Nonce{}, plain);
  if (!sealed) return;
  sealed->insert(sealed->begin(), salt.begin(), salt.end());
  (void)ss::open_udp_packet(method, master.bytes(), *sealed);
}

net::awaitable<void> serve(core::BoxedStream stream, const protocol::shadowsocks::ShadowsocksListenerSettings& settings) {
  auto stats = std::make_shared<protocol::shadowsocks::ShadowsocksStats>();
  co_await fuzz::drain_accepted(co_await protocol::shadowsocks::accept_shadowsocks(std::move(stream), settings, stats));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  const auto method_name = kMethods[mode % kMethods.size()];
  const auto method = *ss::parse_method(method_name);
  std::array<uint8_t, ss::MAX_SALT_LEN> salt_buf;
  salt_buf.fill(kSaltByte);
  const auto salt = std::span(salt_buf).first(ss::salt_len(method));

  (void)ss::decode_ss_address(in.rest());
  open_udp(method, salt, in.rest());

  const auto wire = client_wire(method, salt, in);
  const protocol::shadowsocks::ShadowsocksListenerSettings settings{std::string(method_name), core::SecretString(kPassword), {}, {}};
  fuzz::run_server(wire, capacity, [&](core::BoxedStream s) { return serve(std::move(s), settings); });
  return 0;
}
