#pragma once
// The pending operation every primitive here queues: a type-erased handler that completes with
// void(error_code, T) on its own executor, never inline, so a grant made on one thread resumes
// the waiter on its own executor and never runs foreign code under the primitive's lock.
//
// A waiter is queued, then granted (its value chosen and its delivery posted), then finished.
// A cancellation that arrives while it is queued removes it; one that arrives after the grant
// but before the delivery makes the delivery hand the value back to the primitive and complete
// with operation_aborted, so a value is never lost in that race.

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace oxbrow::core::async::detail {

using error_code = boost::system::error_code;

template <class T>
struct Waiter {
  enum class Phase : std::uint8_t { queued, granted, finished };
  using Handler = boost::asio::any_completion_handler<void(error_code, T)>;

  // Takes the handler before type erasure: only its own executor type can post (the erased
  // completion executor has no never-blocking property).
  template <class ConcreteHandler>
  explicit Waiter(ConcreteHandler&& h)
      : executor(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                     boost::asio::execution::outstanding_work.tracked)),
        handler(std::forward<ConcreteHandler>(h)) {}

  // Keeps the waiter's executor busy (its run() does not return) while the waiter waits.
  boost::asio::any_io_executor executor;
  Handler handler;
  Phase phase = Phase::queued;
  bool cancel_requested = false;
  std::optional<T> value;
  std::size_t amount = 0;  // what the waiter asks for, when it asks for a quantity
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Completes the handler; call on the waiter's executor with no lock held.
template <class T>
void invoke(Waiter<T>& waiter, error_code ec, T value) {
  auto handler = std::move(waiter.handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  std::move(handler)(ec, std::move(value));
}

// Runs `f` later on the waiter's executor, never inline.
template <class T, class F>
void post_to(const WaiterPtr<T>& waiter, F&& f) {
  boost::asio::post(waiter->executor, std::forward<F>(f));
}

// Completes a waiter with operation_aborted, later, on its executor.
template <class T>
void post_aborted(const WaiterPtr<T>& waiter) {
  post_to(waiter, [waiter] { invoke(*waiter, boost::asio::error::operation_aborted, T{}); });
}

// Installs the handler's cancellation hook (if it has a slot): `state->cancel(waiter)`. The hook
// holds both weakly: it lives in the waiter's own cancellation signal, and the queue that owns
// the waiter must stay the only owner.
template <class T, class State>
void on_cancellation(const WaiterPtr<T>& waiter, const std::shared_ptr<State>& state) {
  auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
  if (!slot.is_connected()) return;
  slot.assign([weak_state = std::weak_ptr<State>(state),
               weak_waiter = std::weak_ptr<Waiter<T>>(waiter)](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto s = weak_state.lock();
    auto w = weak_waiter.lock();
    if (s && w) s->cancel(w);
  });
}

// An awaitable operation completing with (error_code, T) that calls `initiation(waiter)` with
// a new waiter when awaited. Build it in its own statement and co_await the named result: g++ 12 mishandles
// temporaries such as capturing lambdas inside a co_await expression.
template <class T, class Initiation>
boost::asio::awaitable<T> initiate(Initiation initiation) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(error_code, T)>(
      [initiation = std::move(initiation)](auto handler) mutable {
        initiation(std::make_shared<Waiter<T>>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

// initiate, completing with the error instead of throwing it: for the side of a race that is
// cancelled whenever the other side wins, where an exception would be thrown on the normal path.
template <class T, class Initiation>
boost::asio::awaitable<std::tuple<error_code, T>> initiate_quietly(Initiation initiation) {
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                     void(error_code, T)>(
      [initiation = std::move(initiation)](auto handler) mutable {
        initiation(std::make_shared<Waiter<T>>(std::move(handler)));
      },
      boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace oxbrow::core::async::detail
