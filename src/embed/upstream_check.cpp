/*
 * Supplies the steps of an upstream check: reading the endpoint out of a URI, converting a
 * timeout, and trying a TCP connection. They share no state; host and port from the first and the
 * duration from the second are what the probe takes. The probe drives a coroutine to its end on
 * the calling thread, so it blocks.
 */
#include "embed/upstream_check.hpp"

#include <netdb.h>

#include <cmath>

#include "core/async/run_here.hpp"
#include "core/error.hpp"
#include "core/resolver.hpp"
#include "outbound/reachability.hpp"
#include "runtime/socket_address.hpp"
#include "uri/url.hpp"

namespace oxbrow::embed {
namespace {

// Zero stands for a scheme without a known default.
uint16_t upstream_default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https" || scheme == "trojan") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5") return 1080;
  if (scheme == "ss") return 8388;
  return 0;
}

// The operating system's resolver on the calling thread, which the check owns and may block.
class CallingThreadResolver final : public core::Resolver {
 public:
  boost::asio::awaitable<core::LookupResult> resolve(std::string host, std::uint16_t port) const override {
    auto found = core::lookup_blocking(host, port);
    if (found) co_return std::move(*found);
    const auto& failure = found.error();
    // EAI_SYSTEM only says that the cause is a system error, so the saved errno value is
    // described; other codes have their own gai_strerror text.
    co_return core::unexpected(failure.code == EAI_SYSTEM ? core::IoError::from_errno(failure.os_error).to_string()
                                                          : std::string(gai_strerror(failure.code)));
  }
};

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
  // NaN passes the negative test above, because comparisons with it are false, and is caught here.
  if (!std::isfinite(secs) || secs >= 18446744073709551616.0) {
    return core::unexpected(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
  }
  // Past what the clock holds a bound means nothing in practice.
  const double capped = std::min(secs, 9.2e9);
  return std::chrono::nanoseconds(static_cast<int64_t>(capped * 1e9));
}

ConnectProbe probe_tcp_connect(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout) {
  // Removes the brackets of an IPv6 host, "[::1]" to "::1", for the lookup. The size test keeps
  // `size() - 2` from wrapping on a lone "[".
  const std::string name = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  const CallingThreadResolver resolver;
  // Holds a pointer to the local resolver, which is valid because run_here finishes before this
  // function returns.
  const outbound::ReachabilityOptions options{std::chrono::duration_cast<core::Clock::duration>(timeout), &resolver};
  const auto reached = core::async::run_here(outbound::check_reachability(name, port, options));
  if (reached) {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(reached->connect_time);
    return ConnectProbe{true, static_cast<uint64_t>(took.count()), std::nullopt};
  }
  const auto& unreached = reached.error();
  switch (unreached.kind) {
    case outbound::FirstHopUnreached::Kind::LookupFailed:
      return ConnectProbe{false, std::nullopt, "DNS resolution failed: " + unreached.lookup_error};
    case outbound::FirstHopUnreached::Kind::NoAddress:
      // Not connected and without an error text, which is how a caller tells this case from the
      // failures.
      return ConnectProbe{};
    case outbound::FirstHopUnreached::Kind::ConnectFailed:
      break;
  }
  return ConnectProbe{false, std::nullopt,
                      "connect to " + runtime::format_socket_address(unreached.address) +
                          " failed: " + unreached.connect_error.to_string()};
}

}  // namespace oxbrow::embed
