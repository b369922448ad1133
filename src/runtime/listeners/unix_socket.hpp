#pragma once
// Unix-domain stream listeners: the socket created next to whatever lies at its path, with the
// configured permissions from its first moment on, and removed again only while it is still the
// socket this listener bound.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::runtime {

struct UnixListenerSettings {
  std::string path;
  bool unlink_existing = false;
  std::optional<uint32_t> mode;
};

class UnixListenerError {
 public:
  enum class Kind : uint8_t { Io, InvalidPath };
  static UnixListenerError io(core::IoError error) { return UnixListenerError(Kind::Io, std::move(error), {}); }
  static UnixListenerError invalid_path(std::string text) { return UnixListenerError(Kind::InvalidPath, {}, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // "I/O error: {error}" or "invalid socket path: {text}".
  std::string to_string() const;

 private:
  UnixListenerError(Kind kind, core::IoError io, std::string text)
      : kind_(kind), io_(std::move(io)), text_(std::move(text)) {}
  Kind kind_;
  core::IoError io_;
  std::string text_;
};

struct BoundUnixListener {
  boost::asio::local::stream_protocol::acceptor acceptor;
  std::string path;
  bool remove_on_cleanup = false;
  // The socket file this listener created: cleanup leaves any other file at the path alone.
  dev_t device = 0;
  ino_t inode = 0;
};

// Refuses anything at the path but a stale socket (and that too unless `unlink_existing`); binds in
// a private directory beside the path, applies `mode` there and only then moves the socket to its
// path, so it is never reachable with wider permissions than `mode`.
core::Result<BoundUnixListener, UnixListenerError> bind_unix_listener(const UnixListenerSettings& settings,
                                                                      const boost::asio::any_io_executor& executor);

// Unlinks the socket file while it is still the one `listener` bound; a path that is gone or
// holds another file counts as done.
core::Result<void, core::IoError> remove_unix_socket_file(const BoundUnixListener& listener);

}  // namespace oxbrow::runtime
