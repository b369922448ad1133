#include "server/connection_frame.hpp"

#include "core/log.hpp"

namespace oxbrow::server {

ExecutionReport advanced_listener_ended(const ConnectionContext& context, std::string error) {
  const std::string peer =
      context.peer_addr
          ? core::TargetAddr{core::TargetHost(context.peer_addr->address()), context.peer_addr->port()}.to_string()
          : std::string("unknown");
  // Written for the listener's connection task, whose events carry the supervisor's target.
  OXBROW_DEBUG("oxbrow_runtime::supervisor", "advanced listener ended", {"peer", peer}, {"error", error});
  return handshake_failure_report(ConnectionOutcome::ClientProtocolError, FailureClass::Protocol);
}

}  // namespace oxbrow::server
