#pragma once
// Liveness probes for TCP connections that wait idle for a long time and whose peer may vanish
// without a FIN or a reset (a crash, a lost route, a NAT that forgot the connection): the
// kernel probes the idle connection and ends it, with ETIMEDOUT, once the peer stops answering.
// The probes stay silent while sent bytes wait for their acknowledgement, so a user timeout
// ends such a connection too. The bytes carried do not change.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace oxbrow::core {

struct KeepaliveProbes {
  std::chrono::seconds idle{30};      // silence before the first probe
  std::chrono::seconds interval{5};   // between probes
  int count = 5;                      // unanswered probes that end the connection

  // Longer than the idle time and every probe, so that an idle peer is judged by the probes
  // and bytes left unacknowledged for that long end the connection as well.
  std::chrono::milliseconds user_timeout() const noexcept { return idle + interval * (count + 1); }
};

// A socket that refuses one of the options is left without probes.
void probe_liveness(boost::asio::ip::tcp::socket& socket, const KeepaliveProbes& probes) noexcept;

// Lifts the user timeout and leaves the probes: Linux also applies it to a peer that holds a
// zero window, which for a connection carrying a stream is a slow reader, not a lost one.
void lift_user_timeout(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace oxbrow::core
