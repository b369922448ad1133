/*
 * Builds the display text of a Trojan error from its kind and stored detail.
 */
#include "protocol/trojan/error.hpp"

namespace oxbrow::protocol::trojan {

std::string TrojanError::to_string() const {
  switch (kind_) {
    // `io_` is set here, since only the `io` factory creates this kind.
    case Kind::Io: return "IO error: " + io_->to_string();
    case Kind::Tls: return "TLS error: " + text_;
    case Kind::AuthFailed: return "authentication failed";
    case Kind::ConnectionRefused: return "connection refused by server";
    case Kind::Protocol: return "protocol error: " + text_;
  }
  return {};
}

}  // namespace oxbrow::protocol::trojan
