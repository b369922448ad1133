#include "server/accept.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/stream_io.hpp"
#include "protocol/http/accept.hpp"
#include "core/prefixed_stream.hpp"
#include "protocol/http/sniff.hpp"
#include "protocol/socks/server.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;
using core::InboundProtocol;
using protocol::http::classify_http_prefix;
using protocol::http::HttpPrefix;

namespace {

constexpr std::size_t kSniffRead = 32;
constinit const inbound::SilentReply kRawReply(InboundProtocol::Raw);
constexpr std::string_view kNoMatch = "no matching protocol for listener";

bool serves(const AcceptSettings& s, InboundProtocol p) {
  return std::find(s.protocols.begin(), s.protocols.end(), p) != s.protocols.end();
}

std::optional<InboundProtocol> only_protocol(const AcceptSettings& s) {
  if (s.protocols.size() != 1) return std::nullopt;
  return s.protocols.front();
}

// The stream with the consumed first byte handed back in front.
core::BoxedStream replay_byte(uint8_t first, core::BoxedStream stream) {
  return core::PrefixedStream::make(std::vector<uint8_t>(1, first), std::move(stream));
}

AcceptResult no_match() { return core::unexpected(AcceptFailure::message(std::string(kNoMatch))); }

// Appends what one read of at most 32 bytes returns; nothing at the end of the stream.
net::awaitable<core::Result<void, core::IoError>> sniff_more(core::BoxedStream& stream, std::vector<uint8_t>& sniffed) {
  std::array<uint8_t, kSniffRead> chunk{};
  auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
  sniffed.insert(sniffed.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == 0 && ec && ec != net::error::eof) co_return core::unexpected(core::IoError::from_error_code(ec));
  co_return core::Result<void, core::IoError>{};
}

net::awaitable<AcceptResult> sniff_http(core::BoxedStream stream, uint8_t first, const AcceptSettings& settings,
                                        std::optional<core::IpAddr> peer) {
  std::vector<uint8_t> sniffed{first};
  sniffed.reserve(1 + 2 * kSniffRead);
  HttpPrefix verdict = HttpPrefix::NeedMore;
  for (int read = 0; read < 2 && verdict == HttpPrefix::NeedMore; ++read) {
    auto more = co_await sniff_more(stream, sniffed);
    if (!more) co_return core::unexpected(AcceptFailure::io(more.error()));
    verdict = classify_http_prefix(sniffed);
  }
  if (verdict != HttpPrefix::Http) co_return no_match();
  OXBROW_TRACE("oxbrow_server::accept", fmt::format("detected protocol: http (prefix={})", describe_http_prefix(sniffed)));
  co_return co_await protocol::http::accept_http_request(core::PrefixedStream::make(std::move(sniffed), std::move(stream)), settings.auth,
                                         peer);
}

net::awaitable<AcceptResult> by_only_protocol(core::BoxedStream stream, uint8_t first, const AcceptSettings& settings,
                                              std::optional<core::IpAddr> peer) {
  const auto only = only_protocol(settings);
  if (!only) co_return no_match();
  switch (*only) {
    case InboundProtocol::Shadowsocks:
      if (!settings.shadowsocks) {
        co_return core::unexpected(AcceptFailure::message("shadowsocks listener requires shadowsocks config"));
      }
      co_return co_await settings.shadowsocks->accept(replay_byte(first, std::move(stream)), std::nullopt,
                                                      peer);
    case InboundProtocol::Ssr:
      if (!settings.ssr) co_return core::unexpected(AcceptFailure::message("SSR listener requires SSR config"));
      co_return co_await settings.ssr->accept(replay_byte(first, std::move(stream)), std::nullopt, peer);
    case InboundProtocol::Trojan:
      if (!settings.trojan) co_return core::unexpected(AcceptFailure::message("trojan listener requires trojan config"));
      co_return co_await settings.trojan->accept(std::move(stream), first, peer);
    default: co_return no_match();
  }
}

}  // namespace

std::string describe_http_prefix(std::span<const uint8_t> sniffed) {
  std::string text(sniffed.begin(), sniffed.end());
  const auto space = text.find(' ');
  if (space != std::string::npos) {
    std::size_t authority = space + 1;
    const auto token_end = std::min(text.find(' ', authority), text.size());
    const auto scheme = text.find("://", authority);
    if (scheme != std::string::npos && scheme < token_end) authority = scheme + 3;
    const auto end = std::min(text.find_first_of("/ ?#\r\n", authority), text.size());
    const auto at = text.rfind('@', end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
      text.replace(authority, at + 1 - authority, "****:****@");
    } else if (end == text.size() && authority < end) {
      // The authority runs past what was read: user information may still follow.
      text.replace(authority, end - authority, "****");
    }
  }
  std::vector<unsigned> values;
  for (const char c : std::string_view(text).substr(0, 16)) values.push_back(static_cast<unsigned char>(c));
  return fmt::format("[{}]", fmt::join(values, ", "));
}

net::awaitable<AcceptResult> accept_connection(core::BoxedStream stream, const AcceptSettings& settings,
                                               std::optional<core::IpAddr> peer) {
  const auto only = only_protocol(settings);
  if (only == InboundProtocol::Raw) {
    if (!settings.fixed_target) {
      co_return core::unexpected(AcceptFailure::error(core::AnyError("raw listener requires fixed_target")));
    }
    co_return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), *settings.fixed_target, ClientIdentity(),
                                                       &kRawReply}};
  }
  if (only == InboundProtocol::Echo) co_return AcceptedRequest{AcceptedRequest::Echo{std::move(stream)}};

  uint8_t first = 0;
  auto got = co_await core::read_exact(stream, std::span(&first, 1));
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));

  if (serves(settings, InboundProtocol::Socks5) && first == 0x05) {
    OXBROW_TRACE("oxbrow_server::accept", fmt::format("detected protocol: socks5 (first_byte=0x{:02x})", first));
    co_return co_await protocol::socks::socks5_server_handshake(replay_byte(first, std::move(stream)), settings.auth, peer);
  }
  if (serves(settings, InboundProtocol::Socks4) && first == 0x04) {
    OXBROW_TRACE("oxbrow_server::accept", fmt::format("detected protocol: socks4 (first_byte=0x{:02x})", first));
    co_return co_await protocol::socks::socks4_server_handshake(replay_byte(first, std::move(stream)), settings.auth, peer);
  }
  if (serves(settings, InboundProtocol::Http)) co_return co_await sniff_http(std::move(stream), first, settings, peer);
  co_return co_await by_only_protocol(std::move(stream), first, settings, peer);
}

}  // namespace oxbrow::server
