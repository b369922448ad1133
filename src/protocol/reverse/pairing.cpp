#include "protocol/reverse/pairing.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

EndWatch::EndWatch(const boost::asio::any_io_executor& executor) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return;
  boost::system::error_code error;
  ends_.emplace(executor);
  ends_->assign(set, error);
  if (!error) return;
  ::close(set);
  ends_.reset();
}

bool EndWatch::add(int socket, void* key) noexcept {
  if (!ends_) return false;
  // Data is left out of the mask: only the end of the peer's side, a hang-up or an error wake.
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLET;
  event.data.ptr = key;
  return ::epoll_ctl(ends_->native_handle(), EPOLL_CTL_ADD, socket, &event) == 0;
}

void EndWatch::remove(int socket) noexcept {
  if (ends_) ::epoll_ctl(ends_->native_handle(), EPOLL_CTL_DEL, socket, nullptr);
}

std::size_t EndWatch::collect_batch(void* (&keys)[kBatch]) noexcept {
  if (!ends_) return 0;
  epoll_event events[kBatch];
  int got;
  do {
    got = ::epoll_wait(ends_->native_handle(), events, static_cast<int>(kBatch), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) keys[i] = events[i].data.ptr;
  return static_cast<std::size_t>(got);
}

boost::asio::awaitable<bool> EndWatch::wait() {
  // Without a set there is nothing to wait for but the cancellation.
  if (!ends_) {
    co_await core::async::CancellationToken().wait_quietly();
    co_return false;
  }
  auto [error] = co_await ends_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

}  // namespace oxbrow::protocol::reverse
