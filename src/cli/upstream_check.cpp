/*
 * Tests whether configured upstreams can be reached and reports the outcome. run_upstream_test
 * checks its arguments, has test_upstreams make one timed attempt per upstream, prints the results
 * as text or JSON and turns them into an exit code. An attempt either connects to the target
 * through the whole proxy chain or just reaches the chain's first hop. parse_test_url is a
 * separate entry point that turns a plain address or an http(s) URL into a target. Failures travel
 * as strings, so an unreachable upstream becomes a result with an error and does not stop the run.
 */
#include "cli/upstream_check.hpp"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/async/deadline.hpp"
#include "core/async/run_here.hpp"
#include "core/chain.hpp"
#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "outbound/hop_table.hpp"
#include "outbound/reachability.hpp"
#include "uri/syntax.hpp"
#include "vexo/redact.hpp"

namespace oxbrow::cli {
namespace {

namespace net = boost::asio;

// A host reserved for documentation: the target when the caller names none.
constexpr std::string_view kDefaultTarget = "example.com:443";

std::string_view mode_name(UpstreamTestMode mode) { return mode == UpstreamTestMode::Proxy ? "proxy" : "tcp"; }

// Takes exactly the two names mode_name writes, case included: "TCP" gives nothing.
std::optional<UpstreamTestMode> parse_mode(std::string_view text) {
  if (text == "proxy") return UpstreamTestMode::Proxy;
  if (text == "tcp") return UpstreamTestMode::Tcp;
  return std::nullopt;
}

// Printable ASCII except the characters a URI never holds unescaped.
bool is_uri_char(unsigned char c) {
  // The bounds drop space, control bytes, DEL and everything from 0x80 up. '%' passes, so escapes
  // go through undecoded.
  return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Both fields are views into the text given to split_uri, which must outlive them.
struct TestUrl {
  std::optional<std::string_view> scheme;
  std::string_view authority;
};

// The scheme and authority of a URI, or the reason it is none.
core::Result<TestUrl, std::string> split_uri(std::string_view text) {
  constexpr std::size_t kMaxUri = 65534;
  constexpr std::size_t kMaxScheme = 64;
  if (text.empty()) return core::unexpected(std::string("empty string"));
  if (text.size() > kMaxUri) return core::unexpected(std::string("uri too long"));
  // Every byte is checked before the split, so a bad character in the path or query refuses the
  // URL too, although neither part is kept.
  for (const char c : text) {
    if (!is_uri_char(static_cast<unsigned char>(c))) return core::unexpected(std::string("invalid uri character"));
  }
  const auto separator = text.find("://");
  // Text without "://" is not an error here: it comes back with no scheme, which target_of_url
  // reports as "missing scheme".
  if (separator == std::string_view::npos) return TestUrl{std::nullopt, {}};
  const auto scheme = text.substr(0, separator);
  if (scheme.size() > kMaxScheme) return core::unexpected(std::string("scheme too long"));
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          std::string_view::npos) {
    return core::unexpected(std::string("invalid scheme"));
  }
  auto rest = text.substr(separator + 3);
  return TestUrl{scheme, rest.substr(0, rest.find_first_of("/?#"))};
}

// Folds only `text`, so `lower` must already be in lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

core::Result<core::TargetAddr, std::string> target_of_url(std::string_view text) {
  auto url = split_uri(text);
  if (!url) return core::unexpected(std::move(url).error());
  if (!url->scheme) return core::unexpected(std::string("missing scheme"));
  const bool https = equals_lower(*url->scheme, "https");
  if (!https && !equals_lower(*url->scheme, "http")) {
    return core::unexpected("unsupported scheme '" + std::string(*url->scheme) + "'");
  }
  std::string_view authority = url->authority;
  // User info goes first, since its own ':' would otherwise be taken for the one before the port.
  if (const auto at = uri::last_at_outside_closed_brackets(authority)) authority = authority.substr(*at + 1);
  if (authority.empty()) return core::unexpected(std::string("missing host"));
  // "host", "host:port", "[v6]" or "[v6]:port".
  const auto host = core::split_host_port(authority);
  if (host.fault != core::HostPortFault::None) return core::unexpected(std::string("invalid authority"));
  uint16_t port = https ? 443 : 80;
  if (host.port) {
    auto written = uri::parse_port(*host.port);
    if (!written) return core::unexpected(std::string("invalid port"));
    port = *written;
  }
  if (host.host.empty()) return core::unexpected(std::string("missing host"));
  auto ip = core::parse_ip(host.host);
  if (ip) return core::TargetAddr{core::TargetHost(*ip), port};
  if (host.bracketed) return core::unexpected(std::string("invalid IPv6 host: invalid IP address syntax"));
  return core::TargetAddr{core::TargetHost::domain(std::string(host.host)), port};
}

// `latency_ms` is set only on success and `error` only on failure.
struct Attempt {
  bool reachable = false;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error;
};

// Success means the chain connected through to the target; the stream is closed at once, with
// nothing sent on it here.
net::awaitable<core::Result<void, std::string>> connect_through_chain(const core::ProxyChain& chain,
                                                                      const core::TargetAddr& target) {
  const auto table = outbound::build_hop_table();
  auto stream = co_await core::connect_chain(*table, chain.hops, target);
  if (!stream) co_return core::unexpected(stream.error().to_string());
  stream->close();
  co_return core::Result<void, std::string>{};
}

// Proves only that the first hop's address accepts a connection: neither the later hops nor the
// target are contacted.
net::awaitable<core::Result<void, std::string>> connect_first_hop(const core::HopAddress& hop) {
  auto reached = co_await outbound::check_reachability(hop.host, hop.port);
  if (reached) co_return core::Result<void, std::string>{};
  const auto& unreached = reached.error();
  switch (unreached.kind) {
    case outbound::FirstHopUnreached::Kind::LookupFailed:
      co_return core::unexpected(unreached.lookup_error);
    case outbound::FirstHopUnreached::Kind::NoAddress:
      co_return core::unexpected(std::string("could not resolve to any address"));
    case outbound::FirstHopUnreached::Kind::ConnectFailed:
      break;
  }
  co_return core::unexpected(core::ConnectError::io(unreached.connect_error).to_string());
}

// Runs the check of the chosen mode under one deadline that covers all its steps. A success that
// arrives just as time runs out still counts; a failure at or after the deadline is reported as a
// time-out.
net::awaitable<Attempt> attempt(const config::UpstreamSpec& upstream, const core::TargetAddr& target,
                                UpstreamTestMode mode, std::chrono::nanoseconds timeout, const core::Clock& clock) {
  const auto start = clock.now();
  const auto deadline = core::deadline_after(clock, std::chrono::duration_cast<core::Clock::duration>(timeout));
  auto work = mode == UpstreamTestMode::Proxy ? connect_through_chain(upstream.chain, target)
                                              : connect_first_hop(upstream.chain.hops.front().endpoint);
  auto bounded = co_await core::async::with_deadline(deadline, std::move(work), clock);
  // A connect cut short by the deadline may end with its own cancellation error.
  if (!bounded || (!*bounded && clock.now() >= deadline))
    co_return Attempt{false, std::nullopt, "connection timed out"};
  if (!*bounded) co_return Attempt{false, std::nullopt, std::move(*bounded).error()};
  // Clamped at zero because a negative span would become a huge number when cast to unsigned.
  // Milliseconds are cut, not rounded: 1.9 ms reports 1.
  const auto elapsed = std::max(clock.now() - start, core::Clock::duration::zero());
  co_return Attempt{true, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                    std::nullopt};
}

}  // namespace

// The plain form is tried first, and its error is dropped: when both forms fail, the message gives
// the URL's reason, with the text redacted before it is quoted.
core::Result<core::TargetAddr, std::string> parse_test_url(std::string_view text) {
  if (auto plain = core::TargetAddr::parse(text)) return std::move(*plain);
  auto target = target_of_url(text);
  if (!target) return core::unexpected("invalid test URL '" + vexo::redact_vexo_text(text) + "': " + target.error());
  return std::move(*target);
}

// Upstreams are tried one after another, in configuration order, each with the full timeout: three
// that hang with a 5 s limit take about 15 s. Every chain must hold at least one hop, since the
// first is read unconditionally.
std::vector<UpstreamTestResult> test_upstreams(const config::CompiledConfig& config, const core::TargetAddr& target,
                                               UpstreamTestMode mode, std::chrono::nanoseconds timeout,
                                               const core::Clock& clock) {
  std::vector<UpstreamTestResult> results;
  results.reserve(config.upstreams.size());
  for (const auto& upstream : config.upstreams) {
    const auto& first = upstream.chain.hops.front().endpoint;
    // A runtime of its own for each attempt, on the calling thread.
    Attempt outcome = core::async::run_here(attempt(upstream, target, mode, timeout, clock));
    // In tcp mode the target is recorded although the attempt never used it.
    results.push_back(UpstreamTestResult{upstream.id, first.host, first.port, target.to_string(), mode,
                                         outcome.reachable, outcome.latency_ms, std::move(outcome.error), std::nullopt,
                                         std::nullopt});
  }
  return results;
}

std::string text_report(const std::vector<UpstreamTestResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += r.id + " " + r.host + ":" + std::to_string(r.port) + (r.reachable ? " [reachable]" : " [unreachable]") +
           " latency=" + (r.latency_ms ? std::to_string(*r.latency_ms) + "ms" : std::string("n/a"));
    if (r.error) out += " (" + *r.error + ")";
    out += "\n";
  }
  return out;
}

std::string json_report(const std::vector<UpstreamTestResult>& results) {
  // An absent value becomes JSON null, so every object has the same keys; the ordered type keeps
  // them as listed below.
  auto optional = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(); };
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    array.push_back(nlohmann::ordered_json{{"id", r.id},
                                           {"host", r.host},
                                           {"port", r.port},
                                           {"target", r.target},
                                           {"mode", mode_name(r.mode)},
                                           {"reachable", r.reachable},
                                           {"latency_ms", optional(r.latency_ms)},
                                           {"error", optional(r.error)},
                                           {"failure", optional(r.failure)},
                                           {"failed_hop", optional(r.failed_hop)}});
  }
  return array.dump(2) + "\n";
}

// Returns 0 when at least one upstream is reachable, 1 when none is or the JSON cannot be written,
// 2 for a bad mode or target, and 3 when there are no upstreams. The arguments are checked before
// any connection is made.
int run_upstream_test(const config::CompiledConfig& config, std::optional<std::string_view> target,
                      std::string_view mode, std::chrono::nanoseconds timeout, bool json, ReportStreams streams) {
  const auto parsed_mode = parse_mode(mode);
  if (!parsed_mode) {
    streams.err << "invalid upstream test mode '" << mode << "': expected 'proxy' or 'tcp'\n" << std::flush;
    return 2;
  }
  auto parsed_target = core::TargetAddr::parse(target.value_or(kDefaultTarget));
  if (!parsed_target) {
    streams.err << "invalid target: " << parsed_target.error() << "\n" << std::flush;
    return 2;
  }
  if (config.upstreams.empty()) {
    streams.err << "no upstreams found matching criteria\n" << std::flush;
    return 3;
  }
  const auto results = test_upstreams(config, *parsed_target, *parsed_mode, timeout);
  if (json) {
    // dump throws on strings that are not valid UTF-8. The report is built whole before it is
    // streamed, so such a failure leaves no partial JSON on the output.
    try {
      streams.out << json_report(results) << std::flush;
    } catch (const nlohmann::json::exception& e) {
      streams.err << "failed to serialize results: " << e.what() << "\n" << std::flush;
      return 1;
    }
  } else {
    streams.out << text_report(results) << std::flush;
  }
  // One success is enough: two unreachable upstreams and one reachable still return 0.
  for (const auto& r : results) {
    if (r.reachable) return 0;
  }
  return 1;
}

}  // namespace oxbrow::cli
