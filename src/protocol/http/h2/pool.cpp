/*
 * Hands out stream slots on shared HTTP/2 connections and retires connections that fall idle. A
 * caller builds a key for its hop and gets that key's entry from the pool. It then asks the entry
 * for a slot or registers a connection it opened itself, and a lease gives the slot back when it
 * is destroyed. Slots and the closed and probing marks are atomics on the connection, so the
 * entry's list is locked just to copy or edit it. A connection ends when the last reference to it
 * goes, which may be well after it left the list.
 */
#include "protocol/http/h2/pool.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/async/deadline.hpp"
#include "protocol/http/h2/stats.hpp"

namespace oxbrow::protocol::http {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Length-prefixed fields, so that no two different hops read alike. Wiped once digested.
class DigestInput {
 public:
  ~DigestInput() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // The length goes first: "ab" then "c" is stored as 2,ab,1,c and "a" then "bc" as 1,a,2,bc,
  // where plain joining would give abc for both.
  void field(std::string_view text) {
    const uint64_t n = text.size();
    bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
    bytes_.append(text);
  }
  void number(uint64_t n) { bytes_.append(reinterpret_cast<const char*>(&n), sizeof n); }
  // The leading 1 or 0 keeps an absent value apart from a present but empty one, which reads as 1
  // followed by length 0.
  void optional(const std::optional<std::string>& text) {
    number(text ? 1 : 0);
    if (text) field(*text);
  }
  // Adds no length, so the caller has to separate the parts itself.
  void raw(std::string_view bytes) { bytes_.append(bytes); }
  Digest digest() const {
    Digest out{};
    unsigned int size = 0;
    EVP_Digest(bytes_.data(), bytes_.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
  }

 private:
  std::string bytes_;
};

// Lists are preceded by their count, so an element of one cannot be read as the start of the next
// field. A hop setting that changes the route has to be fed in here too, or chains differing only
// in it would get the same digest.
void add_hop(DigestInput& in, const core::Hop& hop) {
  in.number(hop.protocols.size());
  for (core::ProtocolKind kind : hop.protocols) in.number(static_cast<uint64_t>(kind));
  in.field(hop.endpoint.host);
  in.number(hop.endpoint.port);
  in.number(hop.credentials ? 1 : 0);
  if (hop.credentials) {
    in.field(hop.credentials->username.expose());
    in.field(hop.credentials->password.expose());
  }
  in.number(hop.tls);
  in.number(hop.insecure);
  in.optional(hop.local_bind);
  in.number(hop.plugins.size());
  for (const std::string& plugin : hop.plugins) in.field(plugin);
  in.optional(hop.fragment);
  in.optional(hop.server_name);
}

// Clamps the lower end only: zero and negative durations give 0. The upper end is the caller's
// concern, and now() checks it before calling.
uint64_t saturating_nanos(core::Clock::duration d) noexcept {
  if (d.count() <= 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<uint64_t>(ns);
}

// Holds the entry weakly, so that a sleeping reaper does not keep it alive. The clock is held by
// reference and must outlive the coroutine.
net::awaitable<void> run_h2_pool_reaper(std::weak_ptr<H2PoolEntry> entry, core::async::CancellationToken token,
                                        const core::Clock& clock, core::Clock::duration period) {
  core::Clock::time_point next = clock.now();
  for (;;) {
    auto tick_or_stop = token.wait_quietly() || clock.sleep_until_quietly(next);
    const auto fired = co_await std::move(tick_or_stop);
    // Index 0 is the token's wait, listed first above: the entry is being destroyed.
    if (fired.index() == 0) co_return;
    // Counted from the present, not from the last deadline, so a late wake-up is not followed by a
    // burst of overdue passes.
    next = core::deadline_after(clock, period);
    const std::shared_ptr<H2PoolEntry> strong = entry.lock();
    if (!strong) co_return;
    strong->reap();
  }
}

// Only an error-free answer in time puts the connection back into use. Otherwise it is marked
// closed before the session is given up, so that no new stream is placed on it meanwhile.
net::awaitable<void> probe_connection(std::shared_ptr<PooledH2Connection> connection, const core::Clock& clock) {
  auto answered = co_await core::async::with_timeout(H2PoolEntry::kProbeTimeout, connection->session->ping(), clock);
  if (answered && !std::get<0>(*answered)) {
    connection->probing.store(false, std::memory_order_release);
    co_return;
  }
  connection->closed.store(true, std::memory_order_release);
  connection->session->give_up(net::error::timed_out);
}

}  // namespace

H2PoolKey H2PoolKey::make(std::span<const core::Hop> earlier, const core::Hop& hop, std::size_t hop_index,
                          const std::optional<std::string>& local_bind) {
  H2PoolKey key;
  key.host = hop.endpoint.host;
  key.port = hop.endpoint.port;
  key.tls = hop.tls;
  key.server_name = hop.server_name;
  if (hop.credentials) {
    DigestInput in;
    in.raw(hop.credentials->username.expose());
    in.raw(std::string_view("\0", 1));
    in.raw(hop.credentials->password.expose());
    key.credential_digest = in.digest();
  }
  key.hop_index = hop_index;
  DigestInput before;
  for (const core::Hop& previous : earlier) add_hop(before, previous);
  key.earlier_hops = before.digest();
  key.local_bind = local_bind;
  return key;
}

// An absent optional mixes in as 0. A collision costs only a comparison, since the key's equality
// looks at every field.
std::size_t H2PoolKeyHash::operator()(const H2PoolKey& key) const noexcept {
  std::size_t h = std::hash<std::string>()(key.host);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(key.port);
  mix(key.tls);
  mix(key.server_name ? std::hash<std::string>()(*key.server_name) : 0);
  mix(key.credential_digest ? std::hash<std::string_view>()(std::string_view(
                                  reinterpret_cast<const char*>(key.credential_digest->data()), 32))
                            : 0);
  mix(key.hop_index);
  mix(std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.earlier_hops.data()), 32)));
  mix(key.local_bind ? std::hash<std::string>()(*key.local_bind) : 0);
  return h;
}

PooledH2Connection::~PooledH2Connection() {
  protocol::http::h2_connect_stats().connections_closed.fetch_add(1, std::memory_order_relaxed);
  // The session's close() takes its own reference, so its end can still run on the strand once
  // this object is gone.
  session->close();
}

H2StreamLease::~H2StreamLease() {
  // A moved-from or default-made lease holds no slot and must count nothing.
  if (!connection_) return;
  protocol::http::h2_connect_stats().streams_closed.fetch_add(1, std::memory_order_relaxed);
  // Stamped while the slot is still held. The other order would show reap() a connection with no
  // streams and an old time, which it takes for idle.
  connection_->last_used.store(entry_->now(), std::memory_order_release);
  entry_->release_slot(connection_);
}

H2PoolEntry::H2PoolEntry(const core::Clock& clock, core::Clock::duration idle_timeout)
    : clock_(clock), idle_timeout_(idle_timeout), epoch_(clock.now()) {}

// Wakes the reaper at once; it would otherwise sleep on until its next tick before finding the
// entry gone.
H2PoolEntry::~H2PoolEntry() { reaper_token_.cancel(); }

uint64_t H2PoolEntry::now() const noexcept {
  const auto now = clock_.now();
  if (now < epoch_) return 0;
  const auto since = now - epoch_;
  // Compared in the clock's own units, because converting a larger span to nanoseconds first could
  // overflow.
  if (since > std::chrono::duration_cast<core::Clock::duration>(std::chrono::nanoseconds::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return saturating_nanos(since);
}

std::shared_ptr<PooledH2Connection> H2PoolEntry::try_acquire_stream() {
  const uint64_t now_ns = now();
  std::vector<std::shared_ptr<PooledH2Connection>> copy;
  {
    auto list = connections_.lock();
    if (list.poisoned()) list.clear_poison();
    // The copy lets the checks below run without the lock, and keeps each connection alive even if
    // the reaper drops it from the list meanwhile.
    copy = *list;
  }
  const uint64_t idle = saturating_nanos(idle_timeout_);
  for (const auto& connection : copy) {
    const uint64_t last = connection->last_used.load(std::memory_order_acquire);
    // Another thread may have stamped a later time than now_ns, which counts as an age of 0
    // instead of wrapping round. A connection past the idle time is passed over even with streams
    // open on it; reap() leaves it listed until they end.
    if ((now_ns > last ? now_ns - last : 0) >= idle) continue;
    // One that ended or got a GOAWAY is retired here, before a request is tried on it.
    if (!connection->session->takes_streams()) connection->closed.store(true, std::memory_order_release);
    if (connection->closed.load(std::memory_order_acquire) || connection->probing.load(std::memory_order_acquire)) {
      continue;
    }
    uint64_t active = connection->active_streams.load(std::memory_order_acquire);
    bool taken = false;
    while (active < kMaxStreams) {
      // A failed exchange reloads `active`, so the limit is tested again against the fresh count.
      // From kMaxStreams - 1 one caller succeeds, and the others see the limit and move on.
      if (connection->active_streams.compare_exchange_weak(active, active + 1, std::memory_order_acq_rel)) {
        taken = true;
        break;
      }
    }
    if (!taken) continue;
    // The connection may have been closed between the first check and the taking of the slot, so
    // it is checked again now that the slot is held.
    if (connection->closed.load(std::memory_order_acquire) || !connection->session->takes_streams()) {
      connection->give_back();
      continue;
    }
    connection->last_used.store(now_ns, std::memory_order_release);
    return connection;
  }
  return nullptr;
}

void H2PoolEntry::register_connection(std::shared_ptr<PooledH2Connection> connection) {
  auto list = connections_.lock();
  if (list.poisoned()) list.clear_poison();
  list->push_back(std::move(connection));
}

void H2PoolEntry::release_slot(const std::shared_ptr<PooledH2Connection>& connection) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last stream.
  const bool last = connection->active_streams.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (!last || !connection->closed.load(std::memory_order_acquire)) return;
  auto list = connections_.lock();
  if (list.poisoned()) list.clear_poison();
  std::erase(*list, connection);
}

void H2PoolEntry::probe(const std::shared_ptr<PooledH2Connection>& connection) {
  // The exchange lets one caller through; further give-ups during a probe start no second PING.
  if (connection->probing.exchange(true, std::memory_order_acq_rel)) return;
  net::co_spawn(net::any_io_executor(connection->session->strand()), probe_connection(connection, clock_),
                net::detached);
}

void H2PoolEntry::ensure_reaper(const net::any_io_executor& executor) {
  bool expected = false;
  if (!reaper_started_.compare_exchange_strong(expected, true)) return;
  // An idle time of 60 s gives a pass every 30 s, so an unused connection goes roughly 60 to 90 s
  // after its last use. The 1 ms floor keeps a tiny timeout from making the reaper spin.
  const auto period = std::max<core::Clock::duration>(idle_timeout_ / 2, std::chrono::milliseconds(1));
  net::co_spawn(executor, run_h2_pool_reaper(weak_from_this(), reaper_token_, clock_, period), net::detached);
}

void H2PoolEntry::reap() {
  const uint64_t now_ns = now();
  const uint64_t idle = saturating_nanos(idle_timeout_);
  auto list = connections_.lock();
  if (list.poisoned()) list.clear_poison();
  std::erase_if(*list, [&](const std::shared_ptr<PooledH2Connection>& connection) {
    // Closed connections leave the list even with streams open: the leases hold their own
    // references.
    if (connection->closed.load(std::memory_order_acquire)) return true;
    const uint64_t last = connection->last_used.load(std::memory_order_acquire);
    const bool recent = (now_ns > last ? now_ns - last : 0) < idle;
    if (recent || connection->active_streams.load(std::memory_order_acquire) > 0) return false;
    // try_acquire_stream() may still hold this connection in its copy, and the mark turns it away
    // there.
    connection->closed.store(true, std::memory_order_release);
    return true;
  });
}

bool H2PoolEntry::has_connections() { return connection_count() > 0; }

std::size_t H2PoolEntry::connection_count() {
  auto list = connections_.lock();
  if (list.poisoned()) list.clear_poison();
  return list->size();
}

void H2PoolEntry::close_on(const net::execution_context& context) {
  // Collected under the lock and closed after it, so no session work runs while the list is held.
  std::vector<std::shared_ptr<PooledH2Connection>> closing;
  {
    auto list = connections_.lock();
    if (list.poisoned()) list.clear_poison();
    std::erase_if(*list, [&](const std::shared_ptr<PooledH2Connection>& connection) {
      if (&connection->session->strand().get_inner_executor().context() != &context) return false;
      connection->closed.store(true, std::memory_order_release);
      closing.push_back(connection);
      return true;
    });
  }
  for (const auto& connection : closing) connection->session->close();
}

// Member order matters: the thread runs `io` as soon as it is constructed, so it comes last, and
// `keep` stops run() from returning while there is no work. The destructor joins before `io` goes,
// so it must not run on this thread.
struct H2ConnectionPool::ReaperThread {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> keep{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~ReaperThread() {
    keep.reset();
    io.stop();
    thread.join();
  }
};

H2ConnectionPool::H2ConnectionPool(const core::Clock& clock, std::optional<net::any_io_executor> reapers)
    : clock_(clock), reapers_(std::move(reapers)) {}

// Defined here because destroying the unique_ptr needs ReaperThread to be complete.
H2ConnectionPool::~H2ConnectionPool() = default;

net::any_io_executor H2ConnectionPool::reaper_executor() {
  std::lock_guard lock(reaper_start_);
  if (reapers_) return *reapers_;
  if (!reaper_thread_) reaper_thread_ = std::make_unique<ReaperThread>();
  return reaper_thread_->io.get_executor();
}

// The caller holds the map's lock, so get_or_insert() cannot hand out an entry between the count
// check and the removal. has_connections() takes the list's lock inside it: the order is map
// first, then list.
void H2ConnectionPool::prune_locked(Map& map) {
  if (map.size() < kPruneThreshold) return;
  std::erase_if(map, [](const auto& item) { return item.second.use_count() == 1 && !item.second->has_connections(); });
}

void H2ConnectionPool::prune() {
  auto map = entries_.lock();
  if (map.poisoned()) map.clear_poison();
  prune_locked(*map);
}

std::shared_ptr<H2PoolEntry> H2ConnectionPool::get_or_insert(const H2PoolKey& key) {
  auto map = entries_.lock();
  if (map.poisoned()) map.clear_poison();
  // Runs before the lookup, so no iterator is invalidated; an unused entry for this very key may
  // go and be made afresh below.
  prune_locked(*map);
  auto found = map->find(key);
  if (found != map->end()) return found->second;
  auto entry = std::make_shared<H2PoolEntry>(clock_, kIdleTimeout);
  map->emplace(key, entry);
  return entry;
}

void H2ConnectionPool::clear() {
  // Declared outside the locked block, so the entries are destroyed after the map's lock is
  // released.
  Map dropped;
  {
    auto map = entries_.lock();
    if (map.poisoned()) map.clear_poison();
    dropped.swap(*map);
  }
}

void H2ConnectionPool::close_connections_on(const net::execution_context& context) {
  // Shared copies keep the entries alive while their connections are closed without the map's
  // lock.
  std::vector<std::shared_ptr<H2PoolEntry>> entries;
  {
    auto map = entries_.lock();
    if (map.poisoned()) map.clear_poison();
    for (const auto& [key, entry] : *map) entries.push_back(entry);
  }
  for (const auto& entry : entries) entry->close_on(context);
}

std::size_t H2ConnectionPool::size() {
  auto map = entries_.lock();
  if (map.poisoned()) map.clear_poison();
  return map->size();
}

H2ConnectionPool& h2_connection_pool() {
  static H2ConnectionPool pool;
  return pool;
}

}  // namespace oxbrow::protocol::http
