#pragma once
// A tunnel end (a control connection, a vexo channel) waits idle at both of its ends until an
// external client comes, for as long as that takes; a peer that vanished meanwhile would be
// found only by the external client it was handed to. Both ends therefore probe it while it
// waits, and lift the user timeout once it carries a stream. Through TLS or jump proxies the
// probes test the first leg only, the socket at the bottom.

#include "core/stream.hpp"
#include "core/tcp_keepalive.hpp"

namespace oxbrow::protocol::reverse {

void probe_waiting_end(core::BoxedStream& end, const core::KeepaliveProbes& probes) noexcept;

// The server's side, which pairs the end with an external client.
void carry_stream(core::BoxedStream& end) noexcept;

// The dialling side learns of the pairing only from the first bytes the server passes on: the
// end behind a stream that lifts the user timeout once a read has brought them.
core::BoxedStream carry_stream_on_first_bytes(core::BoxedStream end);

}  // namespace oxbrow::protocol::reverse
