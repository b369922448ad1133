#pragma once
// One outgoing TCP connection to a target: the reserved-address guards, an optional local
// bind, and the resolved addresses tried one after the other; or one to a Unix socket. No time
// limit of its own.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/resolver.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::core {

// A listener's local bind, read once when the configuration is compiled: the text as written
// and the address it names, or the message every connect through it fails with.
class LocalBind {
 public:
  // Reads "a.b.c.d:port" or "[v6]:port"; anything else gives the message
  // "invalid local bind '{text}': invalid socket address syntax".
  LocalBind(std::string text);

  const std::string& text() const noexcept { return text_; }
  const Result<boost::asio::ip::tcp::endpoint, std::string>& address() const noexcept { return address_; }

  friend bool operator==(const LocalBind& a, const LocalBind& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const LocalBind& a, std::string_view text) noexcept { return a.text_ == text; }

 private:
  std::string text_;
  Result<boost::asio::ip::tcp::endpoint, std::string> address_;
};

struct DialOptions {
  // Bound before connecting; port 0 lets the system choose.
  std::optional<boost::asio::ip::tcp::endpoint> local_bind;
  // A domain name that resolves to any reserved or private address is refused.
  bool reject_reserved_resolved = false;
  // A target written as a reserved or private IP address is refused.
  bool reject_reserved_literal = false;
};

// The Dns message of a domain name that resolved to no address.
inline constexpr std::string_view kNoAddressesFound = "no addresses found";

// Fails only with Dns, ReservedTarget or Io. Dropping or cancelling it closes the socket in
// flight. `resolver` must outlive the operation.
boost::asio::awaitable<Result<BoxedStream, ConnectError>> dial_tcp(TargetAddr target, DialOptions options,
                                                                   const Resolver& resolver = system_resolver());

// One connection to the Unix stream socket at `path`; a path whose first byte is zero names an
// abstract socket.
boost::asio::awaitable<Result<BoxedStream, IoError>> dial_unix(const std::string& path);

}  // namespace oxbrow::core
