#pragma once
// The four ways an upstream group picks one member. Every scheduler is shared between
// threads; counters are atomics and the random scheduler draws from a per-thread generator.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "routing/matcher.hpp"
#include "routing/upstream.hpp"

namespace oxbrow::routing {

struct UpstreamGroupEntry;

enum class SchedulerKind : uint8_t { FirstAvailable, RoundRobin, Random, LeastConnections };
// "first-available", "round-robin", "random", "least-connections".
std::string_view to_string(SchedulerKind kind) noexcept;
std::optional<SchedulerKind> scheduler_kind_from_text(std::string_view text) noexcept;

using Candidates = std::span<const UpstreamPtr>;

// select and peek consider eligible candidates, select_any enabled ones; each returns one
// of the candidates or null.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual UpstreamPtr select(const UpstreamGroupEntry& group, Candidates candidates, const RouteRequest& request) = 0;
  virtual UpstreamPtr select_any(const UpstreamGroupEntry& group, Candidates candidates,
                                 const RouteRequest& request) = 0;
  virtual UpstreamPtr peek(const UpstreamGroupEntry& group, Candidates candidates, const RouteRequest& request) = 0;
};

// The wyrand generator: one 64-bit state per thread.
struct WyRand {
  uint64_t state = 0;
  uint64_t next() noexcept;
  // Uniform in [0, n) by multiply-and-reject; none for n == 0.
  std::optional<uint64_t> index_below(uint64_t n) noexcept;
  // Uniform in [0, 1).
  double unit() noexcept;
};

// The calling thread's generator, seeded on first use from the monotonic time and the
// thread's identity.
WyRand& thread_rng() noexcept;

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::optional<std::size_t> index_below(std::size_t n) = 0;
};

class ThreadRandomSource final : public RandomSource {
 public:
  std::optional<std::size_t> index_below(std::size_t n) override;
};

class FirstAvailableScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr select_any(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr peek(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
};

class RoundRobinScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr select_any(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  // Starts at the counter's position in the whole list and does not advance it.
  UpstreamPtr peek(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  std::atomic<uint64_t> counter{0};
};

class RandomScheduler final : public Scheduler {
 public:
  explicit RandomScheduler(std::shared_ptr<RandomSource> source) : source_(std::move(source)) {}
  UpstreamPtr select(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr select_any(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr peek(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;

 private:
  std::shared_ptr<RandomSource> source_;
};

class LeastConnectionsScheduler final : public Scheduler {
 public:
  UpstreamPtr select(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr select_any(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  UpstreamPtr peek(const UpstreamGroupEntry&, Candidates candidates, const RouteRequest&) override;
  std::atomic<uint64_t> counter{0};
};

std::shared_ptr<Scheduler> new_scheduler(SchedulerKind kind);

}  // namespace oxbrow::routing
