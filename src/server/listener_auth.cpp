/*
 * Both functions key the listener's shared cache by client address, and do nothing unless the kind
 * is CredentialsWithReuse, the address is known and a cache was given, so callers need no checks
 * of their own.
 */
#include "server/listener_auth.hpp"

namespace oxbrow::server {

std::optional<ClientIdentity> lookup_for_listener(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer) {
  if (auth.kind() != ListenerAuth::Kind::CredentialsWithReuse || !peer || !auth.reuse_cache()) return std::nullopt;
  return auth.reuse_cache()->lookup(*peer);
}

void remember_for_listener(const ListenerAuth& auth, const std::optional<core::IpAddr>& peer,
                           const ClientIdentity& identity) {
  if (auth.kind() != ListenerAuth::Kind::CredentialsWithReuse || !peer || !auth.reuse_cache()) return;
  auth.reuse_cache()->remember(*peer, identity);
}

}  // namespace oxbrow::server
