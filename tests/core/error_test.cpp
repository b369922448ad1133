#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "core/error.hpp"

namespace oxbrow::core {
namespace {

TEST(Errors, ConnectErrorTexts) {
  EXPECT_EQ(ConnectError::refused().to_string(), "connection refused");
  EXPECT_EQ(ConnectError::timed_out().to_string(), "connection timed out");
  EXPECT_EQ(ConnectError::dns("no addresses found").to_string(), "DNS resolution failed: no addresses found");
  EXPECT_EQ(ConnectError::tls("bad cert").to_string(), "TLS handshake failed: bad cert");
  EXPECT_EQ(ConnectError::reserved_target(*parse_ip("::1")).to_string(), "reserved or private target IP: ::1");
  EXPECT_EQ(ConnectError::io(IoError::from_errno(ECONNREFUSED)).to_string(),
            "IO error: Connection refused (os error 111)");
}

TEST(Errors, ChainErrorTexts) {
  EXPECT_EQ(ChainError::hop_connect(0, "10.0.0.1:1080", ConnectError::refused()).to_string(),
            "hop 0: connection to 10.0.0.1:1080 failed: connection refused");
  EXPECT_EQ(ChainError::hop_handshake(2, "[Socks5]", AnyError("authentication failed")).to_string(),
            "hop 2: [Socks5] handshake failed: authentication failed");
  EXPECT_EQ(ChainError::empty_chain().to_string(), "chain is empty, at least one hop is required");
  EXPECT_EQ(ChainError::invalid_chain("x").to_string(), "invalid chain: x");
}

TEST(Errors, IoErrorFromErrorCodeKeepsOsError) {
  auto io = IoError::from_error_code(boost::asio::error::connection_refused);
  ASSERT_TRUE(io.os_error().has_value());
  EXPECT_EQ(*io.os_error(), ECONNREFUSED);
  auto any = AnyError::from_io(io);
  ASSERT_NE(any.io(), nullptr);
  EXPECT_EQ(any.io()->os_error(), ECONNREFUSED);
  EXPECT_FALSE(IoError::custom("tls handshake eof").os_error().has_value());
  EXPECT_EQ(IoError::custom("tls handshake eof").to_string(), "tls handshake eof");
}

}  // namespace
}  // namespace oxbrow::core
