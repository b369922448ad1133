/*
 * Opens direct flows, moves datagrams through them and retires them from the flow table. Opening
 * goes from resolving to the policy check, binding and connecting; afterwards the owner sends on
 * the socket while a pump coroutine reads the same one. The pump reports through a shared
 * PumpState, which the idle sweep reads to find flows that no longer answer. Erasing an entry
 * closes its flow, and the failed receive then ends the pump. None of this takes a lock, so it has
 * to stay on one executor.
 */
#include "udp/flow.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ip.hpp"
#include "core/gauge.hpp"
#include "udp/policy.hpp"

namespace oxbrow::udp {
namespace {

namespace net = boost::asio;

// None only for a name that is not an address literal; nothing is looked up here.
std::optional<core::IpAddr> ip_of(const SocksAddr& a) {
  if (a.is_ipv4()) return core::IpAddr(net::ip::address_v4(a.ipv4().octets));
  if (a.is_ipv6()) return core::IpAddr(net::ip::address_v6(a.ipv6().octets));
  // An address literal written as a name: dotted IPv4 first, then the IPv6 forms.
  return core::parse_ip(a.domain().name);
}

// Turns ::ffff:a.b.c.d into a.b.c.d, so that both spellings of one IPv4 address compare equal.
core::IpAddr unmapped(const core::IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  return ip;
}

// The text a target is resolved from: "host:port", IPv6 in brackets with every group written.
std::string resolve_text_host(const SocksAddr& target) {
  std::string host = target.host_string();
  if (target.is_ipv6()) host = host.substr(1, host.size() - 2);
  return host;
}

// The first address of the socket's family, else the first address.
const net::ip::tcp::endpoint& preferred(const std::vector<net::ip::tcp::endpoint>& found, bool v6) {
  for (const auto& e : found) {
    if (e.address().is_v6() == v6) return e;
  }
  // `found` must not be empty; DirectFlow::open returns UnresolvedTarget before it gets here.
  return found.front();
}

}  // namespace

bool same_udp_target(const SocksAddr& a, const SocksAddr& b) {
  if (a.port() != b.port()) return false;
  // Two names are compared as text without being parsed, so two spellings of one address literal
  // count as different targets.
  if (a.is_domain() && b.is_domain()) return a.domain().name == b.domain().name;
  const auto ia = ip_of(a);
  const auto ib = ip_of(b);
  // A name that is not a literal never matches an address, even one it would resolve to.
  if (!ia || !ib) return false;
  // An IPv4-compatible form (::a.b.c.d) stays IPv6 and so never equals an IPv4 address.
  return unmapped(*ia) == unmapped(*ib);
}

net::awaitable<core::Result<std::shared_ptr<DirectFlow>, UdpRelayError>> DirectFlow::open(
    const SocksAddr& target, const DirectFlowOptions& options) {
  net::ip::tcp::endpoint resolved;
  // Every domain takes the other branch, even one spelled as an address, and so goes through the
  // resolver and the check after it.
  if (const auto ip = target.is_domain() ? std::nullopt : ip_of(target)) {
    resolved = {*ip, target.port()};
  } else {
    std::string host = resolve_text_host(target);
    auto found = co_await options.resolver->resolve(std::move(host), target.port());
    if (!found) co_return core::unexpected(UdpRelayError::io(core::IoError::custom(found.error())));
    if (found->empty()) co_return core::unexpected(UdpRelayError(UdpRelayError::Kind::UnresolvedTarget));
    resolved = preferred(*found, options.bind.address().is_v6());
    // The name passed the policy unresolved; what it names must pass too.
    auto allowed = check_resolved_target(resolved.address(), resolved.port(), options.allow_private_egress);
    if (!allowed) co_return core::unexpected(allowed.error());
  }
  // The target's family decides the socket's, as for every other flow.
  auto bound = co_await core::bind_udp_socket_towards(options.bind, resolved.address());
  if (!bound) co_return core::unexpected(UdpRelayError::io(bound.error()));
  boost::system::error_code ec;
  (*bound)->connect(UdpEndpoint(resolved.address(), resolved.port()), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so the system hands over only that
  // peer's datagrams. That is why `accept` can ignore the sender.
  if (ec) co_return core::unexpected(UdpRelayError::io(core::IoError::from_error_code(ec)));
  co_return std::make_shared<DirectFlow>(target, std::move(*bound));
}

net::awaitable<core::Result<void, std::string>> DirectFlow::send_to(const SocksAddr&, std::span<const uint8_t> payload) {
  // No destination is given because the socket is connected, and the target argument is ignored
  // for the same reason.
  auto sent = co_await core::send_datagram(*socket_, payload, std::nullopt);
  if (!sent) co_return core::unexpected(UdpRelayError::io(sent.error()).to_string());
  ++datagrams_sent_;
  bytes_sent_ += payload.size();
  co_return core::Result<void, std::string>{};
}

std::optional<Answer> DirectFlow::accept(const UdpEndpoint&, std::span<const uint8_t> datagram, std::vector<uint8_t>&) {
  // The payload is a view of the caller's buffer, not a copy, and holds only until that buffer is
  // reused.
  return Answer{target_, datagram};
}

void DirectFlow::close() {
  boost::system::error_code ignored;
  // Closing makes the pump's pending receive complete with an error, which is what ends its loop.
  socket_->close(ignored);
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  // Kind is at most 2, so shifted by one it stays within bits 1 and 2, below the protocol, which
  // starts at bit 3. A field added to FlowKey's equality may be left out here, but one removed
  // from it must go here too, or equal keys could hash apart.
  std::size_t h = std::hash<std::string>{}(key.upstream_id) ^ (static_cast<std::size_t>(key.kind) << 1) ^
                  (static_cast<std::size_t>(key.protocol) << 3);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const SocksAddr& t = key.target;
  mix(t.port());
  if (t.is_domain()) {
    mix(std::hash<std::string>{}(t.domain().name));
  } else if (t.is_ipv4()) {
    // The length is passed explicitly because an address may contain zero bytes.
    mix(std::hash<std::string_view>{}({reinterpret_cast<const char*>(t.ipv4().octets.data()), 4}));
  } else {
    mix(std::hash<std::string_view>{}({reinterpret_cast<const char*>(t.ipv6().octets.data()), 16}));
  }
  return h;
}

// The last answer starts at the opening time, which gives a new flow the whole idle timeout to
// receive its first datagram.
FlowEntry::FlowEntry(std::shared_ptr<TargetFlow> f, core::Clock::time_point now, routing::ActiveUpstream up)
    : flow(std::move(f)), last_activity(now), pump(std::make_shared<PumpState>(PumpState{now, false})),
      upstream(std::move(up)) {}

// The pump stays null here, so `is_open()` has to be checked before it is read.
FlowEntry::FlowEntry(std::shared_ptr<PendingFlow> pending, core::Clock::time_point now)
    : last_activity(now), opening(std::move(pending)) {}

FlowEntry::~FlowEntry() {
  // The flow is null while the entry is opening and after it was moved from, so moving an entry
  // does not close the flow it handed over.
  if (flow) flow->close();
}

std::size_t reap_idle_flows(FlowTable& table, core::Clock::time_point now, core::Clock::duration target_idle_timeout,
                            udp::UdpRelayStats::Word& flows_active) {
  const auto idle_for = [now](core::Clock::time_point since) {
    // A timestamp later than `now` counts as no idle time instead of a negative one.
    return since > now ? core::Clock::duration::zero() : now - since;
  };
  std::size_t removed = 0;
  for (auto it = table.begin(); it != table.end();) {
    const FlowEntry& entry = it->second;
    if (!entry.is_open()) {
      ++it;
      continue;
    }
    const bool idle = idle_for(entry.last_activity) >= target_idle_timeout;
    // Checked apart from the client's activity: with a timeout of 60 s, a flow used 1 s ago whose
    // last datagram arrived 60 s ago is not idle but is deaf, and goes.
    const bool deaf = entry.pump->ended || entry.flow->ended() || idle_for(entry.pump->last_answer) >= target_idle_timeout;
    if (idle || deaf) {
      // Destroys the entry and so closes its flow; `entry` dangles from here on, and the loop
      // continues from the iterator that erase returns.
      it = table.erase(it);
      core::saturating_decrement(flows_active);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void drain_flow_table(FlowTable& table, udp::UdpRelayStats::Word& flows_active) {
  // Counted before the clear, while it can still be seen which entries are open.
  for (const auto& [key, entry] : table) {
    if (entry.is_open()) core::saturating_decrement(flows_active);
  }
  table.clear();
}

// The flow and state are held by value, so they outlive a table entry erased while a receive is
// pending. The clock is only a reference and must outlast the coroutine.
net::awaitable<void> pump_responses(std::shared_ptr<TargetFlow> flow, std::shared_ptr<PumpState> state,
                                    const core::Clock& clock, std::function<void(const Answer&)> deliver) {
  std::vector<uint8_t> buffer(protocol::socks::kMaxUdpPacket);
  std::vector<uint8_t> scratch;
  const std::shared_ptr<UdpSocket> socket = flow->socket();
  UdpEndpoint sender;
  for (;;) {
    // The error comes back as a value, so closing the socket ends the loop without an exception.
    auto [ec, n] = co_await socket->async_receive_from(net::buffer(buffer), sender, net::as_tuple(net::use_awaitable));
    if (ec) break;
    // Set before `accept` decides, so a datagram it drops still shows that the flow is being read.
    state->last_answer = clock.now();
    // The answer may point into `buffer` or `scratch`, which the next round reuses, so `deliver`
    // must copy whatever it keeps.
    if (auto answer = flow->accept(sender, std::span<const uint8_t>(buffer.data(), n), scratch)) deliver(*answer);
  }
  // The pump does not touch the table; this flag lets the owner find the entry and remove it.
  state->ended = true;
}

}  // namespace oxbrow::udp
