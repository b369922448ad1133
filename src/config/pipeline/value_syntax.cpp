/*
 * Turns configuration text into checked values: durations, loopback decisions about bind
 * addresses, upstream URI errors made fit to show, and secrets from a variable or a literal. A
 * duration is trimmed, split at its first letter into number and unit, and held as seconds plus
 * nanoseconds until it is converted to 64-bit nanoseconds. Parse failures come back as result
 * values. The functions share no mutable state and need no call order.
 */
#include "config/pipeline/value_syntax.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/encoding.hpp"
#include "core/host_port.hpp"
#include "core/socket_address.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::config {
namespace {

// Decodes the code point at byte offset i; advances i. Invalid bytes count as one non-letter.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Both ends are trimmed by whole code points, and an invalid byte stops the trimming. If all is
// white space, start reaches the end, the second loop is skipped and the result is empty.
std::string_view trim_unicode_space(std::string_view s) {
  int32_t start = 0;
  while (start < static_cast<int32_t>(s.size())) {
    int32_t next = start;
    const UChar32 c = next_code_point(s, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = static_cast<int32_t>(s.size());
  while (end > start) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// One leading '+' is allowed; a sign alone, a '-', a space or a decimal point gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently. After
    // 1844674407370955161 a digit 5 gives exactly the maximum and passes, while a 6 lowers the
    // limit by one and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  // The limit, 9223372035, is one below the whole seconds that fit, which leaves room for nanos;
  // larger values saturate instead of overflowing.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000LL) - 1;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<int64_t>(secs)) + std::chrono::nanoseconds(nanos);
}

core::Result<Duration, std::string> parse_duration(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return core::unexpected(std::string("empty duration"));
  std::size_t unit_at = std::string_view::npos;
  // Stepping by code point finds a multi-byte unit at its first byte. There is one split only, so
  // "1m30s" becomes 1 with the unknown unit "m30s", and "5 s" fails because its number keeps the
  // space.
  for (int32_t i = 0; i < static_cast<int32_t>(trimmed.size());) {
    const int32_t here = i;
    const UChar32 c = next_code_point(trimmed, i);
    if (c >= 0 && u_isUAlphabetic(c)) {
      unit_at = static_cast<std::size_t>(here);
      break;
    }
  }
  if (unit_at == std::string_view::npos) {
    return core::unexpected(fmt::format("missing unit in duration: {}", trimmed));
  }
  const std::string_view number = trimmed.substr(0, unit_at);
  const std::string_view unit = trimmed.substr(unit_at);
  const auto n = parse_u64(number);
  if (!n) return core::unexpected(fmt::format("invalid duration value: {}", number));
  const uint64_t v = *n;
  auto scaled = [&](uint64_t factor) -> core::Result<Duration, std::string> {
    if (v > std::numeric_limits<uint64_t>::max() / factor) {
      return core::unexpected(fmt::format("duration overflow: {}{}", v, unit));
    }
    return Duration{v * factor, 0};
  };
  // Division and remainder keep nanos below 1,000,000,000 and cannot overflow: "1500ms" gives 1
  // second and 500 * 1000000 = 500000000 nanos.
  if (unit == "ns") return Duration{v / 1000000000, static_cast<uint32_t>(v % 1000000000)};
  if (unit == "us" || unit == "\xCE\xBCs") return Duration{v / 1000000, static_cast<uint32_t>(v % 1000000 * 1000)};
  if (unit == "ms") return Duration{v / 1000, static_cast<uint32_t>(v % 1000 * 1000000)};
  if (unit == "s") return Duration{v, 0};
  if (unit == "m") return scaled(60);
  if (unit == "h") return scaled(3600);
  if (unit == "d") return scaled(86400);
  return core::unexpected(fmt::format("unknown duration unit: {}", unit));
}

core::Result<Duration, ConfigLoadError> parse_config_duration(std::string_view text) {
  auto d = parse_duration(text);
  if (!d) return core::unexpected(ConfigLoadError::invalid("duration", d.error()));
  return *d;
}

bool is_loopback_ip(const core::IpAddr& ip) noexcept {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  const auto v6 = ip.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

// Names are not resolved: besides loopback addresses only "localhost", in any ASCII letter case,
// is accepted, and text that fits no form gives false.
bool is_loopback_bind(std::string_view text) {
  const auto valid_port = [](std::string_view p) { return core::parse_port(p).has_value(); };
  // A whole socket address: "a.b.c.d:port" or "[v6]:port".
  if (auto address = core::parse_socket_address(text, {.port_sign = true})) return is_loopback_ip(address->address());
  if (auto ip = core::parse_ip(text)) return is_loopback_ip(*ip);

  // The host before a valid port (a bracketed one may stand alone), else the whole text.
  const auto split = core::split_host_port(text);
  const bool port_ok = split.port ? valid_port(*split.port) : split.bracketed;
  const bool host_ok = split.bracketed ? split.fault == core::HostPortFault::None : !split.host.empty();
  // With an unusable port the whole text is compared, so "localhost:abc" is not loopback while
  // plain "localhost" is.
  const std::string_view host = port_ok && host_ok ? split.host : text;
  auto lower_equals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  if (lower_equals(host, "localhost")) return true;
  if (auto ip = core::parse_ip(host)) return is_loopback_ip(*ip);
  return false;
}

std::string invalid_upstream_uri(const uri::UriError& error) {
  if (error.kind() == uri::UriError::Kind::UnsupportedProtocol) {
    return "invalid upstream URI: unsupported protocol: " + uri::redact_uri(error.payload());
  }
  const std::string reason = error.to_string();
  std::string out = "invalid upstream URI: ";
  std::size_t at = 0;
  // Each pass copies the text through an opening quote, then the quoted part or its mask, then the
  // closing quote: '8080' stays, 'secret' becomes '****'. When no quoted pair is left, the rest is
  // appended and the loop ends.
  for (;;) {
    const auto open = reason.find('\'', at);
    const auto close = open == std::string::npos ? std::string::npos : reason.find('\'', open + 1);
    if (close == std::string::npos) return out + reason.substr(at);
    const std::string_view quoted = std::string_view(reason).substr(open + 1, close - open - 1);
    // The empty check is needed because find_first_not_of also returns npos for empty text, which
    // would then pass as a port.
    const bool port = !quoted.empty() && quoted.find_first_not_of("0123456789") == std::string_view::npos;
    // One character is a separator the parser names.
    const bool shown = port || quoted.size() == 1;
    out += reason.substr(at, open + 1 - at);
    out += shown ? quoted : std::string_view("****");
    out += '\'';
    at = close + 1;
  }
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

core::Result<std::optional<core::SecretString>, ConfigLoadError> resolve_secret(
    const std::optional<core::SecretString>& literal, const std::optional<std::string>& env_name,
    std::string_view field, const EnvLookup& env) {
  // A failing variable is an error even when a literal is given; there is no fallback. A variable
  // set to empty text counts as set.
  if (env_name) {
    auto value = env(*env_name);
    if (!value || !core::is_valid_utf8(*value)) {
      return core::unexpected(ConfigLoadError::invalid(
          field, fmt::format("environment variable '{}' not set (referenced by auth_password_env)", *env_name)));
    }
    core::SecretString secret(*value);
    std::fill(value->begin(), value->end(), '\0');
    return std::optional<core::SecretString>(std::move(secret));
  }
  if (literal) return std::optional<core::SecretString>(*literal);
  // Having neither source is a success without a value.
  return std::optional<core::SecretString>();
}

}  // namespace oxbrow::config
