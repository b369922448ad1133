#pragma once
// What accept hands to execution: the request a client made once its handshake and
// authentication succeeded, or why it made none.

#include <memory>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"
#include "core/target_addr.hpp"
#include "inbound/forward_session.hpp"
#include "inbound/identity.hpp"
#include "inbound/reply.hpp"

namespace oxbrow::inbound {

struct AcceptedRequest {
  struct Connect {
    // Positioned after the handshake: its first bytes are the client's first tunnel bytes.
    core::BoxedStream stream;
    core::TargetAddr target;
    ClientIdentity identity;
    // The client's protocol's reply; a static instance, never null.
    const Reply* reply = nullptr;
  };
  struct Forward {
    // Holds the client stream and the first request.
    std::unique_ptr<ForwardSession> session;
    ClientIdentity identity;
  };
  struct UdpAssociate {
    core::BoxedStream stream;
    ClientIdentity identity;
    // The address and port the client named in its request.
    std::optional<core::TargetAddr> target;
  };
  struct Echo {
    core::BoxedStream stream;
  };

  std::variant<Connect, Forward, UdpAssociate, Echo> value;
};

class AcceptFailure {
 public:
  enum class Kind : uint8_t { AuthenticationFailed, Error };

  static AcceptFailure authentication_failed() { return AcceptFailure(Kind::AuthenticationFailed, {}); }
  static AcceptFailure error(core::AnyError e) { return AcceptFailure(Kind::Error, std::move(e)); }
  // A failure that is only a message.
  static AcceptFailure message(std::string text) { return error(core::AnyError(std::move(text))); }
  template <class E>
  static AcceptFailure wrap(const E& e) {
    return error(core::AnyError::wrap(e, e.io_error() ? std::optional<core::IoError>(*e.io_error()) : std::nullopt));
  }
  static AcceptFailure io(const core::IoError& e) { return error(core::AnyError::from_io(e)); }

  Kind kind() const noexcept { return kind_; }
  // The failure's error; empty for AuthenticationFailed.
  const core::AnyError& error() const noexcept { return error_; }
  std::string to_string() const {
    return kind_ == Kind::AuthenticationFailed ? std::string("authentication failed") : error_.to_string();
  }

 private:
  AcceptFailure(Kind k, core::AnyError e) : kind_(k), error_(std::move(e)) {}
  Kind kind_;
  core::AnyError error_;
};

using AcceptResult = core::Result<AcceptedRequest, AcceptFailure>;

}  // namespace oxbrow::inbound
