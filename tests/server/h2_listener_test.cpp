// The HTTP/2 side of the server: sessions under TLS turn Nagle's algorithm off on the kernel
// socket beneath.

#include "server/h2_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forwarding_stream.hpp"
#include "execute_fakes.hpp"
#include "protocol/http/h2/session.hpp"
#include "tls/handshake.hpp"
#include "tls/tls_fixture.hpp"

namespace oxbrow::server {
namespace {

using namespace testing;
namespace http = protocol::http;
using net::ip::tcp;

int no_delay_of(int fd) {
  int value = -1;
  socklen_t size = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  return value;
}

// A layer that changes the bytes, as a hop's framing does: the splice path must not see the
// socket under it.
class Framing final : public core::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }
};

tls::SharedTlsServerConfig server_tls() {
  using tls::testing::Pki;
  auto options = tls::TlsServerOptions{}.with_cert_chain_pem(Pki::get().pem("server.pem"));
  EXPECT_TRUE(options);
  auto keyed = std::move(*options).with_private_key_pem(Pki::get().pem("server.key"));
  EXPECT_TRUE(keyed);
  auto built = tls::build_tls_server_config(std::move(*keyed));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

tls::SharedTlsClientConfig client_tls() {
  tls::TlsClientOptions options;
  options.roots = *tls::load_root_store(tls::testing::Pki::get().pem("ca.pem"));
  auto built = tls::build_tls_client_config(std::move(options));
  EXPECT_TRUE(built) << built.error();
  return *built;
}

TEST(H2SessionOverTls, TurnsNagleOffOnTheKernelSocketUnderTheTlsLayer) {
  Driver driver;
  tcp::acceptor acceptor(driver.io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_raw(driver.io());
  client_raw.connect(acceptor.local_endpoint());
  tcp::socket server_raw = acceptor.accept();
  const int client_fd = client_raw.native_handle();
  const int server_fd = server_raw.native_handle();
  ASSERT_EQ(no_delay_of(client_fd), 0);
  ASSERT_EQ(no_delay_of(server_fd), 0);

  // The server's TLS sits on the socket itself, the client's on a framing layer over it.
  auto accepted = driver.start(tls::accept_tls(server_tls(), core::BoxedStream::box(std::move(server_raw))));
  auto framed = core::BoxedStream(std::make_unique<Framing>(core::BoxedStream::box(std::move(client_raw))));
  auto connected = driver.start(tls::connect_tls(client_tls(), std::move(framed), "localhost"));
  driver.run_until(accepted);
  driver.run_until(connected);
  ASSERT_TRUE(*accepted && **accepted);
  ASSERT_TRUE(*connected && **connected);

  auto server = http::H2Session::start(http::H2Session::Role::Server, std::move(***accepted));
  auto client = http::H2Session::start(http::H2Session::Role::Client, std::move(***connected));
  ASSERT_TRUE(server && client);
  EXPECT_EQ(no_delay_of(server_fd), 1);
  EXPECT_EQ(no_delay_of(client_fd), 1);
  auto handshake = driver.start((*server)->handshake());
  driver.run_until(handshake);
  ASSERT_TRUE(*handshake);
  EXPECT_FALSE(std::get<0>(**handshake));
  (*client)->close();
  (*server)->close();
  driver.poll();
}

}  // namespace
}  // namespace oxbrow::server
