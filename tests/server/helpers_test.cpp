#include <gtest/gtest.h>

#include "protocol/socks/socks_addr.hpp"
#include "server/authority.hpp"
#include "server/connect_failure.hpp"
#include "core/prefixed_stream.hpp"
#include "server/exchange.hpp"

namespace oxbrow::server {
namespace {

TEST(PrefixedStream, HandsThePrefixOutBeforeTheInnerStream) {
  testing::Exchange x;  // only for its event loop
  auto pair = core::make_duplex_pair(x.io().get_executor());
  const std::string prefix = "0123456789abcdefghij";
  auto stream = core::PrefixedStream::make(std::vector<uint8_t>(prefix.begin(), prefix.end()), std::move(pair.second));
  EXPECT_EQ(stream.tcp_socket(), nullptr);
  std::vector<std::size_t> sizes;
  std::string got;
  boost::asio::co_spawn(x.io(), [&]() -> boost::asio::awaitable<void> {
    co_await boost::asio::async_write(pair.first, boost::asio::buffer(std::string_view("XYZ")), boost::asio::use_awaitable);
    char buf[8];
    while (got.size() < 23) {
      auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      sizes.push_back(n);
      got.append(buf, n);
    }
    co_await boost::asio::async_write(stream, boost::asio::buffer(std::string_view("back")), boost::asio::use_awaitable);
    auto [ec, n] = co_await pair.first.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    got.append(buf, n);
  }, boost::asio::detached);
  x.io().run();
  // A read never mixes prefix bytes with fresh ones.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4, 3}));
  EXPECT_EQ(got, prefix + "XYZback");
  EXPECT_FALSE(stream.is_write_vectored());
}

TEST(PrefixedStream, SocketIsReachableOnceThePrefixIsHandedOut) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto stream = core::PrefixedStream::make({'a'}, core::BoxedStream::box(acceptor.accept()));
  EXPECT_EQ(stream.tcp_socket(), nullptr);
  char byte = 0;
  stream.async_read_some(boost::asio::buffer(&byte, 1), [](core::error_code, std::size_t) {});
  io.run();
  EXPECT_EQ(byte, 'a');
  ASSERT_NE(stream.tcp_socket(), nullptr);
  EXPECT_EQ(stream.tcp_socket()->remote_endpoint(), client.local_endpoint());
}

TEST(ParseHttpAuthority, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com:443", "example.com:443"},
      {"example.com", "missing port in authority"},
      {":443", "empty host"},
      {"example.com:", "invalid port: cannot parse integer from empty string"},
      {"example.com:65536", "invalid port: number too large to fit in target type"},
      {"example.com:-1", "invalid port: invalid digit found in string"},
      {"example.com:+80", "example.com:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "missing port"},
      {"[2001:db8::1]x443", "expected ':' between IPv6 address and port"},
      {"[2001:db8::1:443", "unclosed bracket in IPv6 address"},
      {"[xyz]:443", "invalid IPv6 address: invalid IP address syntax"},
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"10.0.0.1:80", "10.0.0.1:80"},
      {"::1:80", "[::1]:80"},
      {"Ex_Ample.COM:1", "Ex_Ample.COM:1"},
      {"a\r\nHost: b:80", "invalid character in authority"},
      {std::string("a\0b:80", 6), "invalid character in authority"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_http_authority(text);
    EXPECT_EQ(r ? r->to_string() : r.error().to_string(), want) << text;
  }
  EXPECT_TRUE(parse_http_authority("10.0.0.1:80")->host.is_ip());
  EXPECT_TRUE(parse_http_authority("Ex_Ample.COM:1")->host.is_domain());
  EXPECT_EQ(parse_connect_authority("example.com").error().to_string(),
            "target address parse error: missing port in authority");
}

TEST(ParseHttp2ConnectAuthority, DefaultsTo443) {
  EXPECT_EQ(parse_http2_connect_authority({"example.com", "", false})->to_string(), "example.com:443");
  EXPECT_EQ(parse_http2_connect_authority({"example.com:8443", "", false})->to_string(), "example.com:8443");
  EXPECT_EQ(parse_http2_connect_authority({std::nullopt, "example.com?x=1", false})->to_string(), "example.com:443");
  EXPECT_FALSE(parse_http2_connect_authority({"[2001:db8::1]", "", false}));
  EXPECT_EQ(parse_http2_connect_authority({std::nullopt, "", false}).error(), "missing H2 CONNECT authority");
}

TEST(TargetFromSocksAddr, KeepsNamesAsNames) {
  using protocol::socks::SocksAddr;
  EXPECT_EQ(SocksAddr(SocksAddr::Ipv4{{1, 2, 3, 4}, 80}).to_target().to_string(), "1.2.3.4:80");
  const auto named = SocksAddr(SocksAddr::Domain{"10.0.0.1", 80}).to_target();
  EXPECT_TRUE(named.host.is_domain());
  SocksAddr::Ipv6 v6{{}, 443};
  v6.octets[15] = 1;
  EXPECT_EQ(SocksAddr(v6).to_target().to_string(), "[::1]:443");
}

TEST(ConnectFailure, Conversions) {
  using core::ChainError;
  using core::ConnectError;
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::refused()).kind(), ConnectFailure::Kind::ConnectionRefused);
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::timed_out()).reason_label(), "timeout");
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::dns("nx")).reason_label(), "dns");
  auto tls = ConnectFailure::from_connect_error(ConnectError::tls("bad cert"));
  EXPECT_EQ(tls.message(), "TLS handshake failed");
  EXPECT_EQ(tls.reason_label(), "io");
  auto reserved = ConnectFailure::from_connect_error(ConnectError::reserved_target(*core::parse_ip("10.0.0.1")));
  EXPECT_EQ(reserved.message(), "reserved target: 10.0.0.1");
  EXPECT_EQ(ConnectFailure::from_connect_error(ConnectError::io(core::IoError::custom("boom"))).message(), "boom");

  auto hop = ConnectFailure::from_chain_error(ChainError::hop_connect(1, "127.0.0.1:1080", ConnectError::refused()));
  EXPECT_EQ(hop.kind(), ConnectFailure::Kind::Hop);
  EXPECT_EQ(hop.hop_index(), 1u);
  EXPECT_EQ(hop.reason_label(), "handshake");
  ASSERT_NE(hop.cause(), nullptr);
  EXPECT_EQ(hop.cause()->kind(), ConnectFailure::Kind::ConnectionRefused);
  const ConnectFailure copy = hop;
  EXPECT_EQ(copy.cause()->kind(), ConnectFailure::Kind::ConnectionRefused);
  auto handshake =
      ConnectFailure::from_chain_error(ChainError::hop_handshake(0, "socks5", core::AnyError("method negotiation failed")));
  EXPECT_EQ(handshake.cause()->message(), "method negotiation failed");
  EXPECT_EQ(ConnectFailure::from_chain_error(ChainError::empty_chain()).message(), "empty chain");
  EXPECT_EQ(ConnectFailure::from_chain_error(ChainError::invalid_chain("x")).message(), "invalid chain: x");
  EXPECT_EQ(ConnectFailure(ConnectFailure::Kind::PolicyDenied).reason_label(), "policy_denied");
}

}  // namespace
}  // namespace oxbrow::server
