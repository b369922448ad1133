#pragma once
// Compiled match expressions and the request they are evaluated against. Matchers are
// immutable once built and shared by every routing thread; evaluation takes no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/ip.hpp"
#include "core/protocol.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "routing/regex.hpp"

namespace oxbrow::routing {

using SharedText = std::shared_ptr<const std::string>;
SharedText share_text(std::string_view text);

enum class RouteTransport : uint8_t { Tcp, Udp, ReverseTcp };
// "tcp", "udp", "reverse_tcp".
std::string_view to_string(RouteTransport transport) noexcept;
std::optional<RouteTransport> route_transport_from_text(std::string_view text) noexcept;

// What routing looks at for one decision. The texts are borrowed from the caller and must
// outlive the decision.
struct RouteRequest {
  std::optional<boost::asio::ip::tcp::endpoint> source;
  core::TargetAddr target;
  std::string_view listener;
  std::optional<std::string_view> identity;
  RouteTransport transport = RouteTransport::Tcp;
  core::InboundProtocol protocol = core::InboundProtocol::Http;
};

// An IP network in CIDR form. The address is kept as written; containment clears or sets
// its host bits.
struct IpNetwork {
  core::IpAddr address;
  uint8_t prefix_len = 0;

  // "10.0.0.0/8", "2001:db8::/32": an address, "/", a decimal prefix within the family's
  // width, nothing around them. The error is "invalid IP address syntax".
  static core::Result<IpNetwork, std::string> parse(std::string_view text);
  // Same family (an IPv4-mapped IPv6 address is IPv6) and inside the network.
  bool contains(const core::IpAddr& ip) const noexcept;
};

class PortMatcher {
 public:
  struct Single {
    uint16_t port;
  };
  // Inclusive; an inverted range (end < start) matches nothing.
  struct Range {
    uint16_t start;
    uint16_t end;
  };
  // Ascending, without duplicates.
  struct Set {
    std::shared_ptr<const std::vector<uint16_t>> ports;
  };
  using Form = std::variant<Single, Range, Set>;

  PortMatcher(Form form) : form_(std::move(form)) {}
  static PortMatcher single(uint16_t port) { return PortMatcher(Single{port}); }
  // Fails with "PortMatcher::Range start ({}) must be <= end ({})" when start > end.
  static core::Result<PortMatcher, std::string> range(uint16_t start, uint16_t end);
  // Sorts and removes duplicates; an empty list matches nothing.
  static PortMatcher set(std::vector<uint16_t> ports);

  bool matches(uint16_t port) const;
  const Form& form() const noexcept { return form_; }

 private:
  Form form_;
};

class Matcher;

// The seventeen node kinds, in their fixed order.
namespace match {
struct Always {};
struct All {
  std::vector<Matcher> children;
};
struct Any {
  std::vector<Matcher> children;
};
struct Not {
  std::shared_ptr<const Matcher> child;
};
// Host patterns are already in normalize_host form.
struct HostExact {
  SharedText host;
};
struct HostSuffix {
  SharedText suffix;
};
struct HostRegex {
  Regex regex;
};
struct DestinationCidr {
  IpNetwork network;
};
struct DestinationPort {
  PortMatcher ports;
};
struct DestinationPortRegex {
  Regex regex;
};
struct SourceCidr {
  IpNetwork network;
};
struct SourcePort {
  PortMatcher ports;
};
struct Listener {
  SharedText name;
};
struct Protocol {
  core::InboundProtocol protocol;
};
struct Identity {
  SharedText identity;
};
struct Transport {
  RouteTransport transport;
};
struct ReverseListener {
  SharedText name;
};
}  // namespace match

enum class MatcherKind : uint8_t {
  Always, All, Any, Not, HostExact, HostSuffix, HostRegex, DestinationCidr, DestinationPort,
  DestinationPortRegex, SourceCidr, SourcePort, Listener, Protocol, Identity, Transport, ReverseListener,
};

class Matcher {
 public:
  using Node = std::variant<match::Always, match::All, match::Any, match::Not, match::HostExact,
                            match::HostSuffix, match::HostRegex, match::DestinationCidr,
                            match::DestinationPort, match::DestinationPortRegex, match::SourceCidr,
                            match::SourcePort, match::Listener, match::Protocol, match::Identity,
                            match::Transport, match::ReverseListener>;

  Matcher(Node node) : node_(std::move(node)) {}

  static Matcher always() { return Matcher(match::Always{}); }
  static Matcher all(std::vector<Matcher> children) { return Matcher(match::All{std::move(children)}); }
  static Matcher any(std::vector<Matcher> children) { return Matcher(match::Any{std::move(children)}); }
  static Matcher negate(Matcher child) {
    return Matcher(match::Not{std::make_shared<const Matcher>(std::move(child))});
  }

  bool matches(const RouteRequest& request) const;
  const Node& node() const noexcept { return node_; }
  MatcherKind kind() const noexcept { return static_cast<MatcherKind>(node_.index()); }

 private:
  bool matches_node(const RouteRequest& request) const;
  Node node_;
};

// The canonical host text: one trailing "." dropped; an IP address in its standard form
// (an IPv4-mapped IPv6 address as the dotted IPv4); otherwise ASCII letters lower-cased.
std::string normalize_host(std::string_view host);

// True when the host equals the suffix or ends with "." and the suffix (ASCII case folded,
// one trailing "." ignored on each).
bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept;

}  // namespace oxbrow::routing
