#pragma once
// The upstream reachability test behind vexo's --test: every upstream of a compiled
// configuration tried in turn, through its whole chain to a target ("proxy") or as a plain TCP
// connect to its first hop ("tcp"), reported on standard output with an exit code.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiled.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::cli {

// "host:port" (or "[v6]:port") as it stands, else an http or https URL whose port defaults to
// 80 or 443; path, query and user information are ignored. Fails with "invalid test URL
// '{text}': {reason}", the text with its credentials masked as in vexo's own messages.
core::Result<core::TargetAddr, std::string> parse_test_url(std::string_view text);

enum class UpstreamTestMode { Proxy, Tcp };

struct UpstreamTestResult {
  std::string id;
  // The first hop's endpoint.
  std::string host;
  uint16_t port = 0;
  std::string target;
  UpstreamTestMode mode = UpstreamTestMode::Proxy;
  bool reachable = false;
  // Exactly when reachable.
  std::optional<uint64_t> latency_ms;
  // Exactly when not reachable.
  std::optional<std::string> error;
  // No mode sets these two; the JSON report writes them as null.
  std::optional<std::string> failure;
  std::optional<uint64_t> failed_hop;
};

// One attempt per upstream, one after another, each on a runtime of its own on the calling
// thread and bounded by `timeout`; the connection is closed as soon as it is made.
std::vector<UpstreamTestResult> test_upstreams(const config::CompiledConfig& config, const core::TargetAddr& target,
                                               UpstreamTestMode mode, std::chrono::nanoseconds timeout,
                                               const core::Clock& clock = core::steady_clock());

// One line per result: "{id} {host}:{port} [reachable] latency=12ms", "n/a" without a latency,
// then " ({error})" when there is one.
std::string text_report(const std::vector<UpstreamTestResult>& results);
// A JSON array of one object per result, two-space indentation, a line feed at the end.
std::string json_report(const std::vector<UpstreamTestResult>& results);

struct ReportStreams {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

// Checks the mode ("proxy" or "tcp") and the target (a default public HTTPS target when none),
// tests and reports. Exit codes: 0 when an upstream was reachable, 1 when none was, 2 for an
// invalid mode or target, 3 when the configuration has no upstream.
int run_upstream_test(const config::CompiledConfig& config, std::optional<std::string_view> target,
                      std::string_view mode, std::chrono::nanoseconds timeout, bool json, ReportStreams streams = {});

}  // namespace oxbrow::cli
