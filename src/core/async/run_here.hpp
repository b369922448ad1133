#pragma once
// Runs one awaitable to its end on a runtime of its own on the calling thread, for callers that
// own their thread and wait for the outcome anyway (a command-line check, a host's blocking call).

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace oxbrow::core::async {

// The work's value; an exception of the work is rethrown here. Everything the work started is
// done or dropped when this returns.
template <class T>
T run_here(boost::asio::awaitable<T> work) {
  boost::asio::io_context io(1);
  std::optional<T> value;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace oxbrow::core::async
