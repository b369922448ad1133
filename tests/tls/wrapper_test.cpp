#include "tls/wrapper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/chain.hpp"
#include "support/peers.hpp"
#include "tls_fixture.hpp"

namespace oxbrow::tls {
namespace {

namespace net = boost::asio;
using testing::Pki;
using namespace std::chrono_literals;

// The Raw hop: no handshake of its own.
class RawHandler final : public core::HopHandler {
 public:
  core::ProtocolKind protocol() const noexcept override { return core::ProtocolKind::Raw; }
  core::HopOperation handshake(core::BoxedStream stream, const core::TargetAddr&, const core::Hop&,
                               std::size_t) const override {
    co_return std::move(stream);
  }
};

// `openssl s_server -rev` answers each line reversed.
test_support::Peer s_server_rev() {
  return test_support::openssl_s_server({"-cert", Pki::get().path("server.pem").string(), "-key",
                                         Pki::get().path("server.key").string(), "-naccept", "1", "-rev"});
}

// Connects through one Raw hop with TLS and sends a line; the chain's error, or the answer.
std::string through_tls_hop(const RootStore& roots, const std::string& host, uint16_t port) {
  auto wrapper = ClientTlsWrapper::create(roots);
  EXPECT_TRUE(wrapper);
  core::ChainExecutor executor;
  executor.handlers = {std::make_shared<RawHandler>()};
  executor.tls_wrapper = *wrapper;
  core::Hop hop;
  hop.protocols = {core::ProtocolKind::Raw};
  hop.endpoint = {host, port};
  hop.tls = true;
  const std::vector<core::Hop> hops{hop};
  const core::TargetAddr target = core::TargetAddr::from_endpoint("127.0.0.1", port);
  std::string out;
  net::io_context io;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto r = co_await core::connect_chain(executor, hops, target);
    if (!r) {
      out = r.error().to_string();
      co_return;
    }
    const std::string line = "chained\n";
    co_await net::async_write(*r, net::buffer(line), net::use_awaitable);
    co_await net::async_read_until(*r, net::dynamic_buffer(out), '\n', net::use_awaitable);
  }, net::detached);
  io.run_for(20s);
  return out;
}

TEST(ClientTlsWrapper, ChainHopSpeaksTlsToOpensslServer) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  const auto server = s_server_rev();
  ASSERT_TRUE(server) << server.error;
  EXPECT_EQ(through_tls_hop(*load_root_store(Pki::get().pem("ca.pem")), "127.0.0.1", server.port), "deniahc\n");
}

TEST(ClientTlsWrapper, UntrustedServerFailsTheHopsTlsStep) {
  ASSERT_TRUE(test_support::have_program("openssl"));
  const auto server = s_server_rev();
  ASSERT_TRUE(server) << server.error;
  const std::string error = through_tls_hop(builtin_root_store(), "127.0.0.1", server.port);
  EXPECT_TRUE(error.starts_with("hop 0: tls handshake failed: certificate verify failed")) << error;
}

}  // namespace
}  // namespace oxbrow::tls
