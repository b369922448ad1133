#pragma once
// Who a client is as far as accept established it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxbrow::inbound {

class ClientIdentity {
 public:
  enum class Kind : uint8_t { None, User, UserId };

  ClientIdentity() = default;
  // A name the client proved with a password, or one the reuse cache remembered.
  static ClientIdentity user(std::string name) { return ClientIdentity(Kind::User, std::move(name)); }
  // The user ID field of a SOCKS4 request.
  static ClientIdentity user_id(std::string id) { return ClientIdentity(Kind::UserId, std::move(id)); }

  Kind kind() const noexcept { return kind_; }
  // The identity routing receives; nothing for an anonymous client.
  std::optional<std::string_view> text() const noexcept {
    if (kind_ == Kind::None) return std::nullopt;
    return std::string_view(name_);
  }
  bool operator==(const ClientIdentity&) const = default;

 private:
  ClientIdentity(Kind k, std::string name) : kind_(k), name_(std::move(name)) {}
  Kind kind_ = Kind::None;
  std::string name_;
};

}  // namespace oxbrow::inbound
