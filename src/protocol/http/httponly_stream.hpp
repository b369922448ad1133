#pragma once
// The stream of an HttpOnly hop: the upstream is a plain HTTP proxy, so the first request head
// the client writes is turned from origin form into absolute form ("GET /a" becomes
// "GET http://host:port/a"); everything else passes unchanged.
//
// Writes are sent before they complete (the streams here have no separate flush): each write
// takes at most kMaxPendingBytes, rewrites the first complete request head it finds, and hands
// the bytes to the inner stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forwarding_stream.hpp"
#include "core/target_addr.hpp"

namespace oxbrow::protocol::http {

inline constexpr std::size_t kMaxPendingBytes = 65536;

// The request head (through its first blank line) with the request line's origin-form target
// made absolute for `target`; a head whose target is not in origin form is returned unchanged.
std::string rewrite_request_head(std::string_view head, const core::TargetAddr& target);

class HttpOnlyStream final : public core::ForwardingStream {
 public:
  HttpOnlyStream(core::BoxedStream inner, core::TargetAddr target);

  static core::BoxedStream wrap(core::BoxedStream inner, core::TargetAddr target);

  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override;
  void async_shutdown(core::ShutdownHandler handler) override;
  bool is_write_vectored() const noexcept override { return false; }
  // Writes are rewritten, so the relay must not splice past them.
  core::net::ip::tcp::socket* tcp_socket() noexcept override { return nullptr; }

 private:
  struct WriteOp;
  struct ShutdownOp;

  // Rewrites the first complete request head in pending, once.
  void examine_pending();
  bool unsent() const noexcept { return sent_ < pending_.size(); }

  std::vector<char> pending_;
  // Bytes at the front of pending already sent.
  std::size_t sent_ = 0;
  core::TargetAddr target_;
  bool rewritten_ = false;
};

}  // namespace oxbrow::protocol::http
