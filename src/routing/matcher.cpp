/*
 * Decides whether one routing request satisfies a match expression, and turns configured hosts,
 * networks and ports into the forms those tests expect. Matcher::matches strips leading negations
 * and hands the remaining node to matches_node, which visits the variant and recurses through
 * matches for nested children. Host patterns are compared as stored, so they have to pass through
 * normalize_host before a node is built. Evaluation writes no member, which is what lets threads
 * share one tree without a lock.
 */
#include "routing/matcher.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/log.hpp"
#include "routing/enum_text.hpp"

namespace oxbrow::routing {
namespace {

// Indexed by the RouteTransport value, so the order has to follow the enumerators: ReverseTcp is 2
// and reads "reverse_tcp".
constexpr std::array<std::string_view, 3> kTransportTexts = {"tcp", "udp", "reverse_tcp"};

// ASCII only and independent of the locale; bytes of a multi-byte UTF-8 character pass through
// unchanged.
char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test has to come first: std::equal reads as many bytes from b as a has.
bool equal_folded(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold(x) == fold(y);
         });
}

// Removes a single dot, so "a.." becomes "a." and an empty text stays empty.
std::string_view drop_trailing_dot(std::string_view s) noexcept {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The host text the exact and suffix tests compare an IP target by: its standard form,
// with an IPv4-mapped address written as the IPv4 address.
std::string normalized_ip_text(const core::IpAddr& ip) {
  // is_v6 is tested first because to_v6 throws for an IPv4 address.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return core::format_ip(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
  }
  return core::format_ip(ip);
}

bool host_exact_matches(const core::TargetHost& host, std::string_view pattern) {
  if (host.is_ip()) return normalized_ip_text(host.ip()) == pattern;
  return equal_folded(drop_trailing_dot(host.domain_name()), pattern);
}

bool host_suffix_matches(const core::TargetHost& host, std::string_view suffix) {
  if (host.is_ip()) return domain_suffix_matches(normalized_ip_text(host.ip()), suffix);
  return domain_suffix_matches(host.domain_name(), suffix);
}

// Unlike the exact and suffix tests, the expression sees a domain name as it arrived, with its
// case and any trailing dot.
bool host_regex_matches(const core::TargetHost& host, const Regex& regex) {
  if (host.is_ip()) return regex.search(core::format_ip(host.ip()));
  return regex.search(host.domain_name());
}

// A name that is itself an IP literal reaches that address when dialed, so destination
// networks see through it; the target text itself is left as the client wrote it.
bool destination_in(const core::TargetHost& host, const IpNetwork& network) {
  if (host.is_ip()) return network.contains(host.ip());
  // An ordinary name gives no literal and therefore lies in no network.
  const auto literal = core::parse_ip(host.domain_name());
  return literal && network.contains(*literal);
}

// The expression runs over the decimal digits, so 443 is searched as "443". A 16-bit port has at
// most five digits and fits the buffer; to_chars writes no terminator, hence the length taken from
// its end pointer.
bool port_regex_matches(uint16_t port, const Regex& regex) {
  std::array<char, 8> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), port).ptr;
  return regex.search(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

// Joins several lambdas into one visitor. A variant alternative that no lambda accepts is a
// compile error, so a new node kind cannot be forgotten in a visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Copies the text, so the result does not depend on the caller's buffer.
SharedText share_text(std::string_view text) { return std::make_shared<const std::string>(text); }

std::string_view to_string(RouteTransport transport) noexcept {
  return kTransportTexts[static_cast<std::size_t>(transport)];
}

std::optional<RouteTransport> route_transport_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<RouteTransport>(kTransportTexts, text);
}

core::Result<IpNetwork, std::string> IpNetwork::parse(std::string_view text) {
  auto invalid = [] { return core::unexpected(std::string("invalid IP address syntax")); };
  const auto slash = text.find('/');
  // A bare address is refused; a single host has to be written with its full prefix, such as
  // "/32".
  if (slash == std::string_view::npos) return invalid();
  const auto address = core::parse_ip(text.substr(0, slash));
  if (!address) return invalid();
  const std::string_view prefix = text.substr(slash + 1);
  // "/0" is valid but "/08" is not. At most three digits also means the sum below cannot exceed
  // 999, so it never overflows.
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix.front() == '0')) return invalid();
  unsigned value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The limit depends on the family: 33 fails for IPv4 but is fine for IPv6. It also guarantees
  // that the value fits the uint8_t field.
  if (value > (address->is_v4() ? 32u : 128u)) return invalid();
  return IpNetwork{*address, static_cast<uint8_t>(value)};
}

// Requires prefix_len to be within the family's width, as parse ensures; the byte comparison
// relies on it. A prefix of 0 contains every address of the same family.
bool IpNetwork::contains(const core::IpAddr& ip) const noexcept {
  if (ip.is_v4() != address.is_v4()) return false;
  // Comparing the prefix bits of both is the same as network <= ip <= broadcast.
  auto prefix_equal = [this](const unsigned char* a, const unsigned char* b) {
    const unsigned full = prefix_len / 8u;
    const unsigned rest = prefix_len % 8u;
    if (!std::equal(a, a + full, b)) return false;
    // Has to return before a[full] is read: with a /32 IPv4 prefix, full is 4, one past the last
    // byte.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFFu << (8u - rest));
    return (a[full] & mask) == (b[full] & mask);
  };
  if (ip.is_v4()) {
    const auto a = address.to_v4().to_bytes();
    const auto b = ip.to_v4().to_bytes();
    return prefix_equal(a.data(), b.data());
  }
  const auto a = address.to_v6().to_bytes();
  const auto b = ip.to_v6().to_bytes();
  return prefix_equal(a.data(), b.data());
}

// Equal bounds are allowed and match that one port.
core::Result<PortMatcher, std::string> PortMatcher::range(uint16_t start, uint16_t end) {
  if (start > end) return core::unexpected(fmt::format("PortMatcher::Range start ({}) must be <= end ({})", start, end));
  return PortMatcher(Range{start, end});
}

// Sorting comes first because std::unique removes only adjacent duplicates, and matches needs the
// order for its binary search. {443, 80, 443} becomes {80, 443}. Copies of the matcher share the
// one list.
PortMatcher PortMatcher::set(std::vector<uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return PortMatcher(Set{std::make_shared<const std::vector<uint16_t>>(std::move(ports))});
}

bool PortMatcher::matches(uint16_t port) const {
  return std::visit(Overloaded{
                        [port](const Single& s) { return port == s.port; },
                        [port](const Range& r) {
                          // range() refuses such bounds, but a Form can be passed straight to the
                          // constructor, so the case is handled here as well.
                          if (r.end < r.start) {
                            OXBROW_WARN("oxbrow_routing::matcher",
                                        fmt::format("inverted PortMatcher::Range ({}..{}) matches nothing",
                                                    r.start, r.end));
                            return false;
                          }
                          return r.start <= port && port <= r.end;
                        },
                        [port](const Set& s) { return std::binary_search(s.ports->begin(), s.ports->end(), port); },
                    },
                    form_);
}

// Unwinds a chain of Not nodes in a loop, so its length costs no stack. Each one flips the flag:
// three in a row leave inverted true, and the result is the opposite of what the innermost node
// gives.
bool Matcher::matches(const RouteRequest& request) const {
  const Matcher* node = this;
  bool inverted = false;
  while (const auto* n = std::get_if<match::Not>(&node->node_)) {
    inverted = !inverted;
    node = n->child.get();
  }
  return node->matches_node(request) != inverted;
}

// Source and identity tests are false when the request lacks that value, so their negation is true
// for such a request. Callers go through matches, which has already removed any leading Not.
bool Matcher::matches_node(const RouteRequest& r) const {
  return std::visit(
      Overloaded{
          [](const match::Always&) { return true; },
          [&r](const match::All& m) {
            // With no children the result is true; evaluation stops at the first child that fails.
            return std::all_of(m.children.begin(), m.children.end(), [&r](const Matcher& c) { return c.matches(r); });
          },
          [&r](const match::Any& m) {
            // With no children the result is false; evaluation stops at the first child that
            // matches.
            return std::any_of(m.children.begin(), m.children.end(), [&r](const Matcher& c) { return c.matches(r); });
          },
          [&r](const match::Not& m) { return !m.child->matches(r); },
          [&r](const match::HostExact& m) { return host_exact_matches(r.target.host, *m.host); },
          [&r](const match::HostSuffix& m) { return host_suffix_matches(r.target.host, *m.suffix); },
          [&r](const match::HostRegex& m) { return host_regex_matches(r.target.host, m.regex); },
          [&r](const match::DestinationCidr& m) { return destination_in(r.target.host, m.network); },
          [&r](const match::DestinationPort& m) { return m.ports.matches(r.target.port); },
          [&r](const match::DestinationPortRegex& m) { return port_regex_matches(r.target.port, m.regex); },
          [&r](const match::SourceCidr& m) { return r.source && m.network.contains(r.source->address()); },
          [&r](const match::SourcePort& m) { return r.source && m.ports.matches(r.source->port()); },
          [&r](const match::Listener& m) { return r.listener == *m.name; },
          [&r](const match::Protocol& m) { return r.protocol == m.protocol; },
          [&r](const match::Identity& m) { return r.identity && *r.identity == *m.identity; },
          [&r](const match::Transport& m) { return r.transport == m.transport; },
          [&r](const match::ReverseListener& m) {
            // Both conditions are needed: the plain Listener test compares the name alone and
            // accepts any transport.
            return r.transport == RouteTransport::ReverseTcp && r.listener == *m.name;
          },
      },
      node_);
}

std::string normalize_host(std::string_view host) {
  host = drop_trailing_dot(host);
  if (const auto ip = core::parse_ip(host)) return normalized_ip_text(*ip);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), fold);
  return out;
}

// Matches whole labels only. For the suffix "example.com", the host "api.example.com" splits at 15
// - 11 = 4 with a dot at index 3 and matches; "badexample.com" has "d" before the split and does
// not.
bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept {
  host = drop_trailing_dot(host);
  suffix = drop_trailing_dot(suffix);
  if (host.size() == suffix.size()) return equal_folded(host, suffix);
  // Also keeps the subtraction below from wrapping and, with the equal case gone, makes split at
  // least 1.
  if (host.size() < suffix.size()) return false;
  // The byte before the tail is ".", so the split falls on a character boundary.
  const std::size_t split = host.size() - suffix.size();
  return host[split - 1] == '.' && equal_folded(host.substr(split), suffix);
}

}  // namespace oxbrow::routing
