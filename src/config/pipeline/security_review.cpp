/*
 * Collects warnings about settings that load but deserve notice; nothing here refuses a document.
 * security_review goes through listeners, the admin server, reverse servers and rules, and the
 * helpers append to its vector, so the result keeps that order. The loader calls it after
 * validation has succeeded, which lets these checks leave malformed input to the validator.
 */
#include "config/pipeline/security_review.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "config/pipeline/validate.hpp"
#include "config/pipeline/value_syntax.hpp"

namespace oxbrow::config {

void review_match_expr(const MatchExprConfig& expr, const std::string& path, std::vector<ConfigWarning>& warnings,
                       std::size_t depth) {
  // Ends the recursion quietly: validate_match_expr has the same limit and reports the excess as a
  // problem.
  if (depth >= kMaxMatchDepth) return;
  if (!expr.is_composite()) {
    const auto& protocol = expr.leaf().protocol;
    // Validation accepts the alias, so this is a warning; its field tells where the leaf stands,
    // such as "rules[2].match.any_of[0].protocol".
    if (protocol && *protocol == "httponly") {
      warnings.push_back({path + ".protocol",
                          "'httponly' is a vexo compatibility alias for 'http' and does not select distinct protocol semantics"});
    }
    return;
  }
  const auto& c = expr.composite();
  if (c.all) {
    for (std::size_t j = 0; j < c.all->size(); ++j) {
      review_match_expr((*c.all)[j], fmt::format("{}.all[{}]", path, j), warnings, depth + 1);
    }
  }
  if (c.any_of) {
    for (std::size_t j = 0; j < c.any_of->size(); ++j) {
      review_match_expr((*c.any_of)[j], fmt::format("{}.any_of[{}]", path, j), warnings, depth + 1);
    }
  }
  if (c.not_) review_match_expr(**c.not_, path + ".not", warnings, depth + 1);
}

// Static routes that a fixed admin page or the PAC file answers in their place (the fixed paths
// that validation refuses outright are not repeated here).
void review_static_routes(const AdminConfig& admin, std::vector<ConfigWarning>& w) {
  if (!admin.static_content) return;
  static constexpr std::array<std::string_view, 2> kShadowing = {"/-/udp", "/-/reverse"};
  // A PAC table without a path counts as "/pac".
  const std::string pac_path = admin.pac ? admin.pac->path.value_or("/pac") : std::string();
  for (std::size_t i = 0; i < admin.static_content->size(); ++i) {
    const std::string& path = (*admin.static_content)[i].path;
    const bool fixed = std::find(kShadowing.begin(), kShadowing.end(), path) != kShadowing.end();
    if (!fixed && path != pac_path) continue;
    // When a path is both a fixed page and the PAC path, the warning names the admin endpoint.
    w.push_back({fmt::format("admin.static_content[{}].path", i),
                 fmt::format("static path {} is never served: the {} answers it", path,
                             fixed ? "admin endpoint" : "PAC file")});
  }
}

std::vector<ConfigWarning> security_review(const ConfigFile& c) {
  std::vector<ConfigWarning> w;
  if (c.listeners) {
    for (std::size_t i = 0; i < c.listeners->size(); ++i) {
      const auto& l = (*c.listeners)[i];
      // One form of credentials is enough to pass, and a loopback bind needs none.
      if (is_loopback_bind(l.bind) || l.auth || l.shadowsocks || l.ssr || l.trojan) continue;
      w.push_back({fmt::format("listeners[{}].bind", i),
                   fmt::format("listener '{}' binds to {} without authentication \xE2\x80\x94 this may expose the proxy "
                               "to untrusted networks",
                               l.name, l.bind)});
    }
  }
  // validate_admin refuses the same case for an enabled admin server, so after validation only a
  // disabled one is left to warn about.
  if (c.admin && c.admin->bind && !is_loopback_bind(*c.admin->bind) && !c.admin->auth) {
    w.push_back({"admin.bind", fmt::format("admin server binds to {} without authentication \xE2\x80\x94 this may "
                                           "expose admin endpoints to untrusted networks",
                                           *c.admin->bind)});
  }
  if (c.admin) review_static_routes(*c.admin, w);
  if (c.reverse_servers) {
    for (std::size_t i = 0; i < c.reverse_servers->size(); ++i) {
      const auto& s = (*c.reverse_servers)[i];
      // A username alone is not enough: it needs a password or the name of a variable, which is
      // not read here.
      const bool authenticated = s.auth_username && (s.auth_password || s.auth_password_env);
      if (is_loopback_bind(s.control_bind) || authenticated) continue;
      w.push_back({fmt::format("reverse_servers[{}].control_bind", i),
                   fmt::format("reverse server '{}' control channel binds to {} without authentication \xE2\x80\x94 "
                               "any client can connect and request proxying",
                               s.id, s.control_bind)});
    }
  }
  if (c.rules) {
    for (std::size_t i = 0; i < c.rules->size(); ++i) {
      const auto& r = (*c.rules)[i];
      // The matcher fields written directly on a rule include no protocol name, so only `match` is
      // walked.
      if (r.match) review_match_expr(*r.match, fmt::format("rules[{}].match", i), w, 0);
    }
  }
  return w;
}

}  // namespace oxbrow::config
