/*
 * Maps each inbound protocol to how a listener recognises it and which function accepts its
 * connection. An accept function gets the stream and the first byte already consumed from it, puts
 * that byte back where its protocol needs it, and returns a request or an AcceptFailure. HTTP
 * reads further before it decides; Shadowsocks, ShadowsocksR and Trojan go through acceptors
 * looked up in the settings, which the make functions build from the listener's spec. The rows and
 * the lookup share one constant array.
 */
#include "server/inbound_table.hpp"

#include <array>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/prefixed_stream.hpp"
#include "inbound/acceptor.hpp"
#include "protocol/http/accept.hpp"
#include "protocol/http/sniff.hpp"
#include "protocol/shadowsocks/accept.hpp"
#include "protocol/socks/server.hpp"
#include "protocol/trojan/accept.hpp"
#include "server/accept.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using core::InboundProtocol;
using inbound::AcceptedRequest;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using protocol::http::classify_http_prefix;
using protocol::http::describe_http_prefix;
using protocol::http::HttpPrefix;

namespace {

constexpr std::size_t kSniffRead = 32;
constexpr std::string_view kNoMatch = "no matching protocol for listener";
// Raw requests carry a pointer to this object, so it needs static storage to outlive the accept
// call that hands it out.
constinit const inbound::SilentReply kRawReply(InboundProtocol::Raw);

// The stream with the consumed first byte handed back in front.
core::BoxedStream replay_byte(uint8_t first, core::BoxedStream stream) {
  // The parentheses matter: they make one byte with the value first, while braces would make two
  // bytes, 1 and first.
  return core::PrefixedStream::make(std::vector<uint8_t>(1, first), std::move(stream));
}

// Appends what one read of at most 32 bytes returns; nothing at the end of the stream.
net::awaitable<core::Result<void, core::IoError>> sniff_more(core::BoxedStream& stream, std::vector<uint8_t>& sniffed) {
  std::array<uint8_t, kSniffRead> chunk{};
  core::error_code ec;
  // Bytes the stream already holds are taken first; the coroutine waits for the peer only when
  // there are none.
  std::size_t n = stream.read_held(net::buffer(chunk));
  if (n == 0) std::tie(ec, n) = co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
  sniffed.insert(sniffed.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  // Bytes that arrive together with an error are kept and the error is passed over. Only an error
  // with no bytes fails, and the end of the stream counts as success with sniffed unchanged, so
  // the caller has to judge by the bytes.
  if (n == 0 && ec && ec != net::error::eof) co_return core::unexpected(core::IoError::from_error_code(ec));
  co_return core::Result<void, core::IoError>{};
}

// The byte argument is ignored because Raw is a NoRead row: nothing has been taken from the
// stream, so nothing is put back.
net::awaitable<AcceptResult> accept_raw(core::BoxedStream stream, uint8_t, const AcceptSettings& settings,
                                        std::optional<core::IpAddr>) {
  if (!settings.fixed_target) {
    co_return core::unexpected(AcceptFailure::error(core::AnyError("raw listener requires fixed_target")));
  }
  co_return AcceptedRequest{
      AcceptedRequest::Connect{std::move(stream), *settings.fixed_target, inbound::ClientIdentity(), &kRawReply}};
}

net::awaitable<AcceptResult> accept_echo(core::BoxedStream stream, uint8_t, const AcceptSettings&,
                                         std::optional<core::IpAddr>) {
  co_return AcceptedRequest{AcceptedRequest::Echo{std::move(stream)}};
}

// The version byte that chose this row is part of the greeting, so it is replayed for the
// handshake to read from the start. The settings are held by reference and must outlive the whole
// handshake.
net::awaitable<AcceptResult> accept_socks5(core::BoxedStream stream, uint8_t first, const AcceptSettings& settings,
                                           std::optional<core::IpAddr> peer) {
  co_return co_await protocol::socks::socks5_server_handshake(replay_byte(first, std::move(stream)), settings.auth,
                                                              peer);
}

net::awaitable<AcceptResult> accept_socks4(core::BoxedStream stream, uint8_t first, const AcceptSettings& settings,
                                           std::optional<core::IpAddr> peer) {
  co_return co_await protocol::socks::socks4_server_handshake(replay_byte(first, std::move(stream)), settings.auth,
                                                              peer);
}

net::awaitable<AcceptResult> sniff_http(core::BoxedStream stream, uint8_t first, const AcceptSettings& settings,
                                        std::optional<core::IpAddr> peer) {
  std::vector<uint8_t> sniffed{first};
  // Room for the most that can be gathered, 1 + 2 * 32 = 65 bytes, so the appends never
  // reallocate.
  sniffed.reserve(1 + 2 * kSniffRead);
  HttpPrefix verdict = HttpPrefix::NeedMore;
  // At most two reads are made, and the loop stops as soon as the prefix is decided. A prefix
  // still undecided after the second read counts as no match, as does one cut short by the end of
  // the stream, so a slow client cannot keep the sniffing going by sending single bytes.
  for (int read = 0; read < 2 && verdict == HttpPrefix::NeedMore; ++read) {
    auto more = co_await sniff_more(stream, sniffed);
    if (!more) co_return core::unexpected(AcceptFailure::io(more.error()));
    verdict = classify_http_prefix(sniffed);
  }
  if (verdict != HttpPrefix::Http) co_return no_matching_protocol();
  // The prefix is described here because the next statement moves the bytes away, back in front of
  // the stream for the HTTP parser.
  OXBROW_TRACE("oxbrow_server::accept", fmt::format("detected protocol: http (prefix={})", describe_http_prefix(sniffed)));
  co_return co_await protocol::http::accept_http_request(
      core::PrefixedStream::make(std::move(sniffed), std::move(stream)), settings.auth, peer);
}

// Shadowsocks and ShadowsocksR read the consumed byte again from the stream; Trojan takes it as
// the first of its hash.
template <InboundProtocol P, bool kReplay>
net::awaitable<AcceptResult> accept_with_settings(core::BoxedStream stream, uint8_t first,
                                                  const AcceptSettings& settings, std::optional<core::IpAddr> peer) {
  const inbound::StreamAcceptor* acceptor = settings.acceptor(P);
  // The lookup result is used unchecked, so P must have a row in kRows, and that row should carry
  // a missing_settings text.
  if (!acceptor) co_return core::unexpected(AcceptFailure::message(std::string(inbound_row(P)->missing_settings)));
  // The byte is delivered exactly once: either in front of the stream with nullopt as the
  // argument, or as the argument with the stream untouched.
  if constexpr (kReplay) co_return co_await acceptor->accept(replay_byte(first, std::move(stream)), std::nullopt, peer);
  co_return co_await acceptor->accept(std::move(stream), first, peer);
}

// A listener's Shadowsocks settings serve ShadowsocksR when their method text is exactly "ssr".
protocol::shadowsocks::ShadowsocksListenerSettings shadowsocks_settings(const config::ListenerSpec& spec) {
  // Requires spec.shadowsocks to be set; both callers return before this when it is not.
  const auto& ss = *spec.shadowsocks;
  return {ss.method, ss.password, ss.plugins, ss.auth_prefix};
}

std::shared_ptr<const inbound::StreamAcceptor> make_shadowsocks(const config::ListenerSpec& spec,
                                                                const AcceptorParts& parts) {
  // This test and the one in make_ssr are opposites, so a spec with Shadowsocks settings gets an
  // acceptor from one of the two, never both. The comparison is case-sensitive: "SSR" is treated
  // as a Shadowsocks method.
  if (!spec.shadowsocks || spec.shadowsocks->method == "ssr") return nullptr;
  return protocol::shadowsocks::make_shadowsocks_acceptor(shadowsocks_settings(spec), parts.shadowsocks_stats);
}

std::shared_ptr<const inbound::StreamAcceptor> make_ssr(const config::ListenerSpec& spec, const AcceptorParts&) {
  if (!spec.shadowsocks || spec.shadowsocks->method != "ssr") return nullptr;
  return protocol::shadowsocks::make_ssr_acceptor(shadowsocks_settings(spec));
}

std::shared_ptr<const inbound::StreamAcceptor> make_trojan(const config::ListenerSpec& spec, const AcceptorParts&) {
  if (!spec.trojan) return nullptr;
  return std::make_shared<const protocol::trojan::TrojanAcceptor>(
      protocol::trojan::TrojanListenerSettings{spec.trojan->password, spec.trojan->fallback});
}

using S = SniffRule;
using C = ConnectionKind;

// The array size must follow the rows: one row too many does not compile, but one too few leaves
// an empty row at the end. The last three rows have a null accept function, so a caller must look
// at the sniff rule or connection kind before calling it. First-byte values must differ between
// rows for the byte to decide, as 0x05 and 0x04 do.
constexpr std::array<InboundRow, 11> kRows = {{
    {InboundProtocol::Raw, S::NoRead, 0, C::Stream, &accept_raw, {}},
    {InboundProtocol::Echo, S::NoRead, 0, C::Stream, &accept_echo, {}},
    {InboundProtocol::Socks5, S::FirstByte, 0x05, C::Stream, &accept_socks5, {}},
    {InboundProtocol::Socks4, S::FirstByte, 0x04, C::Stream, &accept_socks4, {}},
    {InboundProtocol::Http, S::HttpPrefix, 0, C::Stream, &sniff_http, {}},
    {InboundProtocol::Shadowsocks, S::OnlyProtocol, 0, C::Stream,
     &accept_with_settings<InboundProtocol::Shadowsocks, true>, "shadowsocks listener requires shadowsocks config",
     &make_shadowsocks},
    {InboundProtocol::Ssr, S::OnlyProtocol, 0, C::Stream, &accept_with_settings<InboundProtocol::Ssr, true>,
     "SSR listener requires SSR config", &make_ssr},
    {InboundProtocol::Trojan, S::OnlyProtocol, 0, C::Stream, &accept_with_settings<InboundProtocol::Trojan, false>,
     "trojan listener requires trojan config", &make_trojan},
    {InboundProtocol::H2, S::None, 0, C::H2, nullptr, {}},
    {InboundProtocol::WebSocket, S::None, 0, C::WebSocket, nullptr, {}},
    {InboundProtocol::Reverse, S::None, 0, C::Reverse, nullptr, {}},
}};

}  // namespace

std::span<const InboundRow> inbound_table() noexcept { return kRows; }

// Returns the first row for the protocol, or null when there is none; the pointer stays valid for
// the life of the process.
const InboundRow* inbound_row(InboundProtocol protocol) noexcept {
  for (const InboundRow& row : kRows) {
    if (row.protocol == protocol) return &row;
  }
  return nullptr;
}

// The failure is a message, not an I/O error, even when sniffing ended because the client closed
// early.
AcceptResult no_matching_protocol() { return core::unexpected(AcceptFailure::message(std::string(kNoMatch))); }

}  // namespace oxbrow::server
