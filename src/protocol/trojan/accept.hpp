#pragma once
// The Trojan acceptance of a listener whose only protocol is trojan (behind the listener's
// TLS): the password hash, the CONNECT request, and, for a wrong hash, the configured fallback.

#include <optional>
#include <string>

#include "core/secret_string.hpp"
#include "inbound/acceptor.hpp"

namespace oxbrow::protocol::trojan {

struct TrojanListenerSettings {
  core::SecretString password;
  // A TargetAddr text; clients with a wrong hash are sent there.
  std::optional<std::string> fallback;
};

class TrojanAcceptor final : public inbound::StreamAcceptor {
 public:
  explicit TrojanAcceptor(TrojanListenerSettings settings) : settings_(std::move(settings)) {}

  // `first_byte` is the first of the 56 hash bytes. A wrong hash is an authentication failure
  // without a fallback; with one, the connection goes to the fallback with every byte read so
  // far handed back in front, so the fallback server sees the client's whole request. It goes
  // there as soon as a byte cannot stand where it is in a Trojan request (the hash is lower-case
  // hex, then CR LF), or when the handshake deadline cancels the wait for more: a short request
  // of another protocol is answered by the fallback rather than left waiting.
  boost::asio::awaitable<inbound::AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t> first_byte,
                                              std::optional<core::IpAddr> peer) const override;

 private:
  TrojanListenerSettings settings_;
};

}  // namespace oxbrow::protocol::trojan
