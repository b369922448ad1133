#pragma once
// The acceptance of a protocol with settings of its own (Shadowsocks, ShadowsocksR, Trojan),
// made once per listener from its configuration.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/ip.hpp"
#include "core/stream.hpp"
#include "inbound/accepted_request.hpp"

namespace oxbrow::inbound {

class StreamAcceptor {
 public:
  virtual ~StreamAcceptor() = default;
  // Shadowsocks and ShadowsocksR get a stream that replays the consumed byte and no
  // `first_byte`; Trojan gets the stream after it and the byte as the first of its hash.
  virtual boost::asio::awaitable<AcceptResult> accept(core::BoxedStream stream, std::optional<uint8_t> first_byte,
                                                      std::optional<core::IpAddr> peer) const = 0;
};

}  // namespace oxbrow::inbound
