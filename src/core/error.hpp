#pragma once
// The failures of outbound connections: one attempt (ConnectError) and a whole hop chain
// (ChainError). Their display texts are the user-facing messages.

#include <any>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "core/ip.hpp"

namespace oxbrow::core {

// An operating-system error (errno) or a runtime I/O error with its own text.
class IoError {
 public:
  static IoError from_errno(int os_error);
  static IoError from_error_code(const boost::system::error_code& ec);
  static IoError custom(std::string message);

  // Set only for operating-system errors.
  std::optional<int> os_error() const noexcept { return os_error_ ? std::optional<int>(os_error_) : std::nullopt; }
  // "Connection refused (os error 111)" or the custom text.
  std::string to_string() const;
  bool operator==(const IoError&) const = default;

 private:
  int os_error_ = 0;
  std::string message_;
};

// An owned error value of any kind: its display text, the I/O error at its root when there
// is one (failure mappings read it), and optionally the typed value itself.
class AnyError {
 public:
  AnyError() = default;
  explicit AnyError(std::string message, std::optional<IoError> io = std::nullopt, std::any detail = {})
      : message_(std::move(message)), io_(std::move(io)), detail_(std::move(detail)) {}
  static AnyError from_io(const IoError& io) { return AnyError(io.to_string(), io); }
  template <class E>
  static AnyError wrap(const E& e, std::optional<IoError> io = std::nullopt) {
    return AnyError(e.to_string(), std::move(io), std::any(e));
  }

  const std::string& to_string() const noexcept { return message_; }
  const IoError* io() const noexcept { return io_ ? &*io_ : nullptr; }
  template <class T>
  const T* as() const noexcept { return std::any_cast<T>(&detail_); }

 private:
  std::string message_;
  std::optional<IoError> io_;
  std::any detail_;
};

class ConnectError {
 public:
  enum class Kind { Refused, TimedOut, Dns, Tls, ReservedTarget, Io };

  static ConnectError refused() { return ConnectError(Kind::Refused); }
  static ConnectError timed_out() { return ConnectError(Kind::TimedOut); }
  static ConnectError dns(std::string message) { return ConnectError(Kind::Dns, std::move(message)); }
  static ConnectError tls(std::string message) { return ConnectError(Kind::Tls, std::move(message)); }
  static ConnectError reserved_target(IpAddr ip) { ConnectError e(Kind::ReservedTarget); e.ip_ = ip; return e; }
  static ConnectError io(IoError err) { ConnectError e(Kind::Io); e.io_ = std::move(err); return e; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const IpAddr& ip() const noexcept { return ip_; }
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  std::string to_string() const;

 private:
  explicit ConnectError(Kind k, std::string message = {}) : kind_(k), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  IpAddr ip_;
  std::optional<IoError> io_;
};

class ChainError {
 public:
  enum class Kind { HopConnect, HopHandshake, EmptyChain, InvalidChain };

  static ChainError hop_connect(std::size_t hop, std::string endpoint, ConnectError error);
  static ChainError hop_handshake(std::size_t hop, std::string protocols, AnyError error);
  static ChainError empty_chain() { return ChainError(Kind::EmptyChain); }
  static ChainError invalid_chain(std::string message) {
    ChainError e(Kind::InvalidChain);
    e.text_ = std::move(message);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::size_t hop() const noexcept { return hop_; }
  // The endpoint (HopConnect), the protocols (HopHandshake) or the message (InvalidChain).
  const std::string& text() const noexcept { return text_; }
  const ConnectError* connect_error() const noexcept { return connect_ ? &*connect_ : nullptr; }
  const AnyError* handshake_error() const noexcept { return handshake_ ? &*handshake_ : nullptr; }
  std::string to_string() const;

 private:
  explicit ChainError(Kind k) : kind_(k) {}
  Kind kind_;
  std::size_t hop_ = 0;
  std::string text_;
  std::optional<ConnectError> connect_;
  std::optional<AnyError> handshake_;
};

std::ostream& operator<<(std::ostream& os, const IoError& e);
std::ostream& operator<<(std::ostream& os, const ConnectError& e);
std::ostream& operator<<(std::ostream& os, const ChainError& e);

}  // namespace oxbrow::core
