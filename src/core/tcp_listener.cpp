/*
 * Opens listening sockets, duplicates them for another executor and accepts connections from them
 * as Asio sockets. accept_next waits for readiness in the event loop, then accept_ready takes one
 * connection without blocking, which relies on the non-blocking mode set when the listener is
 * bound. ExclusiveWakeup swaps the loop's own epoll entry for a listener, found through /proc, for
 * an exclusive one and can move it to the back of the wake-up queue. New descriptors stay in a
 * guard until Asio has taken them over, so early returns close them.
 */
#include "core/tcp_listener.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using Endpoint = net::ip::tcp::endpoint;

constexpr const char* kLogTarget = "oxbrow_runtime::supervisor";

// Owns a descriptor until release() hands it on. A negative number means none, so the result of a
// failed system call can be stored first and tested afterwards. Copying is forbidden because two
// guards would close the same number.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Call it directly after the failed call, before anything else can change errno. In a return
// statement it runs before the guards' destructors, so their close() cannot disturb the value.
IoError last_os_error() { return IoError::from_errno(errno); }

Endpoint endpoint_from(const sockaddr_storage& storage) {
  Endpoint endpoint;
  // The endpoint derives its protocol and size from the address family in the copied bytes, so it
  // needs no separate resize.
  std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(sizeof storage, endpoint.capacity()));
  return endpoint;
}

// How the event loop registers every descriptor (see Asio's epoll reactor): an entry with these
// events is the loop's own.
constexpr std::uint32_t kLoopEvents = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;

struct EpollEntry {
  int epoll_fd = -1;
  epoll_event event{};
};

// The field after `key` on a line of a /proc fdinfo file, in `base`.
template <typename T>
std::optional<T> fdinfo_field(std::string_view line, std::string_view key, int base) {
  // For the key "events:" and base 16, the text "events: 8000001b data: ..." gives 0x8000001b:
  // spaces are skipped and reading stops at the first character that is not a digit of the base.
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  // If only spaces remain, the search returns npos; the minimum turns that into an empty rest,
  // which then fails to parse.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  T value{};
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The one epoll set of this process that holds `fd` with the loop's events, read from the
// kernel's description of each epoll descriptor.
std::optional<EpollEntry> loop_entry_of(int fd) {
  std::optional<EpollEntry> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A link that cannot be read yields an empty path, which does not match, so that descriptor is
    // skipped.
    if (std::filesystem::read_symlink(entry.path(), link_ec) != "anon_inode:[eventpoll]") continue;
    const std::string name = entry.path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + name);
    for (std::string line; std::getline(info, line);) {
      // Lines without a "tfd:" field give an empty optional, which is unequal to any descriptor
      // and is skipped as well.
      if (fdinfo_field<int>(line, "tfd:", 10) != fd) continue;
      const auto events = fdinfo_field<std::uint32_t>(line, "events:", 16);
      const auto data = fdinfo_field<std::uint64_t>(line, "data:", 16);
      // An unreadable field, other events or a second match gives up altogether, because it would
      // then be unclear which entry belongs to the loop.
      if (!events || !data || *events != kLoopEvents || found) return std::nullopt;
      found.emplace();
      std::from_chars(name.data(), name.data() + name.size(), found->epoll_fd);
      found->event.events = *events;
      found->event.data.u64 = *data;
    }
  }
  if (ec) return std::nullopt;
  return found;
}

// EPOLLPRI is absent because the kernel rejects it together with EPOLLEXCLUSIVE. The data must be
// the value from the loop's own entry, since the loop recognises the descriptor by it.
epoll_event exclusive_event(std::uint64_t data) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  event.data.u64 = data;
  return event;
}

}  // namespace

std::optional<ExclusiveWakeup> ExclusiveWakeup::make(net::ip::tcp::acceptor& acceptor, EpollCtl ctl) {
  const int fd = acceptor.native_handle();
  auto entry = loop_entry_of(fd);
  if (!entry) return std::nullopt;
  // Removed and added again, because EPOLLEXCLUSIVE can only be set by an add, not by a
  // modification.
  if (ctl(entry->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) return std::nullopt;
  epoll_event exclusive = exclusive_event(entry->event.data.u64);
  if (ctl(entry->epoll_fd, EPOLL_CTL_ADD, fd, &exclusive) == 0) {
    return ExclusiveWakeup(entry->epoll_fd, fd, entry->event.data.u64, ctl);
  }
  // The exclusive entry was refused, so the loop's original entry goes back in; without it the
  // loop would get no events for this listener.
  ctl(entry->epoll_fd, EPOLL_CTL_ADD, fd, &entry->event);
  return std::nullopt;
}

void ExclusiveWakeup::to_back() const {
  // An exclusive entry cannot be modified; added again it joins the end of the socket's queue.
  // Until it is added again the worker is not woken for this listener at all.
  if (ctl_(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr) != 0) return;
  epoll_event exclusive = exclusive_event(data_);
  constexpr int kAttempts = 3;
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctl_(epoll_fd_, EPOLL_CTL_ADD, fd_, &exclusive) == 0) return;
    error = errno;
  }
  // An ordinary entry is the fallback after three failed adds: more workers may wake for one
  // connection, but this one still hears of it.
  epoll_event own{};
  own.events = kLoopEvents;
  own.data.u64 = data_;
  if (ctl_(epoll_fd_, EPOLL_CTL_ADD, fd_, &own) == 0) {
    OXBROW_WARN(kLogTarget, "listening socket woken without exclusive wake-ups after a failed re-registration",
                {"error", IoError::from_errno(error).to_string()});
    return;
  }
  OXBROW_ERROR(kLogTarget, "listening socket left this worker's event loop after a failed re-registration",
               {"error", IoError::from_errno(errno).to_string()});
}

// There are three outcomes: a connection, an empty optional when none is waiting, or the system's
// error.
Result<std::optional<Accepted>, boost::system::error_code> accept_ready(net::ip::tcp::acceptor& acceptor,
                                                                        const net::any_io_executor& executor) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Readiness is only a hint: another holder of the same socket may have taken the connection
    // first.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  FdGuard guard(fd);
  const Endpoint peer_endpoint = endpoint_from(peer);
  boost::system::error_code ec;
  net::ip::tcp::socket socket(executor);
  socket.assign(peer_endpoint.protocol(), guard.get(), ec);
  if (ec) return unexpected(ec);
  // Released only after assign succeeded, as the socket now closes the descriptor; a guard still
  // holding it would close it a second time.
  guard.release();
  return std::optional<Accepted>(Accepted{std::move(socket), peer_endpoint});
}

Result<net::ip::tcp::acceptor, IoError> bind_tcp_listener(const net::any_io_executor& executor, const Endpoint& address,
                                                          bool reuse_port) {
  const int family = address.protocol().family();
  FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return unexpected(last_os_error());
  const int one = 1;
  // Both reuse options must be set before bind(), which is where they take effect.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return unexpected(last_os_error());
  if (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return unexpected(last_os_error());
  }
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return unexpected(last_os_error());
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return unexpected(last_os_error());
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return unexpected(last_os_error());
  boost::system::error_code ec;
  net::ip::tcp::acceptor acceptor(executor);
  acceptor.assign(address.protocol(), fd.get(), ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  fd.release();
  return acceptor;
}

Result<net::ip::tcp::acceptor, IoError> share_tcp_listener(net::ip::tcp::acceptor& listener,
                                                           const net::any_io_executor& executor) {
  // The duplicate refers to the same open socket, so both acceptors draw from one queue of
  // connections and share the non-blocking mode. Each closes only its own descriptor.
  FdGuard fd(::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return unexpected(last_os_error());
  boost::system::error_code ec;
  net::ip::tcp::acceptor shared(executor);
  const Endpoint local = listener.local_endpoint(ec);
  if (!ec) shared.assign(local.protocol(), fd.get(), ec);
  if (ec) return unexpected(IoError::from_error_code(ec));
  fd.release();
  return shared;
}

net::awaitable<Result<Accepted, boost::system::error_code>> accept_next(net::ip::tcp::acceptor& acceptor,
                                                                       const net::any_io_executor& executor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return unexpected(ec);
    auto accepted = accept_ready(acceptor, executor);
    if (!accepted) co_return unexpected(accepted.error());
    // The outer value is the result and the inner one the optional; an empty optional leads back
    // to waiting, not to an error.
    if (*accepted) co_return std::move(**accepted);
  }
}

}  // namespace oxbrow::core
