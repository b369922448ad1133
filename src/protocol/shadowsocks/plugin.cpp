/*
 * Frames and unframes stream data for the ShadowsocksR plugins, and wraps a stream so that its
 * reads and writes do this unseen by the caller. Outgoing bytes pass through the framing plugins
 * in list order, so the last one listed is outermost, and incoming bytes pass through them in
 * reverse. Partial frames wait in per-layer buffers for more input, decoded bytes wait in
 * `decoded_` until read, and encoded ones in `pending_` until written. The read and write
 * operations share this state with release_buffers, where `reading_` marks a read in flight.
 */
#include "protocol/shadowsocks/plugin.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "core/buffer_pool.hpp"
#include "protocol/shadowsocks/stream_error.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

struct PluginName {
  std::string_view name;
  SsrPlugin plugin;
};

constexpr std::array<PluginName, 6> kPlugins = {{
    {"plain", SsrPlugin::Plain},
    {"origin", SsrPlugin::Origin},
    {"http_simple", SsrPlugin::HttpSimple},
    {"tls1.2_ticket_auth", SsrPlugin::Tls12TicketAuth},
    {"verify_simple", SsrPlugin::VerifySimple},
    {"verify_deflate", SsrPlugin::VerifyDeflate},
}};

constexpr uint8_t kApplicationData = 0x17;
// The smallest frame has no data and no padding: 2 length bytes, 1 padding count and 4 CRC bytes
// make 7.
constexpr std::size_t kVerifySimpleMin = 7;
constexpr std::size_t kVerifySimpleMax = 32764;

// Plugins outside this set leave the data as it is. The encode and decode switches run
// verify_deflate as their default, so a framing plugin added here needs its own case in both.
bool frames(SsrPlugin p) noexcept {
  return p == SsrPlugin::Tls12TicketAuth || p == SsrPlugin::VerifySimple || p == SsrPlugin::VerifyDeflate;
}

std::vector<SsrPlugin> framing_layers(const SsrPluginList& plugins) {
  std::vector<SsrPlugin> layers;
  for (auto p : plugins)
    if (frames(p)) layers.push_back(p);
  return layers;
}

ShadowsocksError to_error(StreamErrc e) {
  switch (e) {
    case StreamErrc::FrameTooLarge: return ShadowsocksError::frame_too_large();
    case StreamErrc::VerifySimpleLength: return ShadowsocksError::other("invalid verify_simple frame length");
    case StreamErrc::VerifySimpleCrc: return ShadowsocksError::decryption_failed("verify_simple CRC mismatch");
    case StreamErrc::VerifySimplePadding: return ShadowsocksError::other("invalid verify_simple padding");
    case StreamErrc::VerifyDeflateLength: return ShadowsocksError::other("invalid verify_deflate frame length");
    case StreamErrc::VerifyDeflateTooLarge:
      return ShadowsocksError::other("verify_deflate frame exceeds maximum decompressed size");
    case StreamErrc::CorruptDeflate: return ShadowsocksError::io(core::IoError::custom("corrupt deflate stream"));
    case StreamErrc::ZlibTruncated: return ShadowsocksError::other("zlib encoder returned a truncated stream");
    default: return ShadowsocksError::io(core::IoError::custom("deflate failed"));
  }
}

using Fault = std::optional<StreamErrc>;

void put_be16(std::vector<uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

std::size_t be16(const uint8_t* p) noexcept { return (std::size_t{p[0]} << 8) | p[1]; }

// The CRC-32 register after `bytes`, without the final inversion.
uint32_t crc_register(std::span<const uint8_t> bytes) noexcept {
  return ~static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Empty input gives no record at all, since the loop body never runs; the same holds for the other
// two encoders.
void encode_tls(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  for (std::size_t at = 0; at < data.size(); at += kTlsRecordMax) {
    const std::size_t n = std::min(kTlsRecordMax, data.size() - at);
    out.insert(out.end(), {kApplicationData, 0x03, 0x03});
    put_be16(out, n);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

Fault encode_verify_simple(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  for (std::size_t at = 0; at < data.size(); at += kVerifySimplePiece) {
    const std::size_t n = std::min(kVerifySimplePiece, data.size() - at);
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) return StreamErrc::ZlibFailed;
    const std::size_t padding = random & 0x0F;
    // Counts the whole frame: 2 length bytes, the padding count, padding, data and 4 CRC bytes.
    // With n = 100 and 5 bytes of padding it is 112.
    const std::size_t total = n + padding + 1 + 6;
    const std::size_t start = out.size();
    put_be16(out, total);
    // The count includes its own byte, so 5 bytes of padding are stored as 6, and the decoder can
    // refuse a zero.
    out.push_back(static_cast<uint8_t>(padding + 1));
    out.insert(out.end(), padding, 0);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Covers the length, the padding and the data of this frame alone; `out` may already hold
    // earlier frames, hence `start`. The value is appended low byte first, unlike the length.
    const uint32_t check = crc_register(std::span(out).subspan(start, total - 4));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(check >> (8 * i)));
  }
  return std::nullopt;
}

Fault encode_verify_deflate(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  std::vector<uint8_t> compressed;
  for (std::size_t at = 0; at < data.size(); at += kVerifyDeflatePiece) {
    const std::size_t n = std::min(kVerifyDeflatePiece, data.size() - at);
    uLongf len = compressBound(static_cast<uLong>(n));
    compressed.resize(len);
    if (compress2(compressed.data(), &len, data.data() + at, static_cast<uLong>(n), 6) != Z_OK) {
      return StreamErrc::ZlibFailed;
    }
    if (len < 2) return StreamErrc::ZlibTruncated;
    if (len > 65535) return StreamErrc::FrameTooLarge;
    // The two length bytes take the place of the 2-byte zlib header, which is dropped, so the
    // compressed size is also the size of the frame: a 50-byte zlib stream gives 2 + 48 bytes.
    // Level 6 yields the header 78 9C, which the decoder puts back, so the level and the decoder's
    // constant belong together.
    put_be16(out, len);
    out.insert(out.end(), compressed.begin() + 2, compressed.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return std::nullopt;
}

// One frame from the front of `in`: its data appended to `out` and its length, 0 when
// incomplete.
struct Step {
  std::size_t consumed = 0;
  Fault fault;
};

Step decode_tls(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (in.size() < 5) return {};
  const std::size_t len = be16(in.data() + 3);
  if (in.size() < 5 + len) return {};
  if (len > kTlsRecordMax) return {0, StreamErrc::FrameTooLarge};
  // Records of another type are consumed but their content is dropped, so a step can succeed and
  // add nothing to `out`.
  if (in[0] == kApplicationData) out.insert(out.end(), in.begin() + 5, in.begin() + static_cast<std::ptrdiff_t>(5 + len));
  return {5 + len, std::nullopt};
}

Step decode_verify_simple(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (in.size() < 2) return {};
  const std::size_t total = be16(in.data());
  // Checked before waiting for the rest, so a bad length fails at once instead of holding up the
  // stream. The lower bound also keeps total - 4 at 3 or more, so the padding count read below
  // lies within the bytes the CRC covers.
  if (total < kVerifySimpleMin || total > kVerifySimpleMax) return {0, StreamErrc::VerifySimpleLength};
  if (in.size() < total) return {};
  const uint8_t* check = in.data() + total - 4;
  const uint32_t stored = uint32_t{check[0]} | (uint32_t{check[1]} << 8) | (uint32_t{check[2]} << 16) |
                          (uint32_t{check[3]} << 24);
  if (crc_register(in.first(total - 4)) != stored) return {0, StreamErrc::VerifySimpleCrc};
  const std::size_t p = in[2];
  // The count sits at index 2 and includes itself, so data begins at p + 2. For a frame of 112
  // bytes with p = 6 that is index 8 to 107, which is 100 bytes; p + 2 equal to total - 4 is an
  // allowed empty frame.
  if (p == 0 || p + 2 > total - 4) return {0, StreamErrc::VerifySimplePadding};
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(p + 2), in.begin() + static_cast<std::ptrdiff_t>(total - 4));
  return {total, std::nullopt};
}

// Inflation stops one byte past the limit, so a small frame cannot expand without bound
// before the check.
Step decode_verify_deflate(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (in.size() < 2) return {};
  const std::size_t total = be16(in.data());
  if (total < 3) return {0, StreamErrc::VerifyDeflateLength};
  if (in.size() < total) return {};
  static constexpr std::array<uint8_t, 2> kHeader = {0x78, 0x9C};
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {0, StreamErrc::CorruptDeflate};
  const std::size_t start = out.size();
  out.resize(start + kVerifyDeflateMaxOutput + 1);
  z.next_out = out.data() + start;
  z.avail_out = static_cast<uInt>(kVerifyDeflateMaxOutput + 1);
  // The frame carries no zlib header, so a fixed one is fed first; only then does the input
  // pointer move on to the frame's body.
  z.next_in = const_cast<Bytef*>(kHeader.data());
  z.avail_in = kHeader.size();
  int rc = inflate(&z, Z_NO_FLUSH);
  if (rc == Z_OK) {
    z.next_in = const_cast<Bytef*>(in.data() + 2);
    z.avail_in = static_cast<uInt>(total - 2);
    rc = inflate(&z, Z_FINISH);
  }
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  out.resize(start + produced);
  // Tested before `rc`, because output that fills the buffer can also end without Z_STREAM_END and
  // would then be reported as corrupt data.
  if (produced > kVerifyDeflateMaxOutput) {
    out.resize(start);
    return {0, StreamErrc::VerifyDeflateTooLarge};
  }
  // Z_STREAM_END means that the body was complete and its checksum matched. Cutting `out` back to
  // `start` drops this frame's output and keeps that of earlier frames.
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return {0, StreamErrc::CorruptDeflate};
  }
  return {total, std::nullopt};
}

Step decode_one(SsrPlugin plugin, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  switch (plugin) {
    case SsrPlugin::Tls12TicketAuth: return decode_tls(in, out);
    case SsrPlugin::VerifySimple: return decode_verify_simple(in, out);
    default: return decode_verify_deflate(in, out);
  }
}

// Decodes every complete frame of `in` with `plugin` into `out`; the bytes taken.
std::pair<std::size_t, Fault> decode_frames(SsrPlugin plugin, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  std::size_t at = 0;
  while (at < in.size()) {
    const Step step = decode_one(plugin, in.subspan(at), out);
    if (step.fault) return {at, step.fault};
    // A partial frame ends the loop. With frames of 112 bytes and 274 bytes of input, 224 are
    // taken and 50 are left for the caller to keep.
    if (step.consumed == 0) break;
    at += step.consumed;
  }
  return {at, std::nullopt};
}

// `layers` are the framing plugins in list order. New bytes are decoded where they are while
// no partial frame waits before them; only what is left of them is kept.
Fault decode_layers(const SsrPluginList& layers, DecodeBuffers& buffers, std::span<const uint8_t> bytes,
                    std::vector<uint8_t>& decoded) {
  if (layers.empty()) {
    decoded.insert(decoded.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Slot i holds the undecoded input of step i and slot i + 1 receives its output, so the last
    // slot ends up with the plain data. `buffers` must have been built from the same plugins, or
    // these indexes could run past its end.
    auto& held = buffers.layers[i];
    auto& out = buffers.layers[i + 1];
    // Undoes the encoding order. For verify_simple followed by tls1.2_ticket_auth the TLS record
    // is outside, so step 0 takes that off and step 1 the verify_simple frame.
    const SsrPlugin plugin = layers[layers.size() - 1 - i];
    if (i == 0 && held.empty()) {
      const auto [taken, fault] = decode_frames(plugin, bytes, out);
      held.insert(held.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
      if (fault) return fault;
      continue;
    }
    if (i == 0) held.insert(held.end(), bytes.begin(), bytes.end());
    const auto [taken, fault] = decode_frames(plugin, held, out);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
    if (fault) return fault;
  }
  auto& last = buffers.layers.back();
  // An empty target takes over the buffer without a copy; otherwise the new bytes go behind those
  // not yet read.
  if (decoded.empty()) {
    decoded.swap(last);
  } else {
    decoded.insert(decoded.end(), last.begin(), last.end());
  }
  last.clear();
  return std::nullopt;
}

// `layers` are the framing plugins in list order.
Fault encode_layers(const SsrPluginList& layers, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  std::vector<uint8_t> current(data.begin(), data.end());
  std::vector<uint8_t> next;
  // Each pass reads `current` and writes `next`, then swaps them; a fault returns before `out` is
  // touched. On success `out` is replaced, not appended to.
  for (auto plugin : layers) {
    next.clear();
    Fault fault;
    switch (plugin) {
      case SsrPlugin::Tls12TicketAuth: encode_tls(current, next); break;
      case SsrPlugin::VerifySimple: fault = encode_verify_simple(current, next); break;
      default: fault = encode_verify_deflate(current, next); break;
    }
    if (fault) return fault;
    current.swap(next);
  }
  out = std::move(current);
  return std::nullopt;
}

}  // namespace

core::Result<SsrPlugin, ShadowsocksError> parse_ssr_plugin(std::string_view name) {
  for (const auto& p : kPlugins)
    if (p.name == name) return p.plugin;
  return core::unexpected(ShadowsocksError::other(fmt::format(
      "unknown vexo plugin '{}'; existing plugins: plain, origin, http_simple, tls1.2_ticket_auth, verify_simple, "
      "verify_deflate",
      name)));
}

core::Result<SsrPluginList, ShadowsocksError> parse_ssr_plugin_list(std::span<const std::string> names) {
  SsrPluginList list;
  for (const auto& name : names) {
    auto plugin = parse_ssr_plugin(name);
    if (!plugin) return core::unexpected(std::move(plugin).error());
    list.push_back(*plugin);
  }
  return list;
}

bool has_plugin(const SsrPluginList& plugins, SsrPlugin plugin) noexcept {
  return std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
}

// One slot per framing plugin for its waiting input, plus one for the final output. An already
// filtered list gives the same count, as filtering twice changes nothing.
DecodeBuffers::DecodeBuffers(const SsrPluginList& plugins) : layers(framing_layers(plugins).size() + 1) {}

bool DecodeBuffers::holds_bytes() const noexcept {
  return std::any_of(layers.begin(), layers.end(), [](const auto& b) { return !b.empty(); });
}

core::Result<std::vector<uint8_t>, ShadowsocksError> encode_plugin_frames(const SsrPluginList& plugins,
                                                                         std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  if (auto fault = encode_layers(framing_layers(plugins), data, out)) return core::unexpected(to_error(*fault));
  return out;
}

core::Result<void, ShadowsocksError> decode_plugin_frames(const SsrPluginList& plugins, DecodeBuffers& buffers,
                                                         std::span<const uint8_t> bytes,
                                                         std::vector<uint8_t>& decoded) {
  if (auto fault = decode_layers(framing_layers(plugins), buffers, bytes, decoded)) {
    return core::unexpected(to_error(*fault));
  }
  return {};
}

// `buffers_` is built from `framing_`, so `framing_` has to be declared before it in the class.
SsrPluginStream::SsrPluginStream(core::BoxedStream inner, SsrPluginList plugins)
    : ForwardingStream(std::move(inner)), framing_(framing_layers(plugins)), buffers_(framing_) {}

core::BoxedStream SsrPluginStream::wrap(core::BoxedStream inner, SsrPluginList plugins) {
  return core::BoxedStream(std::make_unique<SsrPluginStream>(std::move(inner), std::move(plugins)));
}

// Gives out at most what fits, with a cap of kScratch per call. Once all is handed out the buffer
// is emptied and the offset reset, which lets decode_layers swap new data in rather than append.
std::size_t SsrPluginStream::deliver(net::mutable_buffer out) noexcept {
  const std::size_t n = std::min({out.size(), kScratch, decoded_.size() - decoded_at_});
  std::memcpy(out.data(), decoded_.data() + decoded_at_, n);
  decoded_at_ += n;
  if (decoded_at_ == decoded_.size()) {
    decoded_.clear();
    decoded_at_ = 0;
  }
  return n;
}

// Hands out decoded bytes, reading and decoding from the inner stream until there are some.
struct SsrPluginStream::ReadOp {
  SsrPluginStream& s;
  net::mutable_buffer out;
  bool started = false;
  bool posted = false;
  error_code result{};
  std::size_t result_n = 0;

  // Called once to start and again after each inner read. A result that is ready at once is stored
  // and posted, so that path does not run the handler inside the initiating call.
  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted) return self.complete(result, result_n);
    if (!started) {
      started = true;
      if (s.decoded_at_ < s.decoded_.size() || out.size() == 0) return post_result(self, {}, s.deliver(out));
      s.reading_ = true;
      return read(self);
    }
    if (n == 0) {
      if (ec && ec != net::error::eof) return done(self, ec, 0);
      // An end of stream in the middle of a frame is a fault; a plain EOF would hide that data was
      // cut off.
      if (s.buffers_.holds_bytes()) return done(self, make_error(StreamErrc::TruncatedFrame), 0);
      return done(self, net::error::eof, 0);
    }
    if (auto fault = decode_layers(s.framing_, s.buffers_, std::span(s.scratch_.get(), n), s.decoded_)) {
      return done(self, make_error(*fault), 0);
    }
    if (s.decoded_at_ < s.decoded_.size()) return done(self, {}, s.deliver(out));
    // Nothing came out, because a frame is still incomplete or carried no data, so the operation
    // reads again rather than complete with 0 bytes.
    read(self);
  }

  template <class Self>
  void read(Self& self) {
    if (!s.scratch_) s.scratch_ = core::BufferPool::this_thread().take(kScratch);
    s.inner().async_read_some(net::buffer(s.scratch_.get(), kScratch), std::move(self));
  }

  template <class Self>
  void done(Self& self, error_code ec, std::size_t n) {
    // Cleared before the handler runs, since the handler may start another read or release the
    // buffers.
    s.reading_ = false;
    self.complete(ec, n);
  }

  template <class Self>
  void post_result(Self& self, error_code ec, std::size_t n) {
    result = ec;
    result_n = n;
    posted = true;
    net::post(s.inner().get_executor(), std::move(self));
  }
};

void SsrPluginStream::async_wait_readable(core::ShutdownHandler handler) {
  // Decoded bytes already in memory would not make the inner stream readable, so waiting on it
  // could hang; the handler is posted at once instead. A held partial frame does not count, as it
  // needs more input anyway.
  if (decoded_at_ == decoded_.size()) return inner().impl()->async_wait_readable(std::move(handler));
  net::post(inner().get_executor(), net::append(std::move(handler), error_code{}));
}

namespace {

void free_if_empty(std::vector<uint8_t>& bytes) noexcept {
  // clear() would keep the capacity; swapping with an empty temporary gives the memory back.
  if (bytes.empty()) std::vector<uint8_t>().swap(bytes);
}

}  // namespace

// A write in flight always holds its frames in `pending_`, which is empty otherwise.
void SsrPluginStream::release_buffers() noexcept {
  // A read in flight has the inner stream writing into `scratch_`, so these buffers must stay
  // until it is done.
  if (!reading_) {
    core::BufferPool::this_thread().give_back(std::move(scratch_), kScratch);
    for (auto& layer : buffers_.layers) free_if_empty(layer);
    free_if_empty(decoded_);
  }
  free_if_empty(pending_);
  ForwardingStream::release_buffers();
}

void SsrPluginStream::async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) {
  net::async_compose<core::IoHandler, void(error_code, std::size_t)>(ReadOp{*this, buffers.first_non_empty()},
                                                                     handler, inner());
}

// Encodes all of the caller's bytes at once and completes when the inner stream took the frames.
struct SsrPluginStream::WriteOp {
  SsrPluginStream& s;
  net::const_buffer data;
  bool started = false;
  bool encoded = false;
  bool posted = false;
  error_code result{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted) return self.complete(result, result ? 0 : data.size());
    // True only during the initiating call, where a result that is ready at once must be posted;
    // later calls are completions already and may finish directly.
    const bool initiating = !started;
    if (!started) {
      started = true;
    } else {
      if (ec) return self.complete(ec, 0);
      // An inner write of 0 bytes without an error would otherwise be repeated without making
      // progress.
      if (n == 0) return self.complete(make_error(StreamErrc::PluginWriteZero), 0);
      s.pending_sent_ += n;
    }
    // Equal counts mean nothing is left to send. `encoded` tells the start, or the end of frames
    // left from an earlier write, from the moment when this write's own frames are out, and so
    // keeps the data from being framed twice.
    if (s.pending_sent_ == s.pending_.size() && !encoded) {
      encoded = true;
      s.pending_sent_ = 0;
      if (auto fault = encode_layers(s.framing_, std::span(static_cast<const uint8_t*>(data.data()), data.size()),
                                     s.pending_)) {
        result = make_error(*fault);
      }
      if (result || s.pending_.empty()) {
        if (!initiating) return self.complete(result, result ? 0 : data.size());
        posted = true;
        net::post(s.inner().get_executor(), std::move(self));
        return;
      }
    }
    if (s.pending_sent_ < s.pending_.size()) {
      s.inner().async_write_some(net::buffer(s.pending_.data() + s.pending_sent_, s.pending_.size() - s.pending_sent_),
                                 std::move(self));
      return;
    }
    s.pending_.clear();
    s.pending_sent_ = 0;
    // Reports the caller's bytes, not the framed size: 100 bytes sent as a 112-byte frame count as
    // 100.
    self.complete({}, data.size());
  }
};

void SsrPluginStream::async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) {
  net::async_compose<core::IoHandler, void(error_code, std::size_t)>(WriteOp{*this, buffers.first_non_empty()},
                                                                     handler, inner());
}

}  // namespace oxbrow::protocol::shadowsocks
