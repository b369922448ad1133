#pragma once
// A listener's compiled proxy authentication, and the reuse-cache operations that act only
// where the listener asks for reuse and the client's address is known.

#include <memory>
#include <optional>

#include "core/ip.hpp"
#include "core/secret_string.hpp"
#include "server/auth_reuse_cache.hpp"
#include "server/identity.hpp"

namespace oxbrow::server {

struct ListenerCredentials {
  core::SecretString username;
  core::SecretString password;
};

class ListenerAuth {
 public:
  enum class Kind : uint8_t { None, Credentials, CredentialsWithReuse };

  ListenerAuth() = default;
  static ListenerAuth credentials(core::SecretString username, core::SecretString password) {
    return ListenerAuth(Kind::Credentials, {std::move(username), std::move(password)}, nullptr);
  }
  static ListenerAuth credentials_with_reuse(core::SecretString username, core::SecretString password,
                                             std::shared_ptr<AuthReuseCache> cache) {
    return ListenerAuth(Kind::CredentialsWithReuse, {std::move(username), std::move(password)}, std::move(cache));
  }

  Kind kind() const noexcept { return kind_; }
  // The configured user name and password; null without authentication.
  const ListenerCredentials* listener_credentials() const noexcept {
    return kind_ == Kind::None ? nullptr : &credentials_;
  }
  // Set only for CredentialsWithReuse.
  AuthReuseCache* reuse_cache() const noexcept { return cache_.get(); }

 private:
  ListenerAuth(Kind k, ListenerCredentials c, std::shared_ptr<AuthReuseCache> cache)
      : kind_(k), credentials_(std::move(c)), cache_(std::move(cache)) {}
  Kind kind_ = Kind::None;
  ListenerCredentials credentials_;
  std::shared_ptr<AuthReuseCache> cache_;
};

// Nothing unless the listener reuses authentications and the client's address is known.
std::optional<ClientIdentity> lookup_for_listener(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer);
void remember_for_listener(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                           const ClientIdentity& identity);

}  // namespace oxbrow::server
