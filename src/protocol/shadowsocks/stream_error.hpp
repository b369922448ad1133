#pragma once
// The I/O errors the Shadowsocks and ShadowsocksR streams report to their readers and writers;
// each error's message is the display text of the failure it stands for.

#include <cstddef>

#include <boost/system/error_code.hpp>

namespace oxbrow::protocol::shadowsocks {

enum class StreamErrc {
  DecryptionFailed = 1,
  EncryptionFailed,
  InvalidKey,
  NonceOverflow,
  PayloadEof,
  WriteZero,
  TruncatedFrame,
  PluginWriteZero,
  FrameTooLarge,
  VerifySimpleLength,
  VerifySimpleCrc,
  VerifySimplePadding,
  VerifyDeflateLength,
  VerifyDeflateTooLarge,
  CorruptDeflate,
  ZlibTruncated,
  ZlibFailed,
};

boost::system::error_code make_error(StreamErrc e);
// "payload length {n} exceeds maximum 16383".
boost::system::error_code payload_too_long(std::size_t n);

}  // namespace oxbrow::protocol::shadowsocks
