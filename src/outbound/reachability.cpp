/*
 * Tries a first hop's addresses one after another and reports the first that accepts, with the
 * time its connect took. Control runs from check_reachability, which gets the addresses, through
 * connect_within, which sets the time bound, to connect_once, which dials and closes. A failed
 * address only replaces the remembered error, and the loop goes on to the next one.
 */
#include "outbound/reachability.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "core/async/deadline.hpp"
#include "core/dial.hpp"
#include "core/ip.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::outbound {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

net::awaitable<core::Result<void, core::IoError>> connect_once(const tcp::endpoint& address) {
  auto stream = co_await core::dial_tcp(core::TargetAddr{core::TargetHost(address.address()), address.port()},
                                        core::DialOptions{});
  // An address needs no lookup and passes no reserved-address guard, so only I/O can fail.
  if (!stream) co_return core::unexpected(*stream.error().io_error());
  stream->close();
  co_return core::Result<void, core::IoError>{};
}

// The bound starts afresh for each address: with 3 seconds and three addresses that never answer,
// the check gives up after about 9 seconds, the lookup not counted.
net::awaitable<core::Result<void, core::IoError>> connect_within(const tcp::endpoint& address,
                                                                 const ReachabilityOptions& options) {
  if (!options.connect_timeout) co_return co_await connect_once(address);
  // A zero bound cannot be waited for at all: the platform refuses such a connect outright.
  if (*options.connect_timeout <= core::Clock::duration::zero()) {
    co_return core::unexpected(core::IoError::from_errno(EINVAL));
  }
  const auto& clock = *options.clock;
  const auto deadline = core::deadline_after(clock, *options.connect_timeout);
  auto bounded = co_await core::async::with_deadline(deadline, connect_once(address), clock);
  // A connect cut short by the deadline may end with its own cancellation error.
  if (!bounded || (!*bounded && clock.now() >= deadline)) {
    co_return core::unexpected(core::IoError::from_errno(ETIMEDOUT));
  }
  // A success is returned even when the clock has passed the deadline by now, and an error from
  // before the deadline, such as a refused connect, keeps its own code.
  co_return std::move(*bounded);
}

}  // namespace

// The options hold plain pointers to the resolver and the clock, so both must outlive the awaited
// check.
net::awaitable<Reachability> check_reachability(std::string host, uint16_t port, ReachabilityOptions options) {
  std::vector<tcp::endpoint> addresses;
  if (auto ip = core::parse_ip(host)) {
    addresses.emplace_back(*ip, port);
  } else {
    auto resolved = co_await options.resolver->resolve(std::move(host), port);
    if (!resolved) {
      co_return core::unexpected(
          FirstHopUnreached{FirstHopUnreached::Kind::LookupFailed, std::move(resolved).error(), {}, {}});
    }
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) co_return core::unexpected(FirstHopUnreached{FirstHopUnreached::Kind::NoAddress, {}, {}, {}});
  FirstHopUnreached last;
  for (const auto& address : addresses) {
    const auto start = options.clock->now();
    auto connected = co_await connect_within(address, options);
    if (connected) co_return FirstHopReached{address, options.clock->now() - start};
    last = FirstHopUnreached{FirstHopUnreached::Kind::ConnectFailed, {}, address, std::move(connected).error()};
  }
  co_return core::unexpected(std::move(last));
}

}  // namespace oxbrow::outbound
