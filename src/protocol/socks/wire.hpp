/*
 * Names the single-byte versions, methods, commands and reply codes of the SOCKS5 handshake.
 */
#pragma once
// The SOCKS5 byte values (RFC 1928, RFC 1929) that both the client and the server side speak.

#include <cstdint>

namespace oxbrow::protocol::socks::wire {

inline constexpr uint8_t kSocks5Version = 0x05;
// The password exchange carries its own version, separate from the 0x05 of the other messages.
inline constexpr uint8_t kUserPassVersion = 0x01;

inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
// Sent by a server that accepts none of the offered methods.
inline constexpr uint8_t kMethodNoAcceptable = 0xff;

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUdpAssociate = 0x03;

// Zero alone means success; the codes below are refusals.
inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepGeneralFailure = 0x01;
inline constexpr uint8_t kRepNotAllowed = 0x02;
inline constexpr uint8_t kRepNetworkUnreachable = 0x03;
inline constexpr uint8_t kRepHostUnreachable = 0x04;
inline constexpr uint8_t kRepConnectionRefused = 0x05;
inline constexpr uint8_t kRepTtlExpired = 0x06;
inline constexpr uint8_t kRepCommandNotSupported = 0x07;

}  // namespace oxbrow::protocol::socks::wire
