#pragma once
// Spans that follow a coroutine. A task runs in a span when its executor is a SpanExecutor:
// every resumption, on whatever thread, makes the span current for exactly as long as the
// task runs, so a span never leaks to another task that shares the thread. A task on a plain
// executor should await span work through in_span: awaiting a co_spawn onto a span executor
// directly would resume it inside that span.
//
//   co_await log::in_span(span, handle_connection(std::move(stream), context));
//   co_spawn(log::span_executor(ex, span), serve(), detached);

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace oxbrow::core::log {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<const SpanNode> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const SpanNode>& span() const noexcept { return span_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Scoped<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  template <class Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, const Property&>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return SpanExecutor<Next>(boost::asio::require(inner_, p), span_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return SpanExecutor<Next>(boost::asio::prefer(inner_, p), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Scoped {
    std::shared_ptr<const SpanNode> span;
    F f;
    void operator()() {
      const SpanNode* previous = detail::current_span();
      detail::set_current_span(span.get());
      struct Restore {
        const SpanNode* previous;
        ~Restore() { detail::set_current_span(previous); }
      } restore{previous};
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<const SpanNode> span_;
};

// An executor that runs its tasks in `span` (a disabled span: outside any span).
template <class Executor>
SpanExecutor<Executor> span_executor(Executor ex, const Span& span) {
  return SpanExecutor<Executor>(std::move(ex), span.node());
}

// Runs `work` in `span` as a child of the current task, on the current executor. Cancellation
// of the caller reaches `work`; its result or exception comes back. A disabled span leaves the
// work in the caller's spans.
//
// The child's completion resumes the caller inline, still inside the child's span scope; a
// caller whose executor sets no span of its own gets its span put back by hand. (The child is
// built in its own statement: g++ 12 mishandles temporaries inside a co_await expression.)
template <class T>
boost::asio::awaitable<T> in_span(Span span, boost::asio::awaitable<T> work) {
  if (!span.enabled()) co_return co_await std::move(work);
  const SpanNode* outer = detail::current_span();
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    auto child = boost::asio::co_spawn(span_executor(std::move(ex), span), std::move(work),
                                       boost::asio::use_awaitable);
    T value = co_await std::move(child);
    detail::set_current_span(outer);
    co_return value;
  } catch (...) {
    detail::set_current_span(outer);
    throw;
  }
}

inline boost::asio::awaitable<void> in_span(Span span, boost::asio::awaitable<void> work) {
  if (!span.enabled()) {
    co_await std::move(work);
    co_return;
  }
  const SpanNode* outer = detail::current_span();
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    auto child = boost::asio::co_spawn(span_executor(std::move(ex), span), std::move(work),
                                       boost::asio::use_awaitable);
    co_await std::move(child);
  } catch (...) {
    detail::set_current_span(outer);
    throw;
  }
  detail::set_current_span(outer);
}

}  // namespace oxbrow::core::log
