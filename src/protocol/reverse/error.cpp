/*
 * Turns an error into its message by kind, using just the detail that kind carries, and prints
 * endpoints through the target address formatting.
 */
#include "protocol/reverse/error.hpp"

#include <fmt/format.h>

#include "core/target_addr.hpp"

namespace oxbrow::protocol::reverse {

std::string ReverseError::to_string() const {
  switch (kind_) {
    case Kind::AuthenticationFailed: return "authentication failed";
    case Kind::AuthenticationRequired: return "authentication required";
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::BindNotAllowed:
      return fmt::format("bind address {} is not in the allow_bind allowlist", endpoint_text(address_));
    case Kind::InvalidConfig: return "invalid configuration: " + text_;
    case Kind::Tls: return "tls error: " + text_;
    case Kind::Io: return "IO error: " + (io_ ? io_->to_string() : std::string());
  }
  // Reached only if `kind_` holds none of the listed values; each case above returns.
  return {};
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return core::TargetAddr{core::TargetHost(endpoint.address()), endpoint.port()}.to_string();
}

}  // namespace oxbrow::protocol::reverse
