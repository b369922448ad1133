#pragma once
// What a fuzzed server handshake hands on is used as execution would use it: the target is
// shown and the tunnel read to its end.

#include <variant>

#include "fuzz/stream_input.hpp"
#include "inbound/accepted_request.hpp"

namespace oxbrow::fuzz {

inline net::awaitable<void> drain_accepted(inbound::AcceptResult accepted) {
  if (!accepted) co_return;
  if (auto* connect = std::get_if<inbound::AcceptedRequest::Connect>(&accepted->value)) {
    (void)connect->target.to_string();
    co_await drain(connect->stream);
  } else if (auto* udp = std::get_if<inbound::AcceptedRequest::UdpAssociate>(&accepted->value)) {
    co_await drain(udp->stream);
  }
}

}  // namespace oxbrow::fuzz
