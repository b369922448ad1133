#pragma once
// A small Prometheus registry: counters, gauges and labelled families that record with atomics,
// registered in order and written as the text exposition format.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxbrow::metrics {

enum class MetricType { Counter, Gauge };

namespace text {
// "name{label="value",...}" with the label values escaped; no braces without labels.
void append_series_name(std::string& out, std::string_view name,
                        std::span<const std::string_view> label_names,
                        std::span<const std::string_view> label_values);
void append_value(std::string& out, std::uint64_t value);
void append_value(std::string& out, std::int64_t value);
}  // namespace text

// Writes the sample lines of one registered family.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void write_samples(std::string& out, std::string_view sample_name) const = 0;

 protected:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
};

// Only ever increased; additions wrap modulo 2^64.
class Counter final : public Collector {
 public:
  static constexpr MetricType type = MetricType::Counter;
  using value_type = std::uint64_t;

  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void write_samples(std::string& out, std::string_view sample_name) const override;

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge final : public Collector {
 public:
  static constexpr MetricType type = MetricType::Gauge;
  using value_type = std::int64_t;

  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  // Unsigned levels above the largest gauge value show as that value.
  void set_saturating(std::uint64_t v) noexcept {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    set(static_cast<std::int64_t>(v >= max ? max : v));
  }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void write_samples(std::string& out, std::string_view sample_name) const override;

 private:
  std::atomic<std::int64_t> value_{0};
};

// A metric per label set. A label set becomes a series the first time it is looked up, and a
// series is never removed, so the reference `series` returns stays valid for the family's life.
// The shared lock covers lookups; the exclusive lock is taken only to add a label set.
template <class Labels, class Metric>
class Family final : public Collector {
 public:
  static constexpr MetricType type = Metric::type;

  Metric& series(const Labels& labels) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = series_.find(labels); it != series_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    return series_.try_emplace(labels).first->second;
  }

  const Metric* find(const Labels& labels) const {
    std::shared_lock lock(mutex_);
    auto it = series_.find(labels);
    return it == series_.end() ? nullptr : &it->second;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return series_.size();
  }

  void write_samples(std::string& out, std::string_view sample_name) const override {
    std::shared_lock lock(mutex_);
    for (const auto& [labels, metric] : series_) {
      const auto values = labels.values();
      text::append_series_name(out, sample_name, Labels::names, values);
      out += ' ';
      text::append_value(out, metric.value());
      out += '\n';
    }
  }

 private:
  struct ByValues {
    bool operator()(const Labels& a, const Labels& b) const { return a.values() < b.values(); }
  };

  mutable std::shared_mutex mutex_;
  std::map<Labels, Metric, ByValues> series_;
};

template <class Labels>
using CounterFamily = Family<Labels, Counter>;
template <class Labels>
using GaugeFamily = Family<Labels, Gauge>;

// Families in registration order, which is also the order of the text. No name prefix, no
// constant labels, no units.
class Registry {
 public:
  // The help text is stored with a full stop appended.
  template <class Metric>
  void add(std::string_view name, std::string_view help, const Metric& metric) {
    add_entry(name, help, Metric::type, metric);
  }

  // Help and type lines, then the samples; a counter's samples are named with "_total" appended.
  void encode(std::string& out) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::string help;
    MetricType type;
    std::string sample_name;
    const Collector* collector;
  };

  void add_entry(std::string_view name, std::string_view help, MetricType type,
                 const Collector& collector);

  std::vector<Entry> entries_;
};

}  // namespace oxbrow::metrics
