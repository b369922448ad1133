#pragma once
// A listener's compiled proxy authentication and the one check every inbound protocol makes
// with it.
//
// The reuse cache's rule, for every protocol alike:
// - a successful check of presented credentials stamps the client's entry (where the listener
//   asks for reuse and the client's address is known); the WebSocket listener checks without
//   the address and stamps the entry itself once the upgrade is accepted;
// - a lookup alone never renews an entry; a hit is stamped again only when the protocol asks
//   with OnReuse::Renew. HTTP/1 and SOCKS4 renew, so an address that keeps connecting without
//   credentials stays remembered; SOCKS5, HTTP/2 and WebSocket keep the entry's age, so it runs
//   out a time-to-live after the last password check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/ip.hpp"
#include "core/secret_string.hpp"
#include "inbound/auth_reuse_cache.hpp"
#include "inbound/identity.hpp"

namespace oxbrow::inbound {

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

// A user name and password as the client sent them.
struct PresentedCredentials {
  std::string_view username;
  std::string_view password;
};

// Whether a reuse-cache hit stamps its entry again (see the rule above).
enum class OnReuse : uint8_t { Renew, Keep };

// The identity the reuse cache vouches for the client by: nothing unless the listener reuses
// authentications, the client's address is known and its entry is live.
std::optional<ClientIdentity> remembered_identity(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                                                  OnReuse on_reuse);

// Stamps the client's reuse-cache entry with `identity`, where the listener reuses
// authentications and the client's address is known.
void remember_identity(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer, const ClientIdentity& identity);

// The credential check of a listener that asks for credentials. Both the user name and the
// password are compared, in constant time, before either result is looked at. A match gives
// the user, remembered for the client's address; nothing presented or a mismatch gives nothing.
std::optional<ClientIdentity> authenticate(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                                           const std::optional<PresentedCredentials>& presented);

}  // namespace oxbrow::inbound
