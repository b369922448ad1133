#include "protocol/reverse/pairing.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>

namespace oxbrow::protocol::reverse {

PeerProgress peer_progress(core::BoxedStream& stream) noexcept {
  auto* socket = stream.base_socket();
  if (!socket) return PeerProgress::Sending;
  pollfd entry{socket->native_handle(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !(entry.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL))) return PeerProgress::Sending;
  // With nothing written by this side, a hang-up or an error means the peer reset.
  if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return PeerProgress::Gone;
  int unread = 0;
  if (::ioctl(socket->native_handle(), FIONREAD, &unread) < 0 || unread == 0) return PeerProgress::Gone;
  return PeerProgress::Finished;
}

}  // namespace oxbrow::protocol::reverse
