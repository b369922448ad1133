#pragma once
// What a test of the SOCKS5 UDP ASSOCIATE client runs on: one io_context with a manual clock,
// a SOCKS5 server that answers with scripted bytes, and a resolver that answers from a list.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/async/cancellation_token.hpp"
#include "core/clock.hpp"
#include "core/hop.hpp"
#include "core/protocol.hpp"
#include "core/resolver.hpp"

namespace oxbrow::protocol::socks::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Bytes as lower-case hex, two digits each.
inline std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A hop of one protocol, with a user name and password when given.
inline core::Hop hop(core::ProtocolKind kind, std::string host, uint16_t port,
                     std::optional<std::pair<std::string, std::string>> creds = std::nullopt) {
  core::Hop h;
  h.protocols = {kind};
  h.endpoint = {std::move(host), port};
  if (creds) h.credentials = core::HopCredentials{core::SecretString(creds->first), core::SecretString(creds->second)};
  return h;
}

// One io_context with a manual clock; what is still queued runs when it goes.
struct ManualIo {
  net::io_context io;
  core::ManualClock clock;

  ~ManualIo() { settle(); }

  void advance(core::Clock::duration d) {
    clock.advance(d);
    settle();
  }
  // Runs until nothing has happened for a short real-time spell.
  void settle() {
    io.restart();
    while (io.run_one_for(20ms) != 0) {
    }
  }
};

// A SOCKS5 server that reads the greeting and the requests and answers with scripted bytes;
// when `held`, it answers nothing before `go` is cancelled.
struct ScriptedSocks5 {
  net::ip::tcp::acceptor acceptor;
  std::vector<std::vector<uint8_t>> answers;
  std::vector<uint8_t> received;
  bool close_after = false;
  bool held = false;
  core::async::CancellationToken go;
  // The client closed the control connection.
  bool closed = false;

  explicit ScriptedSocks5(net::io_context& io) : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Accepts an association whose relay is `relay`.
  void associate_to(const net::ip::udp::endpoint& relay) {
    std::vector<uint8_t> reply{5, 0, 0};
    if (relay.address().is_v4()) {
      const auto bytes = relay.address().to_v4().to_bytes();
      reply.push_back(1);
      reply.insert(reply.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = relay.address().to_v6().to_bytes();
      reply.push_back(4);
      reply.insert(reply.end(), bytes.begin(), bytes.end());
    }
    reply.push_back(static_cast<uint8_t>(relay.port() >> 8));
    reply.push_back(static_cast<uint8_t>(relay.port() & 0xff));
    answers = {{5, 0}, std::move(reply)};
  }

  net::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(net::use_awaitable);
    for (const auto& answer : answers) {
      std::array<uint8_t, 512> buffer{};
      auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      if (ec) {
        closed = true;
        co_return;
      }
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
      if (held) co_await go.wait_quietly();
      co_await net::async_write(socket, net::buffer(answer), net::as_tuple(net::use_awaitable));
    }
    if (close_after) co_return;
    // Holds the connection, reading whatever else comes, until the client closes it.
    for (;;) {
      std::array<uint8_t, 512> rest{};
      auto [ec, n] = co_await socket.async_read_some(net::buffer(rest), net::as_tuple(net::use_awaitable));
      if (ec) break;
    }
    closed = true;
  }
};

// Names resolve to the addresses given, in that order.
class ScriptedResolver final : public core::Resolver {
 public:
  explicit ScriptedResolver(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  net::awaitable<core::LookupResult> resolve(std::string, std::uint16_t port) const override {
    std::vector<net::ip::tcp::endpoint> found;
    for (const auto& a : addresses_) found.emplace_back(net::ip::make_address(a), port);
    co_return found;
  }

 private:
  std::vector<std::string> addresses_;
};

inline boost::asio::ip::udp::endpoint loopback(const char* host = "127.0.0.1", uint16_t port = 0) {
  return {net::ip::make_address(host), port};
}

// An egress bind address and the peer a flow's socket sends to, and the address that socket is
// bound to or, for a specific address of the other family, the refusal.
struct EgressBindCase {
  const char* bind;
  const char* peer;
  const char* local;
  const char* refusal = "";
};

// A loopback bind keeps a flow of the other family on loopback, a wildcard stays a wildcard.
inline constexpr EgressBindCase kEgressBindCases[] = {
    {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"::1", "::1", "::1"},
    {"127.0.0.1", "::1", "::1"},
    {"127.0.0.2", "::1", "::1"},
    {"::1", "127.0.0.1", "127.0.0.1"},
    {"0.0.0.0", "::1", "::"},
    {"::", "127.0.0.1", "0.0.0.0"},
    // An IPv4-mapped address is IPv4 in the other family's form: so is the bind.
    {"127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    {"0.0.0.0", "::ffff:127.0.0.1", "::ffff:0.0.0.0"},
    {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},
    // A socket bound to a native IPv6 address sends to native IPv6 only, one bound to an
    // IPv4-mapped address to IPv4 only: loopback and wildcard cross over as between families.
    {"::1", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    {"::", "::ffff:127.0.0.1", "::"},
    {"::ffff:127.0.0.1", "::1", "::1"},
    {"::ffff:0.0.0.0", "::1", "::"},
    {"2001:db8::1", "::ffff:127.0.0.1", "",
     "UDP bind address [2001:db8::1]:0 cannot reach the IPv4-mapped address ::ffff:127.0.0.1"},
    {"::ffff:192.0.2.1", "::1", "", "UDP bind address [::ffff:192.0.2.1]:0 cannot reach the IPv6 address ::1"},
    {"192.0.2.1", "::1", "", "UDP bind address 192.0.2.1:0 cannot reach the IPv6 address ::1"},
    {"2001:db8::1", "127.0.0.1", "", "UDP bind address [2001:db8::1]:0 cannot reach the IPv4 address 127.0.0.1"},
};

}  // namespace oxbrow::protocol::socks::testing
