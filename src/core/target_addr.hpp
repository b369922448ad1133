#pragma once
// The destination of a proxied connection: an IP address or a domain name, and a port.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/ip.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

class TargetHost {
 public:
  struct Domain {
    std::string name;
    bool operator==(const Domain&) const = default;
  };

  TargetHost() : v_(Domain{}) {}
  TargetHost(IpAddr ip) : v_(ip) {}
  TargetHost(Domain d) : v_(std::move(d)) {}
  static TargetHost domain(std::string name) { return TargetHost(Domain{std::move(name)}); }

  bool is_ip() const noexcept { return v_.index() == 0; }
  bool is_domain() const noexcept { return v_.index() == 1; }
  const IpAddr& ip() const { return std::get<0>(v_); }
  const std::string& domain_name() const { return std::get<1>(v_).name; }

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const TargetHost&) const = default;

 private:
  std::variant<IpAddr, Domain> v_;
};

struct TargetAddr {
  TargetHost host;
  uint16_t port = 0;

  // Parses "host:port", "[v6]:port"; the error is the user-facing message.
  static Result<TargetAddr, std::string> parse(std::string_view text);
  // A hop endpoint's host text and port; never fails.
  static TargetAddr from_endpoint(std::string_view host, uint16_t port);

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const TargetAddr&) const = default;
};

// The standard unsigned 16-bit decimal reading; the error is the reason text.
Result<uint16_t, std::string> parse_port(std::string_view text);

std::ostream& operator<<(std::ostream& os, const TargetAddr& t);
std::ostream& operator<<(std::ostream& os, const TargetHost& h);

}  // namespace oxbrow::core

template <>
struct fmt::formatter<oxbrow::core::TargetAddr> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::core::TargetAddr& t, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(t.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<oxbrow::core::TargetHost> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::core::TargetHost& h, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(h.to_string(), ctx);
  }
};
