#pragma once
// Value forms shared by validation and compilation: durations, loopback binds, secrets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/pipeline/load_error.hpp"
#include "core/ip.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"
#include "uri/uri.hpp"

namespace oxbrow::config {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1,000,000,000

  bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
  std::chrono::nanoseconds to_chrono() const noexcept;
  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;
};

// The error is the message text ("unknown duration unit: min").
core::Result<Duration, std::string> parse_duration(std::string_view text);
// As parse_duration; a failure is Invalid at field "duration".
core::Result<Duration, ConfigLoadError> parse_config_duration(std::string_view text);

bool is_loopback_ip(const core::IpAddr& ip) noexcept;
bool is_loopback_bind(std::string_view text);

// "invalid upstream URI: {reason}" with the parser's reason. Every text the reason quotes, other
// than a port number or a single separator, is masked: the parser may have read a password as a
// host or port (`socks5://user:secret`).
std::string invalid_upstream_uri(const uri::UriError& error);

// The process environment, reached through a seam so tests can script it.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// The variable, when named, wins over the literal; an unset or non-UTF-8 variable fails.
core::Result<std::optional<core::SecretString>, ConfigLoadError> resolve_secret(
    const std::optional<core::SecretString>& literal, const std::optional<std::string>& env_name,
    std::string_view field, const EnvLookup& env = process_env());

}  // namespace oxbrow::config
