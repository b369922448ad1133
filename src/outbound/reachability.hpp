#pragma once
// Whether a first hop takes TCP connections: its name resolved (an IP address text needs no
// lookup), then its addresses tried in the resolver's order until one accepts; the connection is
// closed as soon as it is made and no proxy protocol is spoken. Callers word the outcome.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"

namespace oxbrow::outbound {

struct FirstHopReached {
  boost::asio::ip::tcp::endpoint address;
  // The accepting connect alone: neither the lookup nor the attempts that failed before it.
  core::Clock::duration connect_time{};
};

struct FirstHopUnreached {
  enum class Kind { LookupFailed, NoAddress, ConnectFailed };
  Kind kind = Kind::NoAddress;
  // LookupFailed: the resolver's text.
  std::string lookup_error;
  // ConnectFailed: the last address tried and its error; the earlier ones do not count.
  boost::asio::ip::tcp::endpoint address;
  core::IoError connect_error;
};

using Reachability = core::Result<FirstHopReached, FirstHopUnreached>;

struct ReachabilityOptions {
  // A bound on each address's connect, the lookup left unbounded; a connect that outlasts it
  // fails with ETIMEDOUT. None: the caller bounds the whole check.
  std::optional<core::Clock::duration> connect_timeout;
  const core::Resolver* resolver = &core::system_resolver();
  const core::Clock* clock = &core::steady_clock();
};

boost::asio::awaitable<Reachability> check_reachability(std::string host, uint16_t port,
                                                        ReachabilityOptions options = {});

}  // namespace oxbrow::outbound
