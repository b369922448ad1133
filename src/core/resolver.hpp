#pragma once
// Host name lookup behind a seam, so tests can script answers without DNS.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace oxbrow::core {

using LookupResult = Result<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` (a domain name), each with `port`, in the order the resolver gave
  // them, duplicates kept; or the lookup error's display text. Cancelling the caller ends the
  // wait at once; a lookup already under way may finish in the background, unseen. A caller whose
  // execution context is destroyed meanwhile goes with it, never answered.
  virtual boost::asio::awaitable<LookupResult> resolve(std::string host, std::uint16_t port) const = 0;
};

// Why getaddrinfo failed: its code, and errno when the code is EAI_SYSTEM.
struct LookupFailure {
  int code = 0;
  int os_error = 0;
};

// One blocking getaddrinfo for the TCP addresses of `host`, each with `port`, in its order.
Result<std::vector<boost::asio::ip::tcp::endpoint>, LookupFailure> lookup_blocking(const std::string& host,
                                                                                  std::uint16_t port);

// The operating system's resolver, run on `blocking_executor` so no I/O thread ever blocks.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(boost::asio::any_io_executor blocking_executor);
  boost::asio::awaitable<LookupResult> resolve(std::string host, std::uint16_t port) const override;

 private:
  boost::asio::any_io_executor blocking_;
};

// The process-wide pool for blocking work (name lookups and the like).
boost::asio::any_io_executor blocking_executor();

// A SystemResolver on the process-wide blocking pool.
const Resolver& system_resolver();

}  // namespace oxbrow::core
