#pragma once
// The reachability check of an upstream's first hop: its URI read as a URL, then one plain TCP
// connect per resolved address, each within the timeout, closed as soon as it is made. Runs on
// the calling thread with blocking name resolution; speaks no proxy protocol.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace oxbrow::embed {

struct UpstreamEndpoint {
  std::string host;  // an IPv6 address in brackets
  uint16_t port = 0;
  std::string scheme;
  bool has_auth = false;
  // scheme://host:port, with "****@" before the host when the URI carries credentials.
  std::string redacted_uri;
};

// Fails with "invalid URI: {url error}" or "URI has no host". The port is the one written (a
// scheme's default included), else the default of the upstream schemes, else 0.
core::Result<UpstreamEndpoint, std::string> read_upstream_endpoint(std::string_view uri);

// A timeout in seconds as a duration: "cannot convert float seconds to Duration: value is
// negative", or "...: value is either too big or NaN" for NaN, infinities and 2^64 s or more.
core::Result<std::chrono::nanoseconds, std::string> duration_from_secs(double secs);

struct ConnectProbe {
  bool connected = false;
  std::optional<uint64_t> latency_us;
  // "DNS resolution failed: ..." or "connect to {address} failed: ..."; none after a success, or
  // when the name resolved to no address.
  std::optional<std::string> error;
};

ConnectProbe probe_tcp_connect(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace oxbrow::embed
