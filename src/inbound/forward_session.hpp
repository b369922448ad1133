#pragma once
// A forward-proxy session: a request its protocol serves itself once accepted (an HTTP/1
// request with an absolute-form target), calling back into request execution for each routed
// connect, and summing up how it ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "inbound/connect_failure.hpp"

namespace oxbrow::inbound {

// The upstream of one forwarded request.
struct ForwardConnection {
  core::BoxedStream stream;
  // Kept with the stream until the response has been relayed: the selected upstream's count of
  // active connections, for one.
  std::shared_ptr<void> hold;
};

// What the session asks of request execution for its request.
class ForwardConnector {
 public:
  virtual ~ForwardConnector() = default;
  // Routes and connects the request's target. The route facts of a successful connect are the
  // implementation's to keep for the connection's report.
  virtual boost::asio::awaitable<core::Result<ForwardConnection, ConnectFailure>> connect(
      const core::TargetAddr& target) = 0;
  // Writes the HTTP error reply for a failure (504, 403 or 502); its result is not examined.
  virtual boost::asio::awaitable<void> write_error_reply(core::BoxedStream& client, const ConnectFailure& failure) = 0;
};

enum class ForwardEnding : uint8_t {
  // The response was relayed.
  Completed,
  // An Expect header was answered with 417 Expectation Failed.
  ExpectationRefused,
  // The connect failed (PolicyDenied: the route rejected the request) and the error reply was sent.
  ConnectFailed,
  // The request head could not be sent upstream; the client got the 502 reply.
  HeadWriteFailed,
  // The request body was invalid, too large or cut short.
  RequestBodyFailed,
  // The upstream switched protocols; the client got 501 Not Implemented.
  UpgradeRefused,
  // The response was invalid, too large or cut short, or the client could not be written.
  ResponseFailed,
};

struct ForwardSummary {
  ForwardEnding ending = ForwardEnding::Completed;
  // Set for ConnectFailed.
  std::optional<ConnectFailure> connect_failure;
  // The request's target in its text form.
  std::string target;
  // Both 0 after a failed connect.
  uint64_t bytes_upstream = 0;
  uint64_t bytes_downstream = 0;
};

class ForwardSession {
 public:
  virtual ~ForwardSession() = default;
  // Serves the accepted request, then ends the client connection as every reply announces: its
  // write side is shut down, and what the client still sends is read and dropped until it closes
  // or `idle_timeout` has passed on `clock` (closing with unread bytes would reset the
  // connection, which can destroy the reply before the client has read it). Called once; the
  // session and `clock` must outlive the call.
  virtual boost::asio::awaitable<ForwardSummary> serve(ForwardConnector& connector, const core::Clock& clock,
                                                       core::Clock::duration idle_timeout) = 0;
};

}  // namespace oxbrow::inbound
