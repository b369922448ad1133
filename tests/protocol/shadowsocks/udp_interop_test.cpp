// The UDP packet codec against shadowsocks-libev's UDP relay: a packet sealed here reaches a
// loopback echo through ss-server, and the relay's answer opens here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/udp.hpp"
#include "support/peers.hpp"

namespace oxbrow::protocol::shadowsocks {
namespace {

// A loopback IPv4 datagram socket that owns its descriptor: the constructor opens and binds it,
// the destructor closes it.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UdpSocket() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the kernel picks a free one and getsockname()
    // below reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~UdpSocket() { ::close(fd); }
  // One datagram, or nothing within `ms`.
  std::optional<std::vector<uint8_t>> receive(int ms, sockaddr_in* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and a failure gives -1, so both end up as "nothing received".
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, so recvfrom() can't cut a datagram short.
    std::vector<uint8_t> buf(65536);
    socklen_t len = sizeof(sockaddr_in);
    sockaddr_in ignored{};
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from ? from : &ignored), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void send_to(std::span<const uint8_t> bytes, const sockaddr_in& to) const {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

TEST(ShadowsocksUdpInterop, StandardPacketsThroughSsServer) {
  ASSERT_TRUE(test_support::have_program("ss-server"));
  UdpSocket echo;
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    // The 50 ms wait bounds how long the thread takes to notice `stop` when no datagram arrives.
    while (!stop) {
      sockaddr_in from{};
      if (auto got = echo.receive(50, &from)) echo.send_to(*got, from);
    }
  });
  // Each cipher gets its own ss-server and client socket, while the echo socket and its thread
  // serve all four.
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    const auto peer = test_support::ss_server(name, "udp pass");
    ASSERT_TRUE(peer) << peer.error;
    const auto method = parse_method(name).value();
    const auto master = derive_master_key(as_bytes("udp pass"));
    // The address the relay has to forward to, sealed inside the packet. The packet itself is sent
    // to the relay's port.
    const core::TargetAddr target{core::TargetHost(core::Ipv4Addr::loopback()), echo.port};
    const std::vector<uint8_t> payload = {'e', 'c', 'h', 'o', ' ', 'm', 'e'};
    UdpSocket client;
    std::optional<std::vector<uint8_t>> answer;
    // The relay may not have bound its UDP socket yet when its TCP port listens.
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
      // A new salt per attempt, because the packet key is derived from the master key and the
      // salt, and a resend must not reuse a key. Twenty attempts of 250 ms give the relay about
      // five seconds.
      std::vector<uint8_t> salt(salt_len(method));
      RAND_bytes(salt.data(), static_cast<int>(salt.size()));
      const auto packet = seal_udp_packet(method, master.bytes(), target, payload, salt).value();
      client.send_to(packet, loopback(peer.port));
      answer = client.receive(250);
    }
    ASSERT_TRUE(answer) << name;
    const auto opened = open_udp_packet(method, master.bytes(), *answer);
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    // The relay puts the sender of the answer in the packet, and that sender is the echo socket,
    // so the target comes back unchanged.
    EXPECT_EQ(opened->target, target) << name;
    EXPECT_EQ(opened->payload, payload) << name;
  }
  // The flag has to be set before join(), or the echo loop would not end.
  stop = true;
  echoer.join();
}

}  // namespace
}  // namespace oxbrow::protocol::shadowsocks
