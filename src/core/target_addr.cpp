/*
 * Turns target text into a host and port and back into text. Parsing splits the text, reads the
 * port and then classifies the host: what reads as an IP address becomes one, and an unbracketed
 * host that does not is kept as a domain name. Failures are returned as finished messages that
 * quote the offending input.
 */
#include "core/target_addr.hpp"

#include <ostream>

#include "core/host_port.hpp"

namespace oxbrow::core {

// The kind is tested first because each accessor throws std::bad_variant_access when the host is
// of the other kind.
std::string TargetHost::to_string() const {
  return is_ip() ? format_ip(ip()) : domain_name();
}

// Only quotes and backslashes are escaped, so a"b prints as Domain("a\"b"); control characters
// pass unchanged.
std::string TargetHost::debug() const {
  if (is_ip()) return fmt::format("Ip({})", format_ip(ip()));
  std::string quoted = "\"";
  for (char c : domain_name()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("Domain({})", quoted);
}

Result<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // One leading plus is accepted: "+80" gives 80, while "+" alone is an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
  uint32_t value = 0;
  // After an overflow the scan goes on, so that "99999x" is reported as an invalid digit and
  // "70000" as too large. The value stops growing at that point; it is at most 65535 * 10 + 9 =
  // 655359, which fits in 32 bits.
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    if (!too_large) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return unexpected(std::string("number too large to fit in target type"));
  return static_cast<uint16_t>(value);
}

Result<TargetAddr, std::string> TargetAddr::parse(std::string_view s) {
  const auto split = split_host_port(s);
  if (split.fault == HostPortFault::UnclosedBracket) {
    return unexpected(fmt::format("invalid target format: missing closing ']' in '{}'", s));
  }
  if (split.bracketed && !split.port) {
    return unexpected(fmt::format("invalid target format: missing ':port' after ']' in '{}'", s));
  }
  if (split.fault == HostPortFault::ColonInHost) {
    return unexpected(
        fmt::format("invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)", s));
  }
  if (!split.port) return unexpected(fmt::format("invalid target format: {}", s));
  auto port = parse_port(*split.port);
  if (!port) return unexpected(fmt::format("invalid port '{}': {}", *split.port, port.error()));
  // Brackets promise an address, so text that fails to parse here is an error and does not fall
  // back to a domain name.
  if (split.bracketed) {
    auto ip = parse_ip(split.host);
    if (!ip) return unexpected(fmt::format("invalid IPv6 address '{}': invalid IP address syntax", split.host));
    return TargetAddr{TargetHost(*ip), *port};
  }
  // A NUL would cut the name short in the resolver while rules match the whole text.
  if (split.host.find('\0') != std::string_view::npos) {
    return unexpected(fmt::format("invalid target format: {}", s));
  }
  return from_endpoint(split.host, *port);
}

TargetAddr TargetAddr::from_endpoint(std::string_view host, uint16_t port) {
  if (auto ip = parse_ip(host)) return TargetAddr{TargetHost(*ip), port};
  return TargetAddr{TargetHost::domain(std::string(host)), port};
}

std::string TargetAddr::to_string() const {
  if (host.is_ip() && host.ip().is_v6()) return fmt::format("[{}]:{}", host.to_string(), port);
  return fmt::format("{}:{}", host.to_string(), port);
}

std::string TargetAddr::debug() const {
  return fmt::format("TargetAddr {{ host: {}, port: {} }}", host.debug(), port);
}

std::ostream& operator<<(std::ostream& os, const TargetAddr& t) { return os << t.to_string(); }
std::ostream& operator<<(std::ostream& os, const TargetHost& h) { return os << h.to_string(); }

}  // namespace oxbrow::core
