#pragma once
// Where a connection that the packet filter redirected to a transparent listener was headed.

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace oxbrow::runtime {

class TransparentProxyError {
 public:
  enum class Kind : uint8_t { Io, Unsupported, NoOriginalDestination, PrivilegeRequired };
  explicit TransparentProxyError(Kind kind, std::string io_text = {}) : kind_(kind), io_text_(std::move(io_text)) {}
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string io_text_;
};

// The original destination of a redirected connection on `socket` (an open, accepted socket),
// asked at the IPv4 level and then at the IPv6 level.
core::Result<boost::asio::ip::tcp::endpoint, TransparentProxyError> get_original_dst(int socket);

}  // namespace oxbrow::runtime
