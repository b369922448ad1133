/*
 * Each dialogue takes ownership of a stream already connected to a proxy, asks the proxy to
 * connect on to the target, and hands the stream back only once the proxy has agreed; a failure
 * returns an error and drops the stream. The HTTP side reads in chunks, so it may take in tunnel
 * bytes and puts them back in front of the stream. The SOCKS5 side reads exact lengths, so it must
 * consume the whole reply and needs no such prefix. No state outlives a call.
 */
#include "protocol/reverse/compat_vexo/jump.hpp"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/deadline.hpp"
#include "core/basic_credentials.hpp"
#include "core/prefixed_stream.hpp"
#include "core/stream_io.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;

using JumpResult = core::Result<core::BoxedStream, ReverseError>;

constexpr std::size_t kJumpReadChunk = 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

ReverseError http_rejected() { return ReverseError::invalid_config("vexo backward HTTP jump rejected CONNECT"); }

// The status code between the first and the second space (or the end) must read as 200.
bool status_is_200(std::string_view head) {
  const auto first = head.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view code = head.substr(first + 1);
  code = code.substr(0, code.find(' '));
  if (code.starts_with('+')) code.remove_prefix(1);
  // The parse must use up the whole code and fit sixteen bits: "200x" stops early and fails, and
  // 65736, which would wrap to 200, comes back as out of range.
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  return ec == std::errc() && end == code.data() + code.size() && !code.empty() && value == 200;
}

// as_tuple gives the error back as a value rather than throwing, so the caller can tell an end of
// stream from other failures, with or without a deadline around the read.
net::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(core::BoxedStream& stream,
                                                                            std::array<char, kJumpReadChunk>& chunk) {
  auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
  co_return std::make_pair(ec, n);
}

std::string connect_request(const core::TargetAddr& target, const std::optional<core::HopCredentials>& credentials) {
  const std::string authority = target.to_string();
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: keep-alive\r\n";
  if (credentials) {
    const core::SecretString encoded =
        core::encode_basic_credentials(credentials->username.expose(), credentials->password.expose());
    request.append("Proxy-Authorization: Basic ").append(encoded.expose()).append("\r\n");
  }
  // The blank line ends the head, so it has to follow the optional credentials header.
  request += "\r\n";
  return request;
}

net::awaitable<core::Result<void, ReverseError>> write_bytes(core::BoxedStream& stream, std::string_view bytes) {
  auto written = co_await core::write_all(stream, net::buffer(bytes.data(), bytes.size()), "write zero");
  if (!written) co_return core::unexpected(ReverseError::io(written.error()));
  co_return core::Result<void, ReverseError>{};
}

net::awaitable<core::Result<void, ReverseError>> read_bytes(core::BoxedStream& stream, std::span<std::uint8_t> into) {
  auto read = co_await core::read_exact(stream, into);
  if (!read) co_return core::unexpected(ReverseError::io(read.error()));
  co_return core::Result<void, ReverseError>{};
}

}  // namespace

core::Result<std::vector<std::uint8_t>, ReverseError> encode_jump_target(const core::TargetAddr& target) {
  std::vector<std::uint8_t> out;
  if (target.host.is_ip()) {
    const auto& ip = target.host.ip();
    if (ip.is_v4()) {
      out.push_back(0x01);
      const auto bytes = ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(0x04);
      const auto bytes = ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    const std::string& name = target.host.domain_name();
    // The length goes out as one byte, so a name of 256 bytes would be announced as 0.
    if (name.size() > 255) {
      return core::unexpected(ReverseError::invalid_config("SOCKS5 backward jump target domain is too long"));
    }
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  return out;
}

net::awaitable<JumpResult> http_connect_jump(core::BoxedStream stream, std::optional<core::HopCredentials> credentials,
                                             core::TargetAddr target, std::uint64_t response_limit_ms,
                                             const core::Clock& clock) {
  // Kept in this coroutine's frame because write_bytes takes only a view, which must stay valid
  // until the write ends.
  const std::string request = connect_request(target, credentials);
  if (auto sent = co_await write_bytes(stream, request); !sent) co_return core::unexpected(sent.error());
  std::string response;
  std::array<char, kJumpReadChunk> chunk{};
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    // Tested before each read, so a response one byte short of the limit can still grow by a whole
    // chunk, to 16383 + 1024 = 17407 bytes; an end found in that last read is accepted.
    if (response.size() >= kMaxJumpResponseHeaders) {
      co_return core::unexpected(ReverseError::invalid_config("proxy jump response headers exceed 16 KiB"));
    }
    std::pair<boost::system::error_code, std::size_t> got;
    if (response_limit_ms == 0) {
      got = co_await read_some(stream, chunk);
    } else {
      auto bounded = co_await core::async::with_timeout(std::chrono::milliseconds(response_limit_ms),
                                                        read_some(stream, chunk), clock);
      // The read the deadline cancelled completes with operation_aborted rather than not at all.
      if (!bounded || bounded->first == net::error::operation_aborted) {
        co_return core::unexpected(ReverseError::invalid_config("timed out reading proxy jump response headers"));
      }
      got = *bounded;
    }
    const auto [ec, n] = got;
    if (ec == net::error::eof || (!ec && n == 0)) co_return core::unexpected(ReverseError::connection_closed());
    if (ec) co_return core::unexpected(ReverseError::io(core::IoError::from_error_code(ec)));
    // Steps back three bytes because the four-byte end mark may straddle two reads. With 1024
    // bytes held that end in CR LF CR, the search starts at 1021 and finds the mark once the LF
    // arrives.
    const std::size_t from = response.size() >= 3 ? response.size() - 3 : 0;
    response.append(chunk.data(), n);
    head_end = response.find(kHeadEnd, from);
  }
  const std::size_t cut = head_end + kHeadEnd.size();
  if (!status_is_200(std::string_view(response).substr(0, cut))) co_return core::unexpected(http_rejected());
  // What follows the head already belongs to the tunnel. A bare "HTTP/1.1 200 OK" head is 19
  // bytes, so a first read of 24 leaves 5 bytes to hand out before the stream's own.
  std::vector<std::uint8_t> early(response.begin() + static_cast<std::ptrdiff_t>(cut), response.end());
  co_return core::PrefixedStream::make(std::move(early), std::move(stream));
}

net::awaitable<JumpResult> socks5_jump(core::BoxedStream stream, std::optional<core::HopCredentials> credentials,
                                       core::TargetAddr target) {
  // Offers exactly one method: 05 01 02 with credentials, 05 01 00 without.
  const std::array<char, 3> greeting{0x05, 0x01, static_cast<char>(credentials ? 0x02 : 0x00)};
  if (auto sent = co_await write_bytes(stream, {greeting.data(), greeting.size()}); !sent) {
    co_return core::unexpected(sent.error());
  }
  std::array<std::uint8_t, 2> choice{};
  if (auto read = co_await read_bytes(stream, choice); !read) co_return core::unexpected(read.error());
  if (choice[0] != 0x05 || choice[1] == 0xFF) {
    co_return core::unexpected(ReverseError::invalid_config("vexo backward SOCKS5 jump rejected authentication"));
  }
  if (choice[1] == 0x02) {
    if (!credentials) {
      co_return core::unexpected(
          ReverseError::invalid_config("SOCKS5 jump requested credentials that were not configured"));
    }
    const std::string_view user = credentials->username.expose();
    const std::string_view password = credentials->password.expose();
    if (user.size() > 255 || password.size() > 255) {
      co_return core::unexpected(ReverseError::invalid_config("SOCKS5 jump credentials are too long"));
    }
    // One write per message: proxies that parse what one read brings (microsocks) fail a
    // message split over several segments.
    std::string negotiation{0x01, static_cast<char>(user.size())};
    negotiation.append(user);
    // User "bob" with password "xy" goes out as 01 03 62 6F 62 02 78 79.
    negotiation.push_back(static_cast<char>(password.size()));
    negotiation.append(password);
    auto sent = co_await write_bytes(stream, negotiation);
    // Wiped before the result is looked at, so the plain password is cleared from this buffer on a
    // failed write too.
    OPENSSL_cleanse(negotiation.data(), negotiation.size());
    if (!sent) co_return core::unexpected(sent.error());
    std::array<std::uint8_t, 2> verdict{};
    if (auto read = co_await read_bytes(stream, verdict); !read) co_return core::unexpected(read.error());
    if (verdict[0] != 0x01 || verdict[1] != 0x00) co_return core::unexpected(ReverseError::authentication_failed());
  }
  auto address = encode_jump_target(target);
  if (!address) co_return core::unexpected(address.error());
  std::string request{0x05, 0x01, 0x00};
  request.append(reinterpret_cast<const char*>(address->data()), address->size());
  if (auto sent = co_await write_bytes(stream, request); !sent) co_return core::unexpected(sent.error());
  std::array<std::uint8_t, 4> reply{};
  if (auto read = co_await read_bytes(stream, reply); !read) co_return core::unexpected(read.error());
  if (reply[1] != 0x00) {
    co_return core::unexpected(
        ReverseError::invalid_config("SOCKS5 backward jump CONNECT failed with code " + std::to_string(reply[1])));
  }
  // Counts the bound address and its two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6.
  std::size_t bound = 0;
  switch (reply[3]) {
    case 0x01: bound = 6; break;
    case 0x04: bound = 18; break;
    case 0x03: {
      // A name states its own length first: a length byte of 9 leaves 11 bytes to read.
      std::array<std::uint8_t, 1> length{};
      if (auto read = co_await read_bytes(stream, length); !read) co_return core::unexpected(read.error());
      bound = std::size_t{length[0]} + 2;
      break;
    }
    default: co_return core::unexpected(ReverseError::invalid_config("invalid SOCKS5 reply"));
  }
  // The bound address is not used, but has to be read off, or its bytes would reach the caller as
  // the first data of the tunnel.
  std::vector<std::uint8_t> discard(bound);
  if (auto read = co_await read_bytes(stream, discard); !read) co_return core::unexpected(read.error());
  co_return std::move(stream);
}

}  // namespace oxbrow::protocol::reverse
