#include "core/target_addr.hpp"

#include <algorithm>
#include <ostream>

namespace oxbrow::core {

std::string TargetHost::to_string() const {
  return is_ip() ? format_ip(ip()) : domain_name();
}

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
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
  uint32_t value = 0;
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
  auto port_error = [](std::string_view port, const std::string& reason) {
    return unexpected(fmt::format("invalid port '{}': {}", port, reason));
  };
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']', 1);
    if (close == std::string_view::npos) {
      return unexpected(fmt::format("invalid target format: missing closing ']' in '{}'", s));
    }
    const std::string_view host = s.substr(1, close - 1);
    if (close + 1 >= s.size() || s[close + 1] != ':') {
      return unexpected(fmt::format("invalid target format: missing ':port' after ']' in '{}'", s));
    }
    const std::string_view port_text = s.substr(close + 2);
    auto port = parse_port(port_text);
    if (!port) return port_error(port_text, port.error());
    auto ip = parse_ip(host);
    if (!ip) return unexpected(fmt::format("invalid IPv6 address '{}': invalid IP address syntax", host));
    return TargetAddr{TargetHost(*ip), *port};
  }
  const auto colons = std::count(s.begin(), s.end(), ':');
  if (colons >= 2) {
    return unexpected(
        fmt::format("invalid target format: unbracketed IPv6 literal in '{}' (use [addr]:port)", s));
  }
  if (colons == 0) return unexpected(fmt::format("invalid target format: {}", s));
  const auto colon = s.find(':');
  const std::string_view host = s.substr(0, colon);
  const std::string_view port_text = s.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return port_error(port_text, port.error());
  // A NUL would cut the name short in the resolver while rules match the whole text.
  if (host.find('\0') != std::string_view::npos) {
    return unexpected(fmt::format("invalid target format: {}", s));
  }
  return from_endpoint(host, *port);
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
