#pragma once
// ShadowsocksR compatibility plugins: their names, the frames of the plugins that frame the data
// stream (the same format in both directions), and the stream that applies a plugin list to a
// BoxedStream. The plugins' one-time handshakes run before the stream is built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/forwarding_stream.hpp"
#include "core/result.hpp"
#include "protocol/shadowsocks/error.hpp"

namespace oxbrow::protocol::shadowsocks {

enum class SsrPlugin : uint8_t { Plain, Origin, HttpSimple, Tls12TicketAuth, VerifySimple, VerifyDeflate };

using SsrPluginList = std::vector<SsrPlugin>;

core::Result<SsrPlugin, ShadowsocksError> parse_ssr_plugin(std::string_view name);
// In the given order; the error of the first unknown name. An empty list is valid.
core::Result<SsrPluginList, ShadowsocksError> parse_ssr_plugin_list(std::span<const std::string> names);
bool has_plugin(const SsrPluginList& plugins, SsrPlugin plugin) noexcept;

inline constexpr std::size_t kTlsRecordMax = 16384;
inline constexpr std::size_t kVerifySimplePiece = 8100;
inline constexpr std::size_t kVerifyDeflatePiece = 32700;
inline constexpr std::size_t kVerifyDeflateMaxOutput = 0x40000;

// One buffer per framing plugin plus one: buffer 0 takes wire bytes, the last fully decoded ones.
struct DecodeBuffers {
  std::vector<std::vector<uint8_t>> layers;
  explicit DecodeBuffers(const SsrPluginList& plugins);
  bool holds_bytes() const noexcept;
};

// The wire bytes for `data`: the first framing plugin of the list wraps first.
core::Result<std::vector<uint8_t>, ShadowsocksError> encode_plugin_frames(const SsrPluginList& plugins,
                                                                         std::span<const uint8_t> data);
// Takes new wire bytes, decodes every complete frame layer by layer (the last framing plugin
// first) and appends the fully decoded bytes to `decoded`.
core::Result<void, ShadowsocksError> decode_plugin_frames(const SsrPluginList& plugins, DecodeBuffers& buffers,
                                                         std::span<const uint8_t> bytes,
                                                         std::vector<uint8_t>& decoded);

class SsrPluginStream final : public core::ForwardingStream {
 public:
  static constexpr std::size_t kScratch = 8192;

  SsrPluginStream(core::BoxedStream inner, SsrPluginList plugins);
  static core::BoxedStream wrap(core::BoxedStream inner, SsrPluginList plugins);

  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override;
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override;
  bool is_write_vectored() const noexcept override { return false; }
  // Framing plugins change the bytes; the relay must not splice past them.
  core::net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }
  // Only whole frames are decoded, so bytes are in hand exactly while decoded ones wait.
  bool readable_now() noexcept override { return decoded_at_ < decoded_.size() || inner().readable_now(); }
  void async_wait_readable(core::ShutdownHandler handler) override;
  // The read buffer goes back to the thread's pool, and the byte buffers that are empty let go
  // of their memory.
  void release_buffers() noexcept override;

 private:
  struct ReadOp;
  struct WriteOp;
  std::size_t deliver(core::net::mutable_buffer out) noexcept;

  // The plugins of the list that frame the data, in list order.
  SsrPluginList framing_;
  DecodeBuffers buffers_;
  std::vector<uint8_t> decoded_;
  std::size_t decoded_at_ = 0;
  std::vector<uint8_t> pending_;
  std::size_t pending_sent_ = 0;
  // Every read from the inner stream lands here; taken from the thread's pool when a read starts.
  std::unique_ptr<uint8_t[]> scratch_;
  bool reading_ = false;
};

}  // namespace oxbrow::protocol::shadowsocks
