/*
 * Runs the SOCKS5 UDP ASSOCIATE client against a scripted server on loopback and checks the relay
 * address it reports, the bytes it sends, the local address its UDP socket gets, and how it fails
 * or ends. The tests that open connections spawn the server's coroutine and the client's on one
 * io_context; the client leaves its outcome in an object outside its coroutine, and settle() runs
 * both sides before anything is checked. The handshake limit follows the manual clock, so it
 * passes only when a test advances it. The address encoder is checked alone, on a plain buffer.
 */
#include "protocol/socks/udp_associate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/udp_socket.hpp"
#include "protocol/socks/udp_associate_fixture.hpp"

namespace oxbrow::protocol::socks {
namespace {

using namespace testing;

TEST(AssociateSocks5Udp, NegotiatesAndReportsEachRefusal) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> creds;
    std::vector<std::vector<uint8_t>> answers;
    std::string expected;
    std::string sent;
  };
  // A granted reply: version 5, status 0, a reserved 0, type 1 for IPv4, four address bytes, then
  // the port with its high byte first, so 0x9c 0x40 is 0x9c40 = 40000.
  const std::vector<uint8_t> ok_reply{5, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0x40};
  const std::vector<uint8_t> unspecified_reply{5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x40};
  const Case cases[] = {
      {std::nullopt, {{5, 0}, ok_reply}, "127.0.0.1:40000", "050100" "05030001000000000000"},
      {std::nullopt, {{5, 0}, unspecified_reply}, "127.0.0.1:40000", "050100" "05030001000000000000"},
      {std::nullopt, {{5, 2}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::nullopt, {{5, 0xff}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::nullopt, {{4, 0}}, "SOCKS5 method negotiation rejected", "050100"},
      {std::pair{"u", "p"}, {{5, 2}, {1, 0}, ok_reply}, "127.0.0.1:40000", "05020002" "0101750170" "05030001000000000000"},
      {std::pair{"u", "p"}, {{5, 0}, ok_reply}, "127.0.0.1:40000", "05020002" "05030001000000000000"},
      {std::pair{"u", "p"}, {{5, 2}, {1, 1}}, "SOCKS5 authentication failed", "05020002" "0101750170"},
      {std::pair{"u", "p"}, {{5, 2}, {5, 0}}, "SOCKS5 authentication failed", "05020002" "0101750170"},
      {std::pair{"u", std::string(256, 'p')}, {{5, 2}}, "credential too long for SOCKS5 encoding", "05020002"},
      {std::nullopt, {{5, 0}, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}, "SOCKS5 UDP ASSOCIATE rejected: 1", ""},
      {std::nullopt, {{5, 0}, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}, "malformed SOCKS5 reply", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 5}}, "UDP relay address invalid", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 0}}, "UDP relay address invalid", ""},
      // A named relay is resolved (the scripted resolver answers 127.0.0.1); a name that is not
      // UTF-8 is refused before any lookup.
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 5, 'r', 'e', 'l', 'a', 'y', 0x9c, 0x41}}, "127.0.0.1:40001", ""},
      {std::nullopt, {{5, 0}, {5, 0, 0, 3, 2, 0xc3, 0x28, 0x9c, 0x40}}, "UDP relay address invalid", ""},
  };
  const ScriptedResolver resolver({"127.0.0.1"});
  for (const auto& c : cases) {
    ManualIo f;
    ScriptedSocks5 server(f.io);
    server.answers = c.answers;
    net::co_spawn(f.io, server.serve(), net::detached);
    auto result = std::make_shared<std::string>();
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", server.port(), c.creds);
          const net::ip::udp::endpoint bind = loopback();
          auto association =
              co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, resolver);
          if (!association) {
            *result = association.error().to_string();
            co_return;
          }
          *result = fmt::format("{}:{}", association->relay_addr.address().to_string(), association->relay_addr.port());
          association->token.cancel();
        },
        net::detached);
    f.settle();
    EXPECT_EQ(*result, c.expected);
    // An empty `sent` leaves the bytes unchecked. The server records one read per scripted answer
    // and drops what comes later, so the comparison covers the messages up to the last answer
    // only; with the 256-byte password that is the greeting alone.
    if (!c.sent.empty()) {
      EXPECT_EQ(hex(server.received), c.sent) << c.expected;
    }
  }
}

TEST(AssociateSocks5Udp, BindsTheSocketForTheRelaysFamilyFromTheEgressAddress) {
  for (const auto& c : kEgressBindCases) {
    SCOPED_TRACE(fmt::format("{} towards {}", c.bind, c.peer));
    ManualIo f;
    // Bound before the reply is scripted, because associate_to() needs the port the system picked
    // for port 0. An IPv4-mapped peer keeps its 16-byte form there and goes out as type 4, not
    // type 1.
    net::ip::udp::socket relay(f.io, loopback(c.peer));
    ScriptedSocks5 server(f.io);
    server.associate_to(relay.local_endpoint());
    net::co_spawn(f.io, server.serve(), net::detached);
    auto result = std::make_shared<std::string>();
    net::co_spawn(
        f.io,
        [&]() -> net::awaitable<void> {
          const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", server.port());
          auto association = co_await associate_socks5_udp(upstream, std::chrono::seconds(10), loopback(c.bind),
                                                          f.clock, core::system_resolver());
          if (!association) {
            *result = association.error().to_string();
            co_return;
          }
          const std::vector<uint8_t> datagram{0, 0, 0, 1, 10, 0, 0, 1, 0, 53};
          auto sent = co_await core::send_datagram(*association->socket, datagram, association->relay_addr);
          *result = fmt::format("{} {}", association->socket->local_endpoint().address().to_string(),
                                sent ? "sent" : sent.error().to_string());
          association->token.cancel();
        },
        net::detached);
    f.settle();
    // The refusal is an empty string unless the table sets one, so its first character tells the
    // outcomes apart. The table holds the text without the prefix that the error's to_string()
    // puts before it.
    if (*c.refusal) {
      EXPECT_EQ(*result, fmt::format("I/O error: {}", c.refusal));
      continue;
    }
    EXPECT_EQ(*result, fmt::format("{} sent", c.local));
    EXPECT_EQ(relay.available(), 10u) << "the datagram reached the relay";
  }
}

TEST(WriteSocks5Address, WritesEachFormAndRefusesANameOverTheLimit) {
  struct Case {
    core::TargetAddr address;
    std::string written;  // hex after the two bytes already in the buffer; empty: refused
  };
  // Type 1 is IPv4, 4 is IPv6 and 3 is a name with its length in one byte: "a.test" gives 03 06,
  // 255 characters still fit as ff, and 256 do not.
  const Case cases[] = {
      {{core::TargetHost(net::ip::make_address("0.0.0.0")), 0}, "01000000000000"},
      {{core::TargetHost(net::ip::make_address("::1")), 443}, "04" "00000000000000000000000000000001" "01bb"},
      {core::TargetAddr::from_endpoint("a.test", 80), "0306" "612e74657374" "0050"},
      {core::TargetAddr::from_endpoint(std::string(255, 'n'), 1), "03ff" + hex(std::vector<uint8_t>(255, 'n')) + "0001"},
      {core::TargetAddr::from_endpoint(std::string(256, 'n'), 1), ""},
  };
  for (const auto& c : cases) {
    // The address has to be appended behind these two bytes, and a refused name must leave them as
    // the whole content.
    std::vector<uint8_t> buffer{5, 3};
    auto written = write_socks5_address(c.address, buffer);
    if (c.written.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), Socks5UpstreamError::Kind::DomainTooLong);
      EXPECT_EQ(written.error().to_string(), "domain too long for SOCKS5 encoding");
      EXPECT_EQ(hex(buffer), "0503");
      continue;
    }
    ASSERT_TRUE(written) << c.address.to_string();
    EXPECT_EQ(hex(buffer), "0503" + c.written) << c.address.to_string();
  }
}

TEST(AssociateSocks5Udp, SilentServerTimesOutAndClosedControlEndsTheAssociation) {
  ManualIo f;
  ScriptedSocks5 silent(f.io);
  net::co_spawn(f.io, silent.serve(), net::detached);
  auto result = std::make_shared<std::string>();
  net::co_spawn(
      f.io,
      [&]() -> net::awaitable<void> {
        const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", silent.port());
        const net::ip::udp::endpoint bind = loopback();
        auto association =
            co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, core::system_resolver());
        *result = association ? "associated" : association.error().to_string();
      },
      net::detached);
  f.settle();
  // The settle() before this lets the client start its handshake, so that its wait has begun when
  // the clock moves. The step equals the limit passed above: reaching 10 seconds is enough to time
  // out.
  f.advance(std::chrono::seconds(10));
  EXPECT_EQ(*result, "handshake timed out");

  ScriptedSocks5 closing(f.io);
  closing.answers = {{5, 0}, {5, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0x40}};
  // With this set, serve() returns after the second answer and its socket goes with it, so the
  // control connection closes right after the grant.
  closing.close_after = true;
  net::co_spawn(f.io, closing.serve(), net::detached);
  // The association is local to the client's coroutine; the token is kept here so that it can be
  // checked after that coroutine has ended.
  auto token = std::make_shared<std::optional<core::async::CancellationToken>>();
  net::co_spawn(
      f.io,
      [&]() -> net::awaitable<void> {
        const core::Hop upstream = hop(core::ProtocolKind::Socks5, "127.0.0.1", closing.port());
        const net::ip::udp::endpoint bind = loopback();
        auto association =
            co_await associate_socks5_udp(upstream, std::chrono::seconds(10), bind, f.clock, core::system_resolver());
        if (association) token->emplace(association->token);
      },
      net::detached);
  f.settle();
  // An empty optional means the association failed, and going on would dereference it.
  ASSERT_TRUE(*token);
  EXPECT_TRUE((*token)->is_cancelled());
}

}  // namespace
}  // namespace oxbrow::protocol::socks
