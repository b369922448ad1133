/*
 * Checks presented credentials against a listener's configured ones and reads or stamps the reuse
 * cache around that check. cache_for() is the single gate to the cache: without reuse or a peer
 * address it gives null, and the cache steps are skipped while the credential check still works. A
 * successful authenticate() stamps the entry that a later remembered_identity() finds.
 */
#include "inbound/listener_auth.hpp"

#include <string>

#include "core/encoding.hpp"

namespace oxbrow::inbound {

namespace {

AuthReuseCache* cache_for(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer) {
  if (auth.kind() != ListenerAuth::Kind::CredentialsWithReuse || !peer) return nullptr;
  return auth.reuse_cache();
}

}  // namespace

std::optional<ClientIdentity> remembered_identity(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                                                  OnReuse on_reuse) {
  AuthReuseCache* cache = cache_for(auth, peer);
  if (!cache) return std::nullopt;
  auto remembered = cache->lookup(*peer);
  // Stamps the hit with the current time: found 50 s into a 60 s lifetime, it then lasts a further
  // 60 s.
  if (remembered && on_reuse == OnReuse::Renew) cache->remember(*peer, *remembered);
  return remembered;
}

void remember_identity(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer, const ClientIdentity& identity) {
  if (AuthReuseCache* cache = cache_for(auth, peer)) cache->remember(*peer, identity);
}

std::optional<ClientIdentity> authenticate(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                                           const std::optional<PresentedCredentials>& presented) {
  const ListenerCredentials* expected = auth.listener_credentials();
  if (!expected || !presented) return std::nullopt;
  const bool user_ok = core::constant_time_eq(presented->username, expected->username.expose());
  const bool pass_ok = core::constant_time_eq(presented->password, expected->password.expose());
  // Bitwise & combines both results without branching on the user name alone.
  if (!(user_ok & pass_ok)) return std::nullopt;
  ClientIdentity identity = ClientIdentity::user(std::string(expected->username.expose()));
  remember_identity(auth, peer, identity);
  return identity;
}

}  // namespace oxbrow::inbound
