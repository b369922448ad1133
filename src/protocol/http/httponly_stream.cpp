/*
 * Passes writes on to an inner stream, turning the first request head found whole in the pending
 * bytes from origin form into absolute form. A write drains what an earlier one left in pending_,
 * copies its own bytes there, lets examine_pending edit them and sends the result; shutdown drains
 * the same buffer before it ends the inner write half. Both operations use pending_ and sent_
 * without a lock, so they must not overlap.
 */
#include "protocol/http/httponly_stream.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>

namespace oxbrow::protocol::http {

namespace net = boost::asio;

namespace {

class HttpOnlyErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "httponly"; }
  std::string message(int) const override { return "httponly upstream accepted zero bytes"; }
};

// The category is static because an error_code only refers to it; the value is 1 because 0 would
// read as success.
core::error_code write_zero() {
  static const HttpOnlyErrorCategory category;
  return core::error_code(1, category);
}

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

std::string rewrite_request_head(std::string_view head, const core::TargetAddr& target) {
  const std::size_t lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  const bool cr = line.ends_with('\r');
  if (cr) line.remove_suffix(1);
  if (line.empty()) return std::string(head);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || first + 1 == line.size()) return std::string(head);
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::string(head);
  const std::string_view request_target = line.substr(first + 1, second - first - 1);
  // Only a target that starts with a slash changes; an absolute URL, the host:port of a CONNECT or
  // an asterisk passes as it is.
  if (request_target.empty() || request_target.front() != '/') return std::string(head);

  const std::string authority = target.to_string();
  std::string out;
  out.reserve(head.size() + 32);
  out.append(line.substr(0, first)).append(" http://").append(authority).append(request_target);
  out.append(line.substr(second));
  if (cr) out.push_back('\r');
  if (lf != std::string_view::npos) out.append(head.substr(lf));
  return out;
}

HttpOnlyStream::HttpOnlyStream(core::BoxedStream inner, core::TargetAddr target)
    : ForwardingStream(std::move(inner)), target_(std::move(target)) {}

core::BoxedStream HttpOnlyStream::wrap(core::BoxedStream inner, core::TargetAddr target) {
  return core::BoxedStream(std::make_unique<HttpOnlyStream>(std::move(inner), std::move(target)));
}

void HttpOnlyStream::examine_pending() {
  if (rewritten_ || pending_.size() < kHeadEnd.size()) return;
  const std::string_view bytes(pending_.data(), pending_.size());
  const std::size_t end = bytes.find(kHeadEnd);
  if (end == std::string_view::npos) return;
  const std::size_t head_len = end + kHeadEnd.size();
  std::string head = rewrite_request_head(bytes.substr(0, head_len), target_);
  std::vector<char> rewritten;
  rewritten.reserve(pending_.size() + 32);
  rewritten.insert(rewritten.end(), head.begin(), head.end());
  rewritten.insert(rewritten.end(), pending_.begin() + static_cast<std::ptrdiff_t>(head_len), pending_.end());
  pending_ = std::move(rewritten);
  // Set even when the head came back unchanged, so at most one head per stream is examined and
  // later ones go out as written.
  rewritten_ = true;
}

// Sends what an earlier write left unsent, takes this write's bytes into pending and sends
// them; completes with how many bytes this write took.
struct HttpOnlyStream::WriteOp {
  HttpOnlyStream& stream;
  net::const_buffer data;
  enum { Start, Draining, Sending, Done } state = Start;
  std::size_t taken = 0;

  template <class Self>
  void operator()(Self& self, core::error_code ec = {}, std::size_t n = 0) {
    auto& s = stream;
    switch (state) {
      case Start:
        state = s.unsent() ? Draining : Sending;
        if (state == Sending) take();
        break;
      case Draining:
      case Sending:
        if (ec) return self.complete(ec, 0);
        // Zero bytes without an error would otherwise repeat the same write endlessly.
        if (n == 0) return self.complete(write_zero(), 0);
        s.sent_ += n;
        if (!s.unsent() && state == Draining) {
          state = Sending;
          take();
        }
        break;
      case Done:
        return self.complete({}, taken);
    }
    if (s.unsent()) {
      s.inner().async_write_some(net::buffer(s.pending_.data() + s.sent_, s.pending_.size() - s.sent_), std::move(self));
      return;
    }
    // Nothing was sent for an empty write: complete outside the initiating call.
    state = Done;
    // Finished writes that sent bytes pass through here too, and report their count when the
    // posted call arrives in Done.
    net::post(s.inner().get_executor(), std::move(self));
  }

  void take() {
    auto& s = stream;
    s.pending_.clear();
    s.sent_ = 0;
    // Counts the caller's bytes before rewriting: an 18-byte request may grow to 29 bytes in
    // pending_, yet the write reports 18. Input above kMaxPendingBytes gives a short count, and
    // the caller writes the rest again.
    taken = std::min(data.size(), kMaxPendingBytes);
    const auto* bytes = static_cast<const char*>(data.data());
    s.pending_.insert(s.pending_.end(), bytes, bytes + taken);
    s.examine_pending();
  }
};

void HttpOnlyStream::async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) {
  // Only the first non-empty buffer is used, so a list of several also ends in a short count.
  net::async_compose<core::IoHandler, void(core::error_code, std::size_t)>(WriteOp{*this, buffers.first_non_empty()},
                                                                           handler, inner());
}

// Sends what is still pending, then shuts the inner stream's write half.
struct HttpOnlyStream::ShutdownOp {
  HttpOnlyStream& stream;
  enum { Start, Draining, Shutting } state = Start;

  template <class Self>
  void operator()(Self& self, core::error_code ec = {}, std::size_t n = 0) {
    auto& s = stream;
    switch (state) {
      case Start:
        state = Draining;
        break;
      case Draining:
        if (ec) return self.complete(ec);
        if (n == 0) return self.complete(write_zero());
        s.sent_ += n;
        break;
      case Shutting:
        return self.complete(ec);
    }
    if (s.unsent()) {
      s.inner().async_write_some(net::buffer(s.pending_.data() + s.sent_, s.pending_.size() - s.sent_), std::move(self));
      return;
    }
    // Must be set before self is moved, since the state travels with it: still in Draining, the
    // shutdown's completion would arrive with n at its default 0 and be reported as write_zero.
    state = Shutting;
    s.inner().async_shutdown(std::move(self));
  }
};

void HttpOnlyStream::async_shutdown(core::ShutdownHandler handler) {
  net::async_compose<core::ShutdownHandler, void(core::error_code)>(ShutdownOp{*this}, handler, inner());
}

}  // namespace oxbrow::protocol::http
