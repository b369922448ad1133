/*
 * Maps a client protocol to a fixed lower-case name whose view stays valid for the whole program,
 * since the names are string literals.
 */
#include "inbound/identity.hpp"

namespace oxbrow::inbound {

std::string_view label(ClientProtocol protocol) noexcept {
  switch (protocol) {
    case ClientProtocol::Http: return "http";
    case ClientProtocol::H2: return "h2";
    case ClientProtocol::H3: return "h3";
    case ClientProtocol::WebSocket: return "websocket";
    case ClientProtocol::Socks4: return "socks4";
    case ClientProtocol::Socks5: return "socks5";
    case ClientProtocol::Shadowsocks: return "shadowsocks";
    case ClientProtocol::Ssr: return "ssr";
    case ClientProtocol::Trojan: return "trojan";
    case ClientProtocol::Raw: return "raw";
  }
  // A value without a case above gives an empty view.
  return {};
}

}  // namespace oxbrow::inbound
