// The admin server's request handling fed one connection's arbitrary bytes: request heads and
// bodies one after another on a kept connection, route explanations included, against a small
// service, with no credentials, a bearer token or basic credentials required, from a loopback
// or an outside address.
#include <cstddef>
#include <cstdint>

#include "admin/fake_service.hpp"
#include "admin/server.hpp"
#include "fuzz/stream_input.hpp"

namespace {

using namespace oxbrow;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<config::AdminAuthSettings> auth_for(uint8_t mode) {
  switch (mode & 3) {
    case 1: return admin::testing::bearer("s3cret");
    case 2: return admin::testing::basic("alice", "s3cret");
    default: return std::nullopt;
  }
}

net::awaitable<void> serve(core::BoxedStream stream, const admin::AdminState& state, admin::AuthFailureLimiter& limiter,
                           tcp::endpoint client) {
  co_await admin::serve_admin_requests(stream, client, state, limiter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const std::size_t capacity = fuzz::capacity_from(in.byte());
  admin::testing::Service service;
  service.view->set_auth(auth_for(mode));
  service.view->is_ready = (mode & 8) != 0;
  admin::AuthFailureLimiter limiter(service.state.clock);
  const tcp::endpoint client((mode & 4) != 0 ? net::ip::make_address("192.0.2.7") : net::ip::make_address("127.0.0.1"),
                             40000);
  fuzz::run_server(in.rest(), capacity,
                   [&](core::BoxedStream s) { return serve(std::move(s), service.state, limiter, client); });
  return 0;
}
