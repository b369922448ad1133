#pragma once
// Target flows: the egress half of UDP relaying. A flow sends a client's datagrams on towards
// one target and gives its response pump the answers that come back on its socket. Both UDP
// front ends keep their flows in a FlowTable keyed by kind, upstream and target.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/clock.hpp"
#include "core/protocol.hpp"
#include "udp/stats.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/udp_socket.hpp"
#include "protocol/socks/socks_addr.hpp"
#include "routing/upstream.hpp"
#include "udp/error.hpp"

namespace oxbrow::udp {

using protocol::socks::SocksAddr;
using core::UdpEndpoint;
using core::UdpSocket;

// Whether an answer's address names the flow's target: equal ports, and equal addresses with
// an IPv4 address matching its IPv4-mapped form and a domain compared byte for byte, or read
// as an IP literal against an address.
bool same_udp_target(const SocksAddr& a, const SocksAddr& b);

// What a pump hands on for one received datagram.
struct Answer {
  SocksAddr source;
  std::span<const uint8_t> payload;
};

// One flow of any kind. The owner sends through it; its pump reads `socket()` and asks
// `accept` what a received datagram carries. Flows live on their owner's executor.
class TargetFlow {
 public:
  virtual ~TargetFlow() = default;
  // The error's text is discarded by the owners, which count the drop.
  virtual boost::asio::awaitable<core::Result<void, std::string>> send_to(const SocksAddr& target,
                                                                          std::span<const uint8_t> payload) = 0;
  // The answer a datagram from `sender` carries; none drops it. `scratch` may hold the
  // payload when it has to be decrypted or unwrapped.
  virtual std::optional<Answer> accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                                       std::vector<uint8_t>& scratch) = 0;
  // Ends the flow: closes its sockets, which ends its pump, and lets its upstream go.
  virtual void close() = 0;
  virtual const std::shared_ptr<UdpSocket>& socket() const = 0;
  // Whether what the flow rests on has gone (an upstream's control connection ended), so that
  // the owner opens it afresh.
  virtual bool ended() const { return false; }
};

struct DirectFlowOptions {
  UdpEndpoint bind;
  bool allow_private_egress = true;
  const core::Resolver* resolver = &core::system_resolver();
};

// A socket bound to the egress address and connected to the target's resolved address; the
// answers are the whole datagrams, reported as from the target as the client wrote it.
class DirectFlow final : public TargetFlow {
 public:
  static boost::asio::awaitable<core::Result<std::shared_ptr<DirectFlow>, UdpRelayError>> open(
      const SocksAddr& target, const DirectFlowOptions& options);

  boost::asio::awaitable<core::Result<void, std::string>> send_to(const SocksAddr& target,
                                                                  std::span<const uint8_t> payload) override;
  std::optional<Answer> accept(const UdpEndpoint& sender, std::span<const uint8_t> datagram,
                               std::vector<uint8_t>& scratch) override;
  void close() override;
  const std::shared_ptr<UdpSocket>& socket() const override { return socket_; }

  uint64_t datagrams_sent() const noexcept { return datagrams_sent_; }
  uint64_t bytes_sent() const noexcept { return bytes_sent_; }

  DirectFlow(SocksAddr target, std::shared_ptr<UdpSocket> socket) : target_(std::move(target)), socket_(std::move(socket)) {}

 private:
  SocksAddr target_;
  std::shared_ptr<UdpSocket> socket_;
  uint64_t datagrams_sent_ = 0;
  uint64_t bytes_sent_ = 0;
};

// Whether the pump of a flow still reads answers, and when it last got one. Written by the
// pump, read by the owner, both on the owner's executor.
struct PumpState {
  core::Clock::time_point last_answer;
  bool ended = false;
};

// The key a flow is found by. A domain name and the address it resolves to are two keys.
struct FlowKey {
  enum class Kind : uint8_t { Direct, Upstream, Composed };
  Kind kind = Kind::Direct;
  std::string upstream_id;
  SocksAddr target;
  // Upstream only: the protocol of its one hop, so that two protocols behind one upstream id
  // (across a reload) are two flows.
  core::ProtocolKind protocol{};
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept;
};

// A flow that is still opening: the payloads that came for it meanwhile, in arrival order.
struct PendingFlow {
  std::vector<std::vector<uint8_t>> waiting;
  std::size_t waiting_bytes = 0;
};

struct FlowEntry {
  FlowEntry(std::shared_ptr<TargetFlow> flow, core::Clock::time_point now, routing::ActiveUpstream upstream);
  // The entry of a flow that is still opening.
  FlowEntry(std::shared_ptr<PendingFlow> opening, core::Clock::time_point now);
  FlowEntry(FlowEntry&&) noexcept = default;
  FlowEntry& operator=(FlowEntry&&) noexcept = default;
  // Closes the flow, which ends its pump, and releases the upstream.
  ~FlowEntry();

  bool is_open() const noexcept { return flow != nullptr; }

  // None while the flow opens.
  std::shared_ptr<TargetFlow> flow;
  core::Clock::time_point last_activity;
  std::shared_ptr<PumpState> pump;
  routing::ActiveUpstream upstream;
  // Set while the flow opens; the entry is its only owner.
  std::shared_ptr<PendingFlow> opening;
};

using FlowTable = std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>;

// Removes every entry the client has not used for `target_idle_timeout`, and every entry whose
// pump has ended or has read nothing for that long (its later answers would be lost); each
// removal lowers `flows_active`. Returns how many were removed. A flow still opening stays:
// its opening has a deadline of its own.
std::size_t reap_idle_flows(FlowTable& table, core::Clock::time_point now, core::Clock::duration target_idle_timeout,
                            udp::UdpRelayStats::Word& flows_active);

// Removes every entry, lowering `flows_active` for each open one.
void drain_flow_table(FlowTable& table, udp::UdpRelayStats::Word& flows_active);

// The pump of one flow: reads its socket until the socket is closed or fails, and offers each
// accepted answer to `deliver`, which must not wait.
boost::asio::awaitable<void> pump_responses(std::shared_ptr<TargetFlow> flow, std::shared_ptr<PumpState> state,
                                            const core::Clock& clock,
                                            std::function<void(const Answer&)> deliver);

}  // namespace oxbrow::udp
