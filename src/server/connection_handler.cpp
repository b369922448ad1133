#include "server/connection_handler.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/buffered_reader.hpp"
#include "server/accept.hpp"
#include "server/connection_frame.hpp"
#include "server/execute/execute.hpp"

namespace oxbrow::server {

namespace net = boost::asio;
using inbound::AcceptFailure;

namespace {

constexpr std::size_t kClientReadBuffer = 8192;

// The client stream behind a read buffer, so the handshakes read small fields without a
// stream call each. Once nothing is buffered the socket is reachable again for the relay's
// splice path, and the buffer is let go: a tunnel does not hold it for its life.
class ClientReadBuffer final : public core::StreamImpl {
 public:
  explicit ClientReadBuffer(core::BoxedStream inner) : reader_(std::move(inner), kClientReadBuffer) {}

  core::net::any_io_executor get_executor() noexcept override { return reader_.get_executor(); }
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    reader_.async_read_some(buffers, std::move(handler));
  }
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    reader_.inner().impl()->async_write_some(buffers, std::move(handler));
  }
  std::size_t write_now(const core::ConstBufferList& buffers) noexcept override {
    return reader_.inner().impl()->write_now(buffers);
  }
  void async_shutdown(core::ShutdownHandler handler) override {
    reader_.inner().impl()->async_shutdown(std::move(handler));
  }
  std::size_t read_held(const core::MutableBufferList& buffers) noexcept override { return reader_.read_held(buffers); }
  bool is_write_vectored() const noexcept override { return reader_.is_write_vectored(); }
  core::net::ip::tcp::socket* tcp_socket() noexcept override {
    if (!reader_.buffered().empty()) return nullptr;
    reader_.release_buffer();
    return reader_.inner().tcp_socket();
  }
  core::net::ip::tcp::socket* base_socket() noexcept override { return reader_.inner().base_socket(); }
  bool readable_now() noexcept override { return !reader_.buffered().empty() || reader_.inner().readable_now(); }
  void async_wait_readable(core::ShutdownHandler handler) override {
    if (reader_.buffered().empty()) return reader_.inner().impl()->async_wait_readable(std::move(handler));
    boost::asio::post(reader_.get_executor(), boost::asio::append(std::move(handler), core::error_code{}));
  }
  void release_buffers() noexcept override {
    reader_.release_buffer();
    reader_.inner().release_buffers();
  }
  void close() noexcept override { reader_.close(); }
  void abort() noexcept override { reader_.abort(); }

 private:
  core::BufferedReader reader_;
};

const AcceptSettings& accept_settings(const ConnectionContext& context) {
  static const AcceptSettings kNone;
  return context.accept ? *context.accept : kNone;
}

void log_completion(const ExecutionReport& report) {
  OXBROW_INFO("oxbrow_server", "connection completed", {"outcome", debug_name(report.outcome)},
              {"failure", debug_failure(report.failure)}, {"protocol", debug_text(report.protocol)},
              {"target", debug_text(report.target)}, {"route", report.route}, {"rule", debug_text(report.rule)},
              {"upstream_group", debug_text(report.upstream_group)}, {"upstream", debug_text(report.upstream)},
              {"selection_reason", routing::debug(report.selection_reason)},
              {"bytes_upstream", report.bytes_upstream}, {"bytes_downstream", report.bytes_downstream});
}

}  // namespace

net::awaitable<ExecutionReport> handle_connection(core::BoxedStream client, ConnectionContext context) {
  core::BoxedStream buffered(std::make_unique<ClientReadBuffer>(std::move(client)));
  const CountedConnection counted(context);

  const HandshakeDeadline deadline(context);
  std::optional<core::IpAddr> peer_ip;
  if (context.peer_addr) peer_ip = context.peer_addr->address();
  auto accepted = co_await deadline.bound(accept_connection(std::move(buffered), accept_settings(context), peer_ip));

  ExecutionReport report;
  // A handshake cut short by the deadline may end with an error of its own (the aborted
  // read's); that is the time-out too. An accepted request wins even at the deadline.
  if (!accepted || (!*accepted && deadline.passed())) {
    report = handshake_failure_report(ConnectionOutcome::HandshakeTimedOut, FailureClass::HandshakeTimeout);
  } else if (!*accepted) {
    if (accepted->error().kind() == AcceptFailure::Kind::AuthenticationFailed) {
      counted.record_auth_failure();
      report = handshake_failure_report(ConnectionOutcome::AuthenticationFailed, FailureClass::Authentication);
    } else {
      report = handshake_failure_report(ConnectionOutcome::ClientProtocolError, FailureClass::Protocol);
    }
  } else {
    // Made in a statement of its own: the request handed over is not kept in this frame while
    // the connection is served.
    auto executed = execute_request(std::move(**accepted), context);
    report = co_await std::move(executed);
  }

  counted.closed(report);
  log_completion(report);
  co_return report;
}

}  // namespace oxbrow::server
