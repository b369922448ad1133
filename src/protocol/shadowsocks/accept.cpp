/*
 * Reads a client's opening bytes up to its target address and returns a connect request whose
 * stream carries the rest. The AEAD path reads the salt, derives the session subkey, then opens
 * the length block and the first payload block, which begins with the address. The ShadowsocksR
 * path runs the plugin handshakes on the raw stream, wraps it, and reads an optional prefix and
 * the address through the wrapper. The two acceptor classes hold a listener's settings and forward
 * each connection to the matching path. Failures are returned as values, and nothing is retried.
 */
#include "protocol/shadowsocks/accept.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/stream_io.hpp"
#include "protocol/shadowsocks/address.hpp"
#include "protocol/shadowsocks/crypto.hpp"
#include "protocol/shadowsocks/plugin_handshake.hpp"
#include "protocol/shadowsocks/stream.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace net = boost::asio;
using inbound::AcceptFailure;
using inbound::AcceptResult;
using inbound::AcceptedRequest;
using inbound::ClientIdentity;


namespace {

AcceptResult failure(const ShadowsocksError& e) { return core::unexpected(AcceptFailure::wrap(e)); }
AcceptResult io_failure(const core::IoError& e) { return core::unexpected(AcceptFailure::io(e)); }

// Requests carry a pointer to one of these replies, so they need static storage to outlive every
// request.
constinit const inbound::SilentReply kShadowsocksReply(core::InboundProtocol::Shadowsocks);
constinit const inbound::SilentReply kSsrReply(core::InboundProtocol::Ssr);

AcceptedRequest connect(core::BoxedStream stream, core::TargetAddr target, const inbound::Reply& reply) {
  return AcceptedRequest{AcceptedRequest::Connect{std::move(stream), std::move(target), ClientIdentity(), &reply}};
}

// A block of the client's first chunk that did not open.
ShadowsocksError first_chunk_failure(const ShadowsocksError& e) { return ShadowsocksError::decryption_failed(e.to_string()); }

// The coroutine it starts takes settings_ by reference, so the acceptor must stay alive until
// accept has finished.
class ShadowsocksAcceptor final : public inbound::StreamAcceptor {
 public:
  ShadowsocksAcceptor(ShadowsocksListenerSettings settings, std::shared_ptr<ShadowsocksStats> stats)
      : settings_(std::move(settings)), stats_(std::move(stats)) {}
  net::awaitable<AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t>,
                                      std::optional<core::IpAddr>) const override {
    co_return co_await accept_shadowsocks(std::move(stream), settings_, stats_);
  }

 private:
  ShadowsocksListenerSettings settings_;
  std::shared_ptr<ShadowsocksStats> stats_;
};

class SsrAcceptor final : public inbound::StreamAcceptor {
 public:
  explicit SsrAcceptor(ShadowsocksListenerSettings settings) : settings_(std::move(settings)) {}
  net::awaitable<AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t>,
                                      std::optional<core::IpAddr>) const override {
    co_return co_await accept_ssr(std::move(stream), settings_);
  }

 private:
  ShadowsocksListenerSettings settings_;
};

// ATYP, address and port as the ShadowsocksR client sends them through the plugin stream.
net::awaitable<core::Result<std::vector<uint8_t>, AcceptFailure>> read_ssr_address(core::BoxedStream& stream) {
  // The type byte is read alone because it decides how many bytes follow. Reading exact amounts
  // leaves whatever the client sent after the port in the stream for the session.
  std::vector<uint8_t> header(1);
  auto got = co_await core::read_exact(stream, header);
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  std::size_t rest = 0;
  switch (header[0]) {
    // Four address bytes and a two-byte port; the IPv6 case below has sixteen and two.
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      header.resize(2);
      got = co_await core::read_exact(stream, std::span(header).subspan(1));
      if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
      // The length byte counts the name alone, and the port adds two: "example.com" gives 11 + 2 =
      // 13 more bytes, 15 for the whole header.
      rest = std::size_t{header[1]} + 2;
      break;
    }
    // These are the three address types with the OTA flag 0x10 set. They are named separately so
    // that such a client gets a clearer error than an unknown type.
    case 0x11:
    case 0x13:
    case 0x14:
      co_return core::unexpected(AcceptFailure::wrap(ShadowsocksError::other("SSR OTA framing is not supported")));
    default:
      co_return core::unexpected(AcceptFailure::wrap(
          ShadowsocksError::invalid_address(fmt::format("unknown SSR address type 0x{:02x}", header[0]))));
  }
  // One byte has been read so far, or two for a domain. The resize may move the buffer, so the
  // span for the next read is taken after it.
  const std::size_t at = header.size();
  header.resize(at + rest);
  got = co_await core::read_exact(stream, std::span(header).subspan(at));
  if (!got) co_return core::unexpected(AcceptFailure::io(got.error()));
  co_return header;
}

}  // namespace

net::awaitable<AcceptResult> accept_shadowsocks(core::BoxedStream stream, const ShadowsocksListenerSettings& settings,
                                                std::shared_ptr<ShadowsocksStats> stats) {
  // The method is checked before any read, so an unsupported one fails without waiting for the
  // client.
  auto method = parse_method(settings.method);
  if (!method) {
    add_one(stats.get(), &ShadowsocksStats::unsupported_method_rejects);
    co_return failure(method.error());
  }
  const auto password = as_bytes(settings.password.expose());
  std::array<uint8_t, MAX_SALT_LEN> salt{};
  // The salt length depends on the method; the array has room for the longest, and only this front
  // part is read and used.
  const auto salt_bytes = std::span(salt).first(salt_len(*method));
  if (auto got = co_await core::read_exact(stream, salt_bytes); !got) co_return io_failure(got.error());
  // The subkey is a temporary that is wiped at the end of this statement, once the cipher context
  // has taken the key in.
  auto cipher = AeadCipher::create(*method, derive_subkey_from_password(*method, password, salt_bytes).bytes());
  if (!cipher) co_return failure(cipher.error());

  // The length block is opened in place before anything is allocated for this client.
  std::array<uint8_t, LENGTH_BLOCK_LEN> length_block{};
  if (auto got = co_await core::read_exact(stream, length_block); !got) co_return io_failure(got.error());
  // Nonces count up from zero for each salt: the length block uses 0 and the payload block uses 1.
  // An advance left out or added between them would make the second block fail to open.
  NonceCounter nonce(0);
  auto length = cipher->open_in_place(nonce.bytes(), length_block);
  if (!length) {
    add_one(stats.get(), &ShadowsocksStats::decrypt_failures);
    co_return failure(first_chunk_failure(length.error()));
  }
  // The length is big-endian, so the bytes 0x01 0x2C mean 300. It covers the payload without its
  // tag, which is why the read below asks for n + TAG_LEN.
  const std::size_t n = (std::size_t{(*length)[0]} << 8) | (*length)[1];
  if (n > MAX_CHUNK_PAYLOAD) {
    co_return failure(ShadowsocksError::decryption_failed(
        fmt::format("address length {} exceeds maximum {}", n, MAX_CHUNK_PAYLOAD)));
  }

  // The buffer is sized for the largest chunk, although this block may be shorter, and is later
  // handed on to the session stream.
  std::vector<uint8_t> payload(MAX_CHUNK_PAYLOAD + TAG_LEN);
  const auto block = std::span(payload).first(n + TAG_LEN);
  if (auto got = co_await core::read_exact(stream, block); !got) co_return io_failure(got.error());
  nonce.advance();
  auto plaintext = cipher->open_in_place(nonce.bytes(), block);
  if (!plaintext) {
    add_one(stats.get(), &ShadowsocksStats::decrypt_failures);
    co_return failure(first_chunk_failure(plaintext.error()));
  }
  // The address must lie wholly in the first chunk, as no second chunk is read to complete it.
  auto address = decode_ss_address(*plaintext);
  if (!address) co_return failure(address.error());

  // Levels and the session count are touched only once the address has decoded, so a client that
  // failed earlier is not counted as a session.
  StreamLevels levels(stats, StreamLevels::Role::AcceptedSession);
  add_one(stats.get(), &ShadowsocksStats::sessions_total);
  // Cuts the buffer back to the plaintext, dropping the tag and the unused room. Bytes after
  // address->used are the client's first data and travel on with the stream: with n = 300 and a
  // 7-byte IPv4 header, 293 bytes remain.
  payload.resize(n);
  auto tunnel = ShadowsocksStream::server_side(std::move(stream), *method, password, std::move(*cipher),
                                                  std::move(payload), address->used, std::move(levels));
  co_return connect(std::move(tunnel), std::move(address->target), kShadowsocksReply);
}

net::awaitable<AcceptResult> accept_ssr(core::BoxedStream stream, const ShadowsocksListenerSettings& settings) {
  // The plugin list is parsed before any byte is read, so a bad list fails without waiting for the
  // client.
  auto plugins = parse_ssr_plugin_list(settings.plugins);
  if (!plugins) co_return failure(plugins.error());
  // The handshakes need the raw stream and must come before wrap(), which takes the stream over.
  if (auto done = co_await ssr_server_handshakes(stream, *plugins); !done) co_return failure(done.error());
  auto framed = SsrPluginStream::wrap(std::move(stream), std::move(*plugins));

  if (settings.auth_prefix) {
    const std::string& expected = *settings.auth_prefix;
    // The buffer has the expected length, so the comparison never meets differing sizes. An empty
    // prefix reads nothing and passes.
    std::vector<uint8_t> prefix(expected.size());
    if (auto got = co_await core::read_exact(framed, prefix); !got) co_return io_failure(got.error());
    // Compared in constant time: the prefix is the listener's only credential.
    if (!prefix.empty() && CRYPTO_memcmp(prefix.data(), expected.data(), prefix.size()) != 0) {
      co_return failure(ShadowsocksError::decryption_failed("SSR auth prefix mismatch"));
    }
  }
  auto header = co_await read_ssr_address(framed);
  if (!header) co_return core::unexpected(std::move(header).error());
  auto address = decode_ss_address(*header);
  if (!address) co_return failure(address.error());
  co_return connect(std::move(framed), std::move(address->target), kSsrReply);
}

std::shared_ptr<const inbound::StreamAcceptor> make_shadowsocks_acceptor(ShadowsocksListenerSettings settings,
                                                                std::shared_ptr<ShadowsocksStats> stats) {
  return std::make_shared<const ShadowsocksAcceptor>(std::move(settings), std::move(stats));
}

std::shared_ptr<const inbound::StreamAcceptor> make_ssr_acceptor(ShadowsocksListenerSettings settings) {
  return std::make_shared<const SsrAcceptor>(std::move(settings));
}

}  // namespace oxbrow::protocol::shadowsocks
