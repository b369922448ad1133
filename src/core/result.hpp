/*
 * Holds either an operation's value or the error that stopped it, so failure travels by return. A
 * failing function returns unexpected(e), whose wrapper type selects the error constructor of
 * Result; a plain return selects the value constructor. Callers test has_value() or the bool
 * conversion before reading a side, since the accessors assert the matching state. The void
 * specialisation stores an optional error alone.
 */
#pragma once
// Errors are values: every fallible operation returns Result<T, E>.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace oxbrow::core {

template <class E>
struct Unexpected {
  E error;
};

// Stores a decayed copy, so unexpected("no route") carries a const char*, from which a Result with
// a std::string error builds its string.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Result itself leaves copies and moves to the implicit constructors. Building by
  // index keeps the two sides apart even when T and E are the same type.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state: an empty err_ means no error.
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : err_(std::move(e.error)) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & { assert(err_); return *err_; }
  const E& error() const& { assert(err_); return *err_; }
  E&& error() && { assert(err_); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace oxbrow::core
