#pragma once
// The process-wide pool of HTTP/2 CONNECT connections: connections grouped by the hop they
// serve, up to 100 streams each, at most four openings per key at once, retired after 60 s
// without a stream. Taking a stream slot is a compare-and-swap; the locks cover only the map
// and the lists of connections.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "core/async/cancellation_token.hpp"
#include "core/async/semaphore.hpp"
#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/poison_mutex.hpp"
#include "protocol/http/h2/session.hpp"

namespace oxbrow::protocol::http {

using Digest = std::array<uint8_t, 32>;

// What decides whether two hops may share a connection. Credentials are kept only as a digest.
struct H2PoolKey {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> server_name;
  // SHA-256 of the user name, one 0x00 byte and the password.
  std::optional<Digest> credential_digest;
  std::size_t hop_index = 0;
  // SHA-256 over every hop before this one, credentials included, so that two chains reaching
  // the same proxy through different hops never share a connection.
  Digest earlier_hops{};
  // Hop 0's local bind as dialled.
  std::optional<std::string> local_bind;

  // `earlier`: the hops before `hop` in its chain.
  static H2PoolKey make(std::span<const core::Hop> earlier, const core::Hop& hop, std::size_t hop_index,
                        const std::optional<std::string>& local_bind);
  bool operator==(const H2PoolKey&) const = default;
};

struct H2PoolKeyHash {
  std::size_t operator()(const H2PoolKey& key) const noexcept;
};

class H2PoolEntry;

// One pooled connection. Dropping the last reference counts the connection closed and ends it.
struct PooledH2Connection {
  explicit PooledH2Connection(std::shared_ptr<H2Session> s, uint64_t now) : session(std::move(s)), last_used(now) {}
  ~PooledH2Connection();
  PooledH2Connection(const PooledH2Connection&) = delete;
  PooledH2Connection& operator=(const PooledH2Connection&) = delete;

  std::shared_ptr<H2Session> session;
  // Nanoseconds from the entry's epoch.
  std::atomic<uint64_t> last_used;
  std::atomic<uint64_t> active_streams{1};
  std::atomic<bool> closed{false};
  // An open on it was given up: it takes no new stream until it has answered a PING.
  std::atomic<bool> probing{false};

  // Gives a slot back without counting a closed stream (an open that failed).
  void give_back() noexcept { active_streams.fetch_sub(1, std::memory_order_acq_rel); }
};

// One stream's hold on its connection's slot.
class H2StreamLease {
 public:
  H2StreamLease() = default;
  H2StreamLease(std::shared_ptr<PooledH2Connection> connection, std::shared_ptr<H2PoolEntry> entry)
      : connection_(std::move(connection)), entry_(std::move(entry)) {}
  H2StreamLease(H2StreamLease&&) noexcept = default;
  H2StreamLease& operator=(H2StreamLease&&) noexcept = delete;
  // Counts the stream closed, frees the slot and marks the connection used now.
  ~H2StreamLease();

 private:
  std::shared_ptr<PooledH2Connection> connection_;
  std::shared_ptr<H2PoolEntry> entry_;
};

class H2PoolEntry : public std::enable_shared_from_this<H2PoolEntry> {
 public:
  static constexpr std::size_t kOpeningPermits = 4;
  static constexpr uint64_t kMaxStreams = kH2MaxConcurrentStreams;
  // How long a connection under suspicion has to answer its PING: the keep-alive timeout an
  // upstream's h2 table has by default, which does not reach the pool.
  static constexpr std::chrono::seconds kProbeTimeout{10};

  H2PoolEntry(const core::Clock& clock, core::Clock::duration idle_timeout);
  ~H2PoolEntry();

  // A live connection with one slot already taken on it, or none.
  std::shared_ptr<PooledH2Connection> try_acquire_stream();
  // Appends a connection carrying one stream slot.
  void register_connection(std::shared_ptr<PooledH2Connection> connection);
  // Gives back a stream slot of one of its connections. A connection taken out of service leaves
  // the list with its last stream, and ends once nothing holds it: it would only hold a place
  // of the far side's.
  void release_slot(const std::shared_ptr<PooledH2Connection>& connection);
  // Starts the entry's reaper on `executor` the first time; later calls do nothing.
  void ensure_reaper(const boost::asio::any_io_executor& executor);
  core::async::Semaphore& opening_semaphore() noexcept { return opening_; }
  // Nanoseconds from the epoch to now, saturating at both ends.
  uint64_t now() const noexcept;
  const core::Clock& clock() const noexcept { return clock_; }
  // An open on `connection` was given up, which a far side that went silent makes happen: the
  // connection takes no new stream until it answers a PING within kProbeTimeout, and ends
  // without an answer, its tunnels failing with it. A far side that answers keeps it, however
  // slow the target that the open waited for.
  void probe(const std::shared_ptr<PooledH2Connection>& connection);
  bool has_connections();
  // Closes and forgets the connections whose session runs on `context`.
  void close_on(const boost::asio::execution_context& context);
  // Keeps the connections that are open and busy or recently used; idle ones are marked closed.
  void reap();
  std::size_t connection_count();

 private:
  const core::Clock& clock_;
  core::Clock::duration idle_timeout_;
  core::Clock::time_point epoch_;
  core::async::CancellationToken reaper_token_;
  core::PoisonMutex<std::vector<std::shared_ptr<PooledH2Connection>>> connections_;
  core::async::Semaphore opening_{kOpeningPermits};
  std::atomic<bool> reaper_started_{false};
};

class H2ConnectionPool {
 public:
  static constexpr std::size_t kPruneThreshold = 64;

  // `reapers`: where entries' reapers run; none: a thread of the pool's own, started on first use.
  explicit H2ConnectionPool(const core::Clock& clock = core::steady_clock(),
                            std::optional<boost::asio::any_io_executor> reapers = std::nullopt);
  ~H2ConnectionPool();
  H2ConnectionPool(const H2ConnectionPool&) = delete;
  H2ConnectionPool& operator=(const H2ConnectionPool&) = delete;

  // Past 64 keys, removes the entries that only the map holds and that have no connection.
  void prune();
  std::shared_ptr<H2PoolEntry> get_or_insert(const H2PoolKey& key);
  // Forgets every entry; streams in progress keep theirs until they end.
  void clear();
  // Ends every connection whose session runs on `context`, before that runtime stops.
  void close_connections_on(const boost::asio::execution_context& context);
  boost::asio::any_io_executor reaper_executor();
  std::size_t size();

  static constexpr std::chrono::seconds kIdleTimeout{60};

 private:
  using Map = std::unordered_map<H2PoolKey, std::shared_ptr<H2PoolEntry>, H2PoolKeyHash>;
  void prune_locked(Map& map);

  const core::Clock& clock_;
  struct ReaperThread;
  std::optional<boost::asio::any_io_executor> reapers_;
  std::unique_ptr<ReaperThread> reaper_thread_;
  std::mutex reaper_start_;
  // Goes first, while the reapers' thread can still take their cancellation.
  core::PoisonMutex<Map> entries_;
};

// The pool of the process, created on first use and kept to its end.
H2ConnectionPool& h2_connection_pool();

}  // namespace oxbrow::protocol::http
