#pragma once
// An owned, never-empty heap value with value semantics: copying copies the pointee. Records
// use it where a type contains itself (a match expression's `not` child) or where a large
// alternative should not widen a variant.

#include <memory>
#include <utility>

namespace oxbrow::config {

template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace oxbrow::config
