#pragma once
// Termination, interrupt and hang-up signals as streams a coroutine can wait on. The first stream
// of a signal installs our handler and saves the host's; the last one to go restores the host's,
// so a host process never keeps our handlers after its services end.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::runtime {

class SignalStream {
 public:
  // SIGTERM, SIGINT or SIGHUP.
  static core::Result<std::unique_ptr<SignalStream>, core::IoError> open(int signal_number,
                                                                         const boost::asio::any_io_executor& executor);
  ~SignalStream();
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  // Completes at the next delivery of the signal (deliveries while nobody waits are kept).
  // Per-operation cancellation ends it with system_error(operation_aborted).
  boost::asio::awaitable<void> next();

  struct Impl;

 private:
  explicit SignalStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether our handler is installed for the signal now (for tests).
bool signal_handler_installed(int signal_number);

}  // namespace oxbrow::runtime
