#include "core/resolver.hpp"

#include <netdb.h>
#include <cstring>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::core {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using LookupHandler = net::any_completion_handler<void(LookupResult)>;

LookupResult getaddrinfo_blocking(const std::string& host, std::uint16_t port) {
  auto found = lookup_blocking(host, port);
  if (!found) {
    const auto& failure = found.error();
    const std::string reason = failure.code == EAI_SYSTEM ? std::string(std::strerror(failure.os_error))
                                                          : std::string(gai_strerror(failure.code));
    return unexpected("failed to lookup address information: " + reason);
  }
  return std::move(*found);
}

// The lookup's handler and its executor, taken once: by the lookup's result, by the caller's
// cancellation, or by the home context's shutdown, whichever comes first.
class PendingLookups;

struct PendingLookup {
  struct Taken {
    LookupHandler handler;
    net::any_io_executor home;
  };
  std::mutex mutex;
  std::optional<Taken> waiting;
  // The home context's registry; alive while `waiting` holds the handler.
  PendingLookups* registry = nullptr;

  std::optional<Taken> take() {
    std::lock_guard lock(mutex);
    return std::exchange(waiting, std::nullopt);
  }
};

// The lookups waiting to complete on one execution context. When the context shuts down it
// abandons them as it abandons its own operations: their handlers are destroyed there, and a
// lookup finishing later finds nothing to complete.
class PendingLookups final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  explicit PendingLookups(net::execution_context& context) : net::execution_context::service(context) {}

  void add(std::shared_ptr<PendingLookup> lookup) {
    std::lock_guard lock(mutex_);
    lookups_.insert(std::move(lookup));
  }

  void remove(const std::shared_ptr<PendingLookup>& lookup) {
    std::lock_guard lock(mutex_);
    lookups_.erase(lookup);
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<PendingLookup>> lookups;
    {
      std::lock_guard lock(mutex_);
      lookups.swap(lookups_);
    }
    // Taken first and destroyed after, outside every lock: a handler's destruction may run code.
    std::vector<PendingLookup::Taken> abandoned;
    for (const auto& lookup : lookups) {
      if (auto taken = lookup->take()) abandoned.push_back(std::move(*taken));
    }
  }

  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<PendingLookup>> lookups_;
};

// Completes the lookup on its home executor, unless it is completed or abandoned already. The
// home executor is touched only under the lookup's mutex, which the completion passes through
// before it runs: once the caller may go on and destroy its context, this thread holds no copy of
// that context's executor.
void complete(const std::shared_ptr<PendingLookup>& lookup, LookupResult result) {
  std::lock_guard lock(lookup->mutex);
  if (!lookup->waiting) return;
  PendingLookup::Taken taken = std::move(*lookup->waiting);
  lookup->waiting.reset();
  net::post(taken.home, [lookup, h = std::move(taken.handler), result = std::move(result)]() mutable {
    { std::lock_guard barrier(lookup->mutex); }
    lookup->registry->remove(lookup);
    net::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(result));
  });
}

void start_lookup(LookupHandler handler, net::any_io_executor home, net::any_io_executor blocking, std::string host,
                  std::uint16_t port) {
  auto pending = std::make_shared<PendingLookup>();
  auto slot = net::get_associated_cancellation_slot(handler);
  pending->registry = &net::use_service<PendingLookups>(net::query(home, net::execution::context));
  pending->registry->add(pending);
  pending->waiting.emplace(PendingLookup::Taken{std::move(handler), std::move(home)});
  if (slot.is_connected()) {
    slot.assign([pending](net::cancellation_type) { complete(pending, unexpected(std::string("lookup cancelled"))); });
  }
  net::post(blocking, [pending, host = std::move(host), port]() mutable {
    complete(pending, getaddrinfo_blocking(host, port));
  });
}

}  // namespace

Result<std::vector<tcp::endpoint>, LookupFailure> lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return unexpected(LookupFailure{rc, rc == EAI_SYSTEM ? errno : 0});
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.port(port);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

SystemResolver::SystemResolver(net::any_io_executor blocking_executor) : blocking_(std::move(blocking_executor)) {}

net::awaitable<LookupResult> SystemResolver::resolve(std::string host, std::uint16_t port) const {
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(LookupResult)>(
      [](auto handler, net::any_io_executor blocking, std::string name, std::uint16_t p) {
        net::any_io_executor home = net::get_associated_executor(handler, blocking);
        start_lookup(LookupHandler(std::move(handler)), std::move(home), std::move(blocking), std::move(name), p);
      },
      net::use_awaitable, blocking_, std::move(host), port);
}

net::any_io_executor blocking_executor() {
  static net::thread_pool pool(4);
  return pool.get_executor();
}

const Resolver& system_resolver() {
  static const SystemResolver resolver(blocking_executor());
  return resolver;
}

}  // namespace oxbrow::core
