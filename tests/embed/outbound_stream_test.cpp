#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "embed/outbound_runtime.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"

namespace oxbrow::embed {
namespace {

OutboundConnector socks_connector(uint16_t port) {
  auto connector = OutboundConnector::from_toml("version = 1\n[[upstreams]]\nid = \"u\"\nuri = \"socks5://127.0.0.1:" +
                                                std::to_string(port) + "\"\n");
  EXPECT_TRUE(connector) << connector.error().to_string();
  return std::move(*connector);
}

std::shared_ptr<OutboundRuntime> runtime() {
  auto shared = OutboundRuntime::shared();
  EXPECT_TRUE(shared) << shared.error();
  return *shared;
}

// A stream through microsocks to a loopback target served by `serve`.
struct Through {
  explicit Through(std::function<void(int)> serve) : target(std::move(serve)), socks(test_support::microsocks()) {}
  OutboundStream open() {
    EXPECT_TRUE(socks) << socks.error;
    const OutboundConnector connector = socks_connector(socks.port);
    auto rt = runtime();
    auto connected = rt->block_on(connect_outbound(connector, "127.0.0.1", target.port(), std::chrono::seconds(10)));
    EXPECT_TRUE(connected) << connected.error().to_string();
    return OutboundStream(rt, std::move(*connected));
  }
  test_support::LoopbackServer target;
  test_support::Peer socks;
};

void four_then_end(int fd) {
  const char four[] = "four";
  ASSERT_EQ(::send(fd, four, 4, MSG_NOSIGNAL), 4);
}

// A socket that has delivered its end of stream is never woken again, so a second read used to
// wait for ever.
TEST(OutboundStream, ReadsAfterTheEndAnswerAtOnce) {
  Through through(four_then_end);
  OutboundStream stream = through.open();
  EXPECT_EQ(stream.peername(), "127.0.0.1:" + std::to_string(through.socks.port));
  EXPECT_EQ(stream.hop_count(), 1u);

  char ten[10];
  auto exact = stream.read_exactly(ten);
  ASSERT_TRUE(exact && !*exact);
  EXPECT_EQ(exact->error(), "early eof");
  for (int i = 0; i < 3; ++i) {
    auto rest = stream.read_to_end();
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(**rest, "");
    char some[100];
    auto got = stream.read_some(some);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 0u);
  }
  EXPECT_FALSE(stream.closed());
}

TEST(OutboundStream, AnOperationAbandonedByAnExceptionPoisonsTheStreamForGood) {
  Through through(test_support::echo);
  OutboundStream stream = through.open();

  EXPECT_THROW((void)stream.with_io([](OutboundStream::Io&) -> core::Result<void, std::string> {
    throw std::runtime_error("broken invariant");
  }),
               std::runtime_error);
  EXPECT_TRUE(stream.closed());
  char one[1];
  auto refused = stream.read_some(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), OutboundStream::Refused::Poisoned);
  auto close = stream.close();
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error(), OutboundStream::Refused::Poisoned);
}

TEST(OutboundStream, ClosingDropsTheConnectionOnce) {
  Through through(test_support::echo);
  OutboundStream stream = through.open();
  const std::string ping = "ping";
  auto sent = stream.write_all(ping);
  ASSERT_TRUE(sent && *sent);
  char back[4];
  auto got = stream.read_exactly(back);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(back, 4), "ping");
  EXPECT_TRUE(stream.close());
  EXPECT_TRUE(stream.close());
  EXPECT_TRUE(stream.closed());
  char one[1];
  auto refused = stream.read_some(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), OutboundStream::Refused::Closed);
}

TEST(OutboundStream, TheTimeoutBoundsTheWholeConnect) {
  // Listening but never answering: the SOCKS5 greeting waits for ever.
  test_support::LoopbackServer silent([](int fd) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  const OutboundConnector connector = socks_connector(silent.port());
  auto connected =
      runtime()->block_on(connect_outbound(connector, "127.0.0.1", 9, std::chrono::milliseconds(100)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "runtime error: connection timed out");
}

}  // namespace
}  // namespace oxbrow::embed
