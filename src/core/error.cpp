#include "core/error.hpp"

#include <cstring>
#include <ostream>

#include <boost/asio/error.hpp>

namespace oxbrow::core {

IoError IoError::from_errno(int os_error) {
  IoError e;
  e.os_error_ = os_error;
  return e;
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() && ec.value() != 0) return from_errno(ec.value());
  if (ec == boost::asio::error::eof) return custom("unexpected end of file");
  return custom(ec.message());
}

IoError IoError::custom(std::string message) {
  IoError e;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  if (os_error_ != 0) {
    char buf[256];
    const char* text = strerror_r(os_error_, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, os_error_);
  }
  return message_;
}

std::string ConnectError::to_string() const {
  switch (kind_) {
    case Kind::Refused: return "connection refused";
    case Kind::TimedOut: return "connection timed out";
    case Kind::Dns: return "DNS resolution failed: " + message_;
    case Kind::Tls: return "TLS handshake failed: " + message_;
    case Kind::ReservedTarget: return "reserved or private target IP: " + format_ip(ip_);
    case Kind::Io: return "IO error: " + io_->to_string();
  }
  return {};
}

ChainError ChainError::hop_connect(std::size_t hop, std::string endpoint, ConnectError error) {
  ChainError e(Kind::HopConnect);
  e.hop_ = hop;
  e.text_ = std::move(endpoint);
  e.connect_ = std::move(error);
  return e;
}

ChainError ChainError::hop_handshake(std::size_t hop, std::string protocols, AnyError error) {
  ChainError e(Kind::HopHandshake);
  e.hop_ = hop;
  e.text_ = std::move(protocols);
  e.handshake_ = std::move(error);
  return e;
}

std::string ChainError::to_string() const {
  switch (kind_) {
    case Kind::HopConnect: return fmt::format("hop {}: connection to {} failed: {}", hop_, text_, connect_->to_string());
    case Kind::HopHandshake: return fmt::format("hop {}: {} handshake failed: {}", hop_, text_, handshake_->to_string());
    case Kind::EmptyChain: return "chain is empty, at least one hop is required";
    case Kind::InvalidChain: return "invalid chain: " + text_;
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const ConnectError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const ChainError& e) { return os << e.to_string(); }

}  // namespace oxbrow::core
