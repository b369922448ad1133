#pragma once
// The TLS client handshake a chain needs, reached through this interface so that the core
// does not depend on the TLS component that implements it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/stream.hpp"

namespace oxbrow::core {

class TlsWrapper {
 public:
  virtual ~TlsWrapper() = default;
  // Runs a TLS client handshake over `stream`, presenting and verifying `server_name` and
  // offering `alpn` when given; completes with the TLS stream. Safe to call from several
  // threads at once; each returned operation is owned by its one caller.
  virtual boost::asio::awaitable<Result<BoxedStream, AnyError>> wrap(BoxedStream stream, std::string server_name,
                                                                     std::optional<std::vector<std::string>> alpn,
                                                                     bool insecure) const = 0;
};

}  // namespace oxbrow::core
