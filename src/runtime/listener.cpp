#include "runtime/listener.hpp"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "core/log.hpp"
#include "server/shadowsocks_accept.hpp"
#include "server/trojan_accept.hpp"

namespace oxbrow::runtime {

namespace net = boost::asio;

namespace {

constexpr const char* kTarget = "oxbrow_runtime::supervisor";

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

core::IoError last_os_error() { return core::IoError::from_errno(errno); }

bool is_transient(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::would_block || ec == net::error::try_again ||
         ec == net::error::interrupted;
}

Endpoint endpoint_from(const sockaddr_storage& storage) {
  Endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(sizeof storage, endpoint.capacity()));
  return endpoint;
}


}  // namespace

// One accept4 on a ready listening socket; would-block means the queue is empty.
core::Result<std::optional<Accepted>, boost::system::error_code> accept_ready(net::ip::tcp::acceptor& acceptor,
                                                                              const net::any_io_executor& executor) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return core::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  FdGuard guard(fd);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return core::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
  const Endpoint peer_endpoint = endpoint_from(peer);
  boost::system::error_code ec;
  net::ip::tcp::socket socket(executor);
  socket.assign(peer_endpoint.protocol(), guard.get(), ec);
  if (ec) return core::unexpected(ec);
  guard.release();
  return std::optional<Accepted>(Accepted{std::move(socket), peer_endpoint});
}

std::optional<core::async::Permit> admit_connection(core::async::Semaphore& slots, const ListenerContext& listener,
                                                    std::string_view dropping) {
  auto permit = slots.try_acquire();
  if (!permit) OXBROW_DEBUG(kTarget, dropping, {"listener", listener.name}, {"limit", listener.connection_limit});
  return permit;
}

core::Result<net::ip::tcp::acceptor, core::IoError> bind_tcp_listener(const net::any_io_executor& executor,
                                                                        const Endpoint& address, bool reuse_port) {
  const int family = address.protocol().family();
  FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return core::unexpected(last_os_error());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return core::unexpected(last_os_error());
  if (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return core::unexpected(last_os_error());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return core::unexpected(last_os_error());
  if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return core::unexpected(last_os_error());
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return core::unexpected(last_os_error());
  boost::system::error_code ec;
  net::ip::tcp::acceptor acceptor(executor);
  acceptor.assign(address.protocol(), fd.get(), ec);
  if (ec) return core::unexpected(core::IoError::from_error_code(ec));
  fd.release();
  return acceptor;
}

net::awaitable<void> handle_accept_error(std::string_view label, const boost::system::error_code& error,
                                        const core::Clock& clock) {
  if (!is_transient(error)) co_await clock.sleep_for(std::chrono::milliseconds(100));
  OXBROW_ERROR(kTarget, std::string(label) + " accept error: " + core::IoError::from_error_code(error).to_string());
}

std::shared_ptr<const ListenerContext> make_listener_context(std::size_t index, const config::ListenerSpec& spec,
                                                             const std::optional<StartOptions>& options,
                                                             const core::async::CancellationToken& listener_token,
                                                             std::shared_ptr<core::ShadowsocksStats> shadowsocks_stats) {
  auto context = std::make_shared<ListenerContext>();
  context->index = index;
  context->name = spec.name;
  context->bind = spec.bind;
  auto accept = std::make_shared<server::AcceptSettings>();
  accept->protocols = spec.protocols;
  accept->fixed_target = spec.fixed_target;
  if (spec.auth && spec.auth->type == "password") {
    core::SecretString user(spec.auth->username.value_or(""));
    core::SecretString password = spec.auth->password.value_or(core::SecretString());
    // Unix clients all share one address: remembering one would admit every other.
    accept->auth = options && options->auth_reuse && !spec.unix
                       ? server::ListenerAuth::credentials_with_reuse(std::move(user), std::move(password),
                                                                     options->auth_reuse)
                       : server::ListenerAuth::credentials(std::move(user), std::move(password));
  }
  if (spec.shadowsocks) {
    const auto& ss = *spec.shadowsocks;
    server::ShadowsocksListenerSettings settings{ss.method, ss.password, ss.plugins, ss.auth_prefix};
    if (ss.method == "ssr") accept->ssr = server::make_ssr_acceptor(std::move(settings));
    else accept->shadowsocks = server::make_shadowsocks_acceptor(std::move(settings), std::move(shadowsocks_stats));
  }
  if (spec.trojan) {
    accept->trojan = std::make_shared<const server::TrojanAcceptor>(
        server::TrojanListenerSettings{spec.trojan->password, spec.trojan->fallback});
  }
  context->accept = std::move(accept);
  context->connection_limit = spec.connection_limit.value_or(kDefaultConnectionLimit);
  context->spec = spec;
  context->token = listener_token;
  return context;
}

}  // namespace oxbrow::runtime
