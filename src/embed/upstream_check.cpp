#include "embed/upstream_check.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "core/error.hpp"
#include "runtime/socket_address.hpp"
#include "uri/url.hpp"

namespace oxbrow::embed {
namespace {

uint16_t upstream_default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https" || scheme == "trojan") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5") return 1080;
  if (scheme == "ss") return 8388;
  return 0;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One non-blocking connect waited for with ppoll; the OS error number on failure.
std::optional<int> connect_within(const addrinfo& ai, std::chrono::nanoseconds timeout) {
  // A zero bound cannot be waited for at all.
  if (timeout.count() == 0) return EINVAL;
  Fd sock{::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol)};
  if (sock.fd < 0) return errno;
  if (::connect(sock.fd, ai.ai_addr, ai.ai_addrlen) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return errno;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  pollfd p{sock.fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::ppoll(&p, 1, &wait, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  if (error != 0) return error;
  return std::nullopt;
}

std::string address_text(const addrinfo& ai) {
  boost::asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), ai.ai_addr, ai.ai_addrlen);
  return runtime::format_socket_address(endpoint);
}

}  // namespace

core::Result<UpstreamEndpoint, std::string> read_upstream_endpoint(std::string_view uri) {
  auto url = uri::parse_url(uri);
  if (!url) return core::unexpected("invalid URI: " + url.error());
  if (!url->host || url->host->empty()) return core::unexpected(std::string("URI has no host"));
  UpstreamEndpoint out;
  out.host = *url->host;
  out.port = url->written_port.value_or(upstream_default_port(url->scheme));
  out.scheme = url->scheme;
  out.has_auth = !url->username.empty() || !url->password.empty();
  out.redacted_uri = out.scheme + (out.has_auth ? "://****@" : "://") + out.host + ":" + std::to_string(out.port);
  return out;
}

core::Result<std::chrono::nanoseconds, std::string> duration_from_secs(double secs) {
  if (secs < 0) return core::unexpected(std::string("cannot convert float seconds to Duration: value is negative"));
  if (!std::isfinite(secs) || secs >= 18446744073709551616.0) {
    return core::unexpected(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  // Past what the clock holds a bound means nothing in practice.
  const double capped = std::min(secs, 9.2e9);
  return std::chrono::nanoseconds(static_cast<int64_t>(capped * 1e9));
}

ConnectProbe probe_tcp_connect(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout) {
  const std::string name = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? core::IoError::from_errno(errno).to_string() : gai_strerror(rc);
    return ConnectProbe{false, std::nullopt, "DNS resolution failed: " + reason};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  ConnectProbe probe;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const auto start = std::chrono::steady_clock::now();
    const auto failed = connect_within(*ai, timeout);
    if (!failed) {
      const auto took = std::chrono::steady_clock::now() - start;
      return ConnectProbe{true,
                          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                          std::nullopt};
    }
    probe.error = "connect to " + address_text(*ai) + " failed: " + core::IoError::from_errno(*failed).to_string();
  }
  return probe;
}

}  // namespace oxbrow::embed
