/*
 * Turns the admin section into runtime settings, with secrets resolved through the environment
 * lookup the caller supplies. The authentication step runs first and its error ends compilation;
 * the remaining sections are copied with defaults and have no error path. The enabled flag is not
 * consulted on the way, so a bad credential stops the load even under enabled = false.
 */
#include "config/compile/common.hpp"
#include "config/compile/compile.hpp"

namespace oxbrow::config {
namespace {

using detail::fail;

CompileResult<AdminAuthSettings> compile_admin_auth(const AdminAuthConfig& auth, const CompileEnv& env) {
  AdminAuthSettings settings;
  auto token = resolve_secret(auth.bearer_token, auth.bearer_token_env, "admin.auth.bearer_token", env.env);
  if (!token) return core::unexpected(std::move(token).error());
  // An absent token is no error yet, since basic_auth may still supply the credential; one that is
  // present but empty is refused.
  if (*token && (*token)->empty()) return fail("admin.auth.bearer_token", "bearer token must not be empty");
  settings.bearer_token = std::move(*token);

  if (auth.basic_auth) {
    const auto& basic = *auth.basic_auth;
    // Tested before the password is resolved, so with both configured this message comes ahead of
    // any password error.
    if (settings.bearer_token) return fail("admin.auth", "configure either bearer_token or basic_auth, not both");
    auto password = resolve_secret(basic.password, basic.password_env, "admin.auth.basic_auth", env.env);
    if (!password) return core::unexpected(std::move(password).error());
    if (!*password) return fail("admin.auth.basic_auth", "basic_auth requires password or password_env");
    if (basic.user.empty() || (*password)->empty()) {
      return fail("admin.auth.basic_auth", "basic_auth user and password must not be empty");
    }
    settings.basic_auth = AdminBasicAuth{basic.user, std::move(**password)};
  }
  // An auth table that yields no credential is an error, which keeps it from compiling to settings
  // that ask for none.
  if (!settings.bearer_token && !settings.basic_auth) {
    return fail("admin.auth", "authentication requires bearer_token or basic_auth");
  }
  return settings;
}

}  // namespace

CompileResult<AdminSettings> compile_admin(const AdminConfig& admin, const CompileEnv& env) {
  AdminSettings settings;
  if (admin.auth) {
    auto auth = compile_admin_auth(*admin.auth, env);
    if (!auth) return core::unexpected(std::move(auth).error());
    settings.auth = std::move(*auth);
  }
  if (admin.pac) {
    const auto& pac = *admin.pac;
    PacSettings p;
    // Keys that are absent leave the PacSettings member at its own default.
    if (pac.path) p.path = *pac.path;
    p.proxy = pac.proxy;
    if (pac.direct_hosts) p.direct_hosts = *pac.direct_hosts;
    if (pac.direct_suffixes) p.direct_suffixes = *pac.direct_suffixes;
    p.direct_fallback = pac.direct_fallback.value_or(true);
    settings.pac = std::move(p);
  }
  if (admin.static_content) {
    for (const auto& entry : *admin.static_content) {
      StaticContentSpec s;
      s.path = entry.path;
      if (entry.content_type) s.content_type = *entry.content_type;
      if (entry.body) s.body = *entry.body;
      settings.static_content.push_back(std::move(s));
    }
  }
  if (admin.bind) settings.bind = *admin.bind;
  settings.enabled = admin.enabled.value_or(true);
  settings.metrics = admin.metrics.value_or(true);
  return settings;
}

}  // namespace oxbrow::config
