#pragma once
// Records of the `admin` table and its sub-tables.

#include <optional>
#include <string>
#include <vector>

#include "core/secret_string.hpp"

namespace oxbrow::config {

struct AdminBasicAuthConfig {
  std::string user;
  std::optional<core::SecretString> password;
  std::optional<std::string> password_env;

  bool operator==(const AdminBasicAuthConfig&) const = default;
};

struct AdminAuthConfig {
  std::optional<core::SecretString> bearer_token;
  std::optional<std::string> bearer_token_env;
  std::optional<AdminBasicAuthConfig> basic_auth;

  bool operator==(const AdminAuthConfig&) const = default;
};

struct PacConfigToml {
  std::optional<std::string> path;
  std::string proxy;
  std::optional<bool> direct_fallback;
  std::optional<std::vector<std::string>> direct_hosts;
  std::optional<std::vector<std::string>> direct_suffixes;

  bool operator==(const PacConfigToml&) const = default;
};

struct StaticContentToml {
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::string> body;

  bool operator==(const StaticContentToml&) const = default;
};

struct AdminConfig {
  std::optional<std::string> bind;
  std::optional<bool> enabled;
  std::optional<bool> metrics;
  std::optional<AdminAuthConfig> auth;
  std::optional<PacConfigToml> pac;
  std::optional<std::vector<StaticContentToml>> static_content;

  bool operator==(const AdminConfig&) const = default;
};

}  // namespace oxbrow::config
