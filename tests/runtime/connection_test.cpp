#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/connection.hpp"
#include "runtime/listener.hpp"
#include "support/configs.hpp"

namespace oxbrow::runtime {
namespace {

using namespace oxbrow::runtime::testing;

// TCP, Unix and transparent connections share one task: a peer without a socket address is
// presented as the loopback address, and a peer address is passed on as it was accepted.
TEST(ConnectionContext, PeerIsTheAcceptedAddressOrLoopback) {
  auto prepared = prepare(std::make_shared<const config::CompiledConfig>(one_listener()), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  const Endpoint client(boost::asio::ip::make_address("192.0.2.7"), 40000);
  const Endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  struct Case {
    std::optional<Endpoint> peer;
    Endpoint shown;
  };
  for (const auto& c : {Case{client, client}, Case{std::nullopt, loopback}}) {
    ConnectionInfo info;
    info.peer = c.peer;
    info.listener = make_listener_context(0, prepared->config->listeners[0], std::nullopt, prepared->listener_token);
    info.state = prepared->state;
    const auto context = make_connection_context(info);
    EXPECT_EQ(context.peer_addr, c.shown);
    EXPECT_EQ(context.listener_name, "a");
  }
}

}  // namespace
}  // namespace oxbrow::runtime
