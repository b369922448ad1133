/*
 * Models a connect failure as a kind with optional detail: text for Io, or a hop index and an
 * owned nested failure for Hop.
 */
#pragma once
// Why a direct or chain connect failed, with the reason label metrics use.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace oxbrow::inbound {

class ConnectFailure {
 public:
  enum class Kind : uint8_t {
    Timeout, ConnectionRefused, NetworkUnreachable, HostUnreachable, Dns, AuthFailed, PolicyDenied,
    UpstreamUnavailable, Hop, Io,
  };

  // Left implicit so that a bare Kind can be returned as a ConnectFailure. A Hop made this way has
  // no cause, so use hop() for that kind.
  ConnectFailure(Kind k) : kind_(k) {}
  static ConnectFailure hop(std::size_t index, ConnectFailure cause);
  static ConnectFailure io(std::string message);

  static ConnectFailure from_connect_error(const core::ConnectError& error);
  static ConnectFailure from_chain_error(const core::ChainError& error);

  Kind kind() const noexcept { return kind_; }
  // 0 is also the default for other kinds, so check kind() first.
  std::size_t hop_index() const noexcept { return hop_; }
  // Set only for Hop.
  const ConnectFailure* cause() const noexcept { return cause_.get(); }
  const std::string& message() const noexcept { return message_; }
  std::string_view reason_label() const noexcept;

  ConnectFailure(const ConnectFailure& other);
  ConnectFailure& operator=(const ConnectFailure& other);
  // Declaring the copy operations suppresses the implicit moves, so these are defaulted by hand; a
  // moved-from Hop keeps its kind but has a null cause.
  ConnectFailure(ConnectFailure&&) noexcept = default;
  ConnectFailure& operator=(ConnectFailure&&) noexcept = default;

 private:
  Kind kind_;
  std::size_t hop_ = 0;
  std::unique_ptr<ConnectFailure> cause_;
  std::string message_;
};

}  // namespace oxbrow::inbound
