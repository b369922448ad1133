#pragma once
// A string for passwords and tokens: its storage is wiped when released, and it never
// shows its contents when printed.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace oxbrow::core {

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // The clear text, for the few places that must use it (handshakes, comparisons).
  std::string_view expose() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept;

  // Compares in constant time.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

  // Test hook: called with the storage and its capacity after the wipe, before it is freed.
  using WipeObserver = std::function<void(const unsigned char* storage, std::size_t capacity)>;
  static void set_wipe_observer_for_tests(WipeObserver observer);

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SecretString&);

}  // namespace oxbrow::core

template <>
struct fmt::formatter<oxbrow::core::SecretString> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const oxbrow::core::SecretString&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("****", ctx);
  }
};
