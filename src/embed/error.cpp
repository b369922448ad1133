/*
 * Renders facade errors as text and gathers the compatibility settings a host can choose. One
 * setting can come from the process environment; the caller passes it to the options factory,
 * which does not read the environment itself.
 */
#include <cstdlib>
#include <cstring>

#include "embed/embed.hpp"
#include "inbound/auth_reuse_cache.hpp"

namespace oxbrow::embed {

std::string EmbedError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "config error: " + text_;
    case Kind::Runtime: return "runtime error: " + text_;
    case Kind::Startup: return "startup error: " + text_;
    case Kind::Reload: return "reload error: " + text_;
    case Kind::Shutdown: return "shutdown error: " + text_;
    case Kind::UnsupportedFeature: return "unsupported feature: " + feature_ + ": " + text_;
    case Kind::Internal: return "internal error: " + text_;
  }
  return text_;
}

bool ssh_insecure_host_keys_enabled() {
  const char* v = std::getenv("OXBROW_SSH_INSECURE_HOST_KEYS");
  if (v == nullptr) return false;
  // The match is exact and case-sensitive: "TRUE" or an empty value leaves host key checking on.
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0;
}

CompatibilityOptions CompatibilityOptions::make(std::chrono::seconds auth_reuse_ttl, bool system_proxy,
                                                bool ssh_insecure_host_keys) {
  CompatibilityOptions o;
  // The cap comes before the conversion because a 64-bit nanosecond count would overflow:
  // 10,000,000,000 s becomes 9,223,372,036 s.
  o.auth_reuse = std::make_shared<inbound::AuthReuseCache>(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::min(auth_reuse_ttl, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()))));
  o.system_proxy = system_proxy;
  o.ssh_insecure_host_keys = ssh_insecure_host_keys;
  return o;
}

}  // namespace oxbrow::embed
