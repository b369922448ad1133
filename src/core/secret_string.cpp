/*
 * Owns heap storage for a secret and wipes it before freeing it. Destruction, clear() and
 * assignment hand the old storage to release(), the one place that wipes and frees. A null data_
 * with zero size and capacity marks an empty object, which moves leave behind and release() skips.
 */
#include "core/secret_string.hpp"

#include <cstring>
#include <memory>
#include <ostream>

#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace oxbrow::core {
namespace {
SecretString::WipeObserver& wipe_observer() {
  static SecretString::WipeObserver observer;
  return observer;
}
}  // namespace

void SecretString::set_wipe_observer_for_tests(WipeObserver observer) {
  wipe_observer() = std::move(observer);
}

SecretString::SecretString(std::string_view text) {
  if (text.empty()) return;
  data_ = std::allocator<char>{}.allocate(text.size());
  capacity_ = text.size();
  size_ = text.size();
  std::memcpy(data_, text.data(), text.size());
}

SecretString::SecretString(const SecretString& other) : SecretString(other.expose()) {}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

// The copy is complete before the old secret is released, so a failed allocation leaves the target
// as it was.
SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretString::~SecretString() { release(); }

void SecretString::clear() noexcept { release(); }

// Wiping must precede deallocation, and the observer runs in between, while the storage can still
// be read. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to
// be freed.
void SecretString::release() noexcept {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, size_);
  OPENSSL_cleanse(data_, capacity_);
  if (auto& observer = wipe_observer()) {
    observer(reinterpret_cast<const unsigned char*>(data_), capacity_);
  }
  std::allocator<char>{}.deallocate(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return constant_time_eq(a.expose(), b.expose());
}

std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << "****"; }

}  // namespace oxbrow::core
