/*
 * Turns stream failures into boost error codes and supplies the text shown for them. Both
 * constructors pair an integer with the one category object, which later turns that integer back
 * into a message. The integers fall into two ranges: small values are StreamErrc cases, while
 * values from kPayloadLengthBase up carry a payload length inside the code itself, because an
 * error code holds only a number and a category.
 */
#include "protocol/shadowsocks/stream_error.hpp"

#include <string>

#include <fmt/format.h>

#include "protocol/shadowsocks/crypto.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace {

// Values at and above this one carry a payload length.
constexpr int kPayloadLengthBase = 0x10000;

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowsocks"; }
  std::string message(int value) const override {
    // Tested before the switch, because a value in this range names no StreamErrc case.
    if (value >= kPayloadLengthBase) {
      return fmt::format("payload length {} exceeds maximum {}", value - kPayloadLengthBase, MAX_CHUNK_PAYLOAD);
    }
    switch (static_cast<StreamErrc>(value)) {
      case StreamErrc::DecryptionFailed: return fmt::format("decryption failed: {}", kAeadErrorText);
      case StreamErrc::EncryptionFailed: return fmt::format("encryption failed: {}", kAeadErrorText);
      case StreamErrc::InvalidKey: return "Invalid Length";
      case StreamErrc::NonceOverflow: return "nonce counter overflow";
      case StreamErrc::PayloadEof: return "unexpected EOF in payload";
      case StreamErrc::WriteZero: return "zero-byte write";
      case StreamErrc::TruncatedFrame: return "truncated plugin frame";
      case StreamErrc::PluginWriteZero: return "plugin stream write returned zero";
      case StreamErrc::FrameTooLarge: return "frame too large";
      case StreamErrc::VerifySimpleLength: return "invalid verify_simple frame length";
      case StreamErrc::VerifySimpleCrc: return "decryption failed: verify_simple CRC mismatch";
      case StreamErrc::VerifySimplePadding: return "invalid verify_simple padding";
      case StreamErrc::VerifyDeflateLength: return "invalid verify_deflate frame length";
      case StreamErrc::VerifyDeflateTooLarge: return "verify_deflate frame exceeds maximum decompressed size";
      case StreamErrc::CorruptDeflate: return "IO error: corrupt deflate stream";
      case StreamErrc::ZlibTruncated: return "zlib encoder returned a truncated stream";
      case StreamErrc::ZlibFailed: return "IO error: deflate failed";
    }
    return "shadowsocks stream error";
  }
};

// Boost compares categories without an id by address, so equal errors compare equal only if they
// share this single object.
const StreamCategory& category() {
  static const StreamCategory instance;
  return instance;
}

}  // namespace

boost::system::error_code make_error(StreamErrc e) { return {static_cast<int>(e), category()}; }

// A length of 20000 is stored as 65536 + 20000 = 85536, and message() subtracts the base to print
// 20000 again.
boost::system::error_code payload_too_long(std::size_t n) {
  return {kPayloadLengthBase + static_cast<int>(n), category()};
}

}  // namespace oxbrow::protocol::shadowsocks
