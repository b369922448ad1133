/*
 * Asks the kernel where a redirected connection was headed before the redirect, given its socket
 * descriptor. The IPv4 level is queried first, then IPv6, and the first usable answer is converted
 * to an endpoint. The descriptor is only read from, and stays the caller's to close.
 */
#include "runtime/listeners/original_dst.hpp"

#include <cstring>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

namespace oxbrow::runtime {

namespace {

namespace ip = boost::asio::ip;

// The original-destination option has the same number at both levels.
constexpr int kOriginalDst = 80;

// Family and length must both fit before the bytes are read as an address, so a short or foreign
// answer gives nothing. Fields arrive in network byte order: port bytes 0x01 0xBB become 443.
std::optional<ip::tcp::endpoint> usable(const sockaddr_storage& storage, socklen_t length) {
  if (storage.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    return ip::tcp::endpoint(ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port));
  }
  if (storage.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    // Flow information and scope are not part of where the client was headed.
    return ip::tcp::endpoint(ip::address_v6(bytes), ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

std::optional<ip::tcp::endpoint> ask(int socket, int level) {
  sockaddr_storage storage{};
  // Goes in as the buffer's capacity and comes back as the size the kernel wrote, which `usable`
  // then checks.
  socklen_t length = 128;
  static_assert(sizeof storage >= 128);
  if (::getsockopt(socket, level, kOriginalDst, &storage, &length) != 0) return std::nullopt;
  return usable(storage, length);
}

}  // namespace

std::string TransparentProxyError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + io_text_;
    case Kind::Unsupported: return "transparent proxy is not supported on this platform";
    case Kind::NoOriginalDestination: return "no original destination found for this connection";
    case Kind::PrivilegeRequired: return "privilege required for transparent proxy";
  }
  return {};
}

core::Result<ip::tcp::endpoint, TransparentProxyError> get_original_dst(int socket) {
  if (auto v4 = ask(socket, SOL_IP)) return *v4;
  if (auto v6 = ask(socket, SOL_IPV6)) return *v6;
  // The errno of both queries is dropped, so a bad descriptor and a connection that was not
  // redirected give the same error.
  return core::unexpected(TransparentProxyError(TransparentProxyError::Kind::NoOriginalDestination));
}

}  // namespace oxbrow::runtime
