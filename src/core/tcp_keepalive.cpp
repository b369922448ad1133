/*
 * Applies and partly withdraws TCP liveness options with plain setsockopt calls; neither function
 * throws or reports a refusal to its caller.
 */
#include "core/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace oxbrow::core {
namespace {

// The kernel is told the size of Value, so the argument's type must be the one the option expects.
template <class Value>
bool set(int fd, int level, int name, Value value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

// With the defaults the kernel gets 30, 5 and 5, and a user timeout of 30 + 5 * 6 = 60 seconds,
// passed as 60000 milliseconds. The chain stops at the first refusal, before probing is switched
// on.
void probe_liveness(boost::asio::ip::tcp::socket& socket, const KeepaliveProbes& probes) noexcept {
  const int fd = socket.native_handle();
  // The timings go first, so that no probe is ever scheduled on the system's (hours long).
  (void)(set(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(probes.idle.count())) &&
         set(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(probes.interval.count())) &&
         set(fd, IPPROTO_TCP, TCP_KEEPCNT, probes.count) &&
         set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<unsigned>(probes.user_timeout().count())) &&
         set(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
}

void lift_user_timeout(boost::asio::ip::tcp::socket& socket) noexcept {
  (void)set(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, 0u);
}

}  // namespace oxbrow::core
