#pragma once
// The HTTP/1 forward-proxy exchange: a request of a forward-proxy client (absolute-form
// target) is routed and connected on its own upstream connection, sent in origin form with
// "Connection: close", and answered with the relayed response, which tells the client too that
// the connection closes; then it does.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/buffered_reader.hpp"
#include "core/clock.hpp"
#include "inbound/forward_session.hpp"
#include "protocol/http/forward_request.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::string_view EXPECTATION_FAILED_REPLY = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view NOT_IMPLEMENTED_REPLY = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";

class HttpForwardSession final : public inbound::ForwardSession {
 public:
  HttpForwardSession(ForwardRequest first, core::BufferedReader client)
      : request(std::move(first)), stream(std::move(client)) {}

  boost::asio::awaitable<inbound::ForwardSummary> serve(inbound::ForwardConnector& connector, const core::Clock& clock,
                                                        core::Clock::duration idle_timeout) override;

  // The first head, already parsed.
  ForwardRequest request;
  // Positioned at the first request's body; later heads are read from it too.
  core::BufferedReader stream;
};

}  // namespace oxbrow::protocol::http
