#pragma once
// A bounded multi-producer, multi-consumer channel. Items keep their order; a receiver that is
// cancelled never takes an item with it: an item handed over at the moment of the
// cancellation goes back to the front of the channel (or to the next receiver).
//
// Copies of a Channel are handles on the same channel.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/waiter.hpp"
#include "core/result.hpp"

namespace oxbrow::core::async {

template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind = Kind::full;
  T value{};  // the item that was not sent
};

template <class T>
struct SendError {
  T value{};  // the item that was not sent: the channel is closed
};

template <class T>
class Channel {
  static_assert(std::is_default_constructible_v<T> && std::is_move_constructible_v<T>,
                "channel items must be default- and move-constructible");

 public:
  // A capacity of zero is taken as one.
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  Result<void, TrySendError<T>> try_send(T value) { return state_->try_send(std::move(value)); }

  // Waits for room. Cancellation ends it with system_error(operation_aborted); the item is
  // then dropped unless it was already taken in.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) {
    auto attempt = state_->try_send(std::move(value));
    if (attempt) co_return Result<void, SendError<T>>{};
    if (attempt.error().kind == TrySendError<T>::Kind::closed) {
      co_return unexpected(SendError<T>{std::move(attempt.error().value)});
    }
    auto op = detail::initiate<std::optional<T>>(
        [state = state_, item = std::move(attempt.error().value)](const SendPtr& waiter) mutable {
          state->start_send(waiter, std::move(item));
        });
    std::optional<T> returned = co_await std::move(op);
    if (returned) co_return unexpected(SendError<T>{std::move(*returned)});
    co_return Result<void, SendError<T>>{};
  }

  // The next item; nullopt once the channel is closed and drained. Cancellation ends it with
  // system_error(operation_aborted) and takes no item. Bound it with with_deadline or
  // run_until_cancelled rather than the `||` operator, which drops a value that completes
  // second.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (auto ready = state_->poll_receive()) co_return std::move(*ready);
    auto op = detail::initiate<std::optional<T>>(
        [state = state_](const ReceivePtr& waiter) { state->start_receive(waiter); });
    co_return co_await std::move(op);
  }

  // An item if one is there now.
  std::optional<T> try_receive() {
    auto ready = state_->poll_receive();
    return ready ? std::move(*ready) : std::nullopt;
  }

  // Refuses new items and wakes waiting senders (with their items) and receivers; items
  // already in the channel can still be received.
  void close() { state_->close(); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  using ReceivePtr = detail::WaiterPtr<std::optional<T>>;
  using SendPtr = detail::WaiterPtr<std::optional<T>>;
  using Phase = typename detail::Waiter<std::optional<T>>::Phase;

  struct State : std::enable_shared_from_this<State> {
    struct PendingSend {
      SendPtr waiter;
      T item;
    };

    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    mutable std::mutex mutex;
    const std::size_t capacity;
    bool closed = false;
    std::deque<T> buffer;
    std::deque<ReceivePtr> receivers;
    std::deque<PendingSend> senders;

    Result<void, TrySendError<T>> try_send(T value) {
      std::lock_guard lock(mutex);
      if (closed) return unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
      if (!senders.empty() || !offer(value)) {
        return unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
      }
      return {};
    }

    // With the mutex held: hands the item to a waiting receiver or buffers it. Leaves it in
    // place when there is no room.
    bool offer(T& item) {
      if (!receivers.empty()) {
        ReceivePtr receiver = std::move(receivers.front());
        receivers.pop_front();
        grant_receive(receiver, std::move(item));
        return true;
      }
      if (buffer.size() >= capacity) return false;
      buffer.push_back(std::move(item));
      return true;
    }

    // With the mutex held: moves waiting senders' items into freed room.
    void refill() {
      while (!senders.empty() && buffer.size() < capacity) {
        PendingSend pending = std::move(senders.front());
        senders.pop_front();
        buffer.push_back(std::move(pending.item));
        grant_send(pending.waiter, std::nullopt);
      }
    }

    std::optional<std::optional<T>> poll_receive() {
      std::lock_guard lock(mutex);
      if (!buffer.empty()) {
        std::optional<T> item(std::move(buffer.front()));
        buffer.pop_front();
        refill();
        return item;
      }
      if (closed) return std::optional<T>{};
      return std::nullopt;
    }

    void grant_receive(const ReceivePtr& waiter, std::optional<T> item) {
      waiter->phase = Phase::granted;
      waiter->value = std::move(item);
      detail::post_to(waiter, [self = this->shared_from_this(), waiter] { self->deliver_receive(waiter); });
    }

    void grant_send(const SendPtr& waiter, std::optional<T> returned) {
      waiter->phase = Phase::granted;
      waiter->value = std::move(returned);
      detail::post_to(waiter, [self = this->shared_from_this(), waiter] { self->deliver_send(waiter); });
    }

    // On the receiver's executor.
    void deliver_receive(const ReceivePtr& waiter) {
      bool cancelled = false;
      {
        std::lock_guard lock(mutex);
        waiter->phase = Phase::finished;
        cancelled = waiter->cancel_requested;
        if (cancelled && waiter->value && *waiter->value) give_back(std::move(**waiter->value));
      }
      if (cancelled) {
        detail::invoke(*waiter, boost::asio::error::operation_aborted, std::optional<T>{});
      } else {
        detail::invoke(*waiter, {}, std::move(*waiter->value));
      }
    }

    // With the mutex held: an item a cancelled receiver did not take.
    void give_back(T item) {
      if (!receivers.empty()) {
        ReceivePtr next = std::move(receivers.front());
        receivers.pop_front();
        grant_receive(next, std::move(item));
        return;
      }
      buffer.push_front(std::move(item));
    }

    // On the sender's executor. A send granted as it is cancelled still reports what happened
    // to the item.
    void deliver_send(const SendPtr& waiter) {
      {
        std::lock_guard lock(mutex);
        waiter->phase = Phase::finished;
      }
      detail::invoke(*waiter, {}, std::move(*waiter->value));
    }

    void start_receive(const ReceivePtr& waiter) {
      std::lock_guard lock(mutex);
      if (!buffer.empty()) {
        std::optional<T> item(std::move(buffer.front()));
        buffer.pop_front();
        refill();
        grant_receive(waiter, std::move(item));
      } else if (closed) {
        grant_receive(waiter, std::nullopt);
      } else {
        receivers.push_back(waiter);
        detail::on_cancellation(waiter, this->shared_from_this());
      }
    }

    void start_send(const SendPtr& waiter, T item) {
      std::lock_guard lock(mutex);
      if (closed) {
        grant_send(waiter, std::move(item));
      } else if (senders.empty() && offer(item)) {
        grant_send(waiter, std::nullopt);
      } else {
        senders.push_back(PendingSend{waiter, std::move(item)});
        detail::on_cancellation(waiter, this->shared_from_this());
      }
    }

    void cancel(const detail::WaiterPtr<std::optional<T>>& waiter) {
      std::lock_guard lock(mutex);
      if (waiter->phase == Phase::granted) {
        waiter->cancel_requested = true;
        return;
      }
      if (waiter->phase != Phase::queued) return;
      std::erase(receivers, waiter);
      std::erase_if(senders, [&](const PendingSend& p) { return p.waiter == waiter; });
      waiter->phase = Phase::finished;
      detail::post_aborted(waiter);
    }

    void close() {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      for (auto& receiver : receivers) grant_receive(receiver, std::nullopt);
      receivers.clear();
      for (auto& pending : senders) grant_send(pending.waiter, std::move(pending.item));
      senders.clear();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace oxbrow::core::async
