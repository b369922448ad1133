/*
 * Turns signal deliveries into bytes on pipes, so that a coroutine can wait for them as plain
 * reads. The handler writes one byte to each active slot of the signal's entry, and a stream reads
 * them through its own duplicate of its slot's read end. Opening and destroying streams change
 * slots and subscriber counts under g_mutex, while the handler takes no lock and relies on the
 * slots' atomics.
 */
#include "runtime/signals.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oxbrow::runtime {
namespace {

constexpr std::size_t kSlots = 16;

// One pipe per slot, created on first use and kept for the life of the process: the handler may
// still write to a slot's pipe while a stream goes away, so its descriptors are never closed.
struct Slot {
  // Atomic like write_fd because the handler reads both without g_mutex; read_fd is used only
  // under that mutex.
  std::atomic<bool> active{false};
  std::atomic<int> write_fd{-1};
  int read_fd = -1;
};

struct SignalEntry {
  const int number;
  std::array<Slot, kSlots> slots;
  std::size_t subscribers = 0;
  struct sigaction previous {};
};

SignalEntry g_entries[] = {{SIGHUP, {}, 0, {}}, {SIGINT, {}, 0, {}}, {SIGTERM, {}, 0, {}}};
std::mutex g_mutex;

SignalEntry* entry_for(int number) {
  for (auto& entry : g_entries) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

// Runs in signal context, so it takes no lock and allocates nothing. errno is put back because the
// interrupted code may be about to read it.
extern "C" void on_signal(int number) {
  const int saved_errno = errno;
  if (SignalEntry* entry = entry_for(number)) {
    const char byte = 1;
    for (auto& slot : entry->slots) {
      if (!slot.active.load(std::memory_order_acquire)) continue;
      const int fd = slot.write_fd.load(std::memory_order_acquire);
      // The pipe is non-blocking: when it is full the write fails instead of hanging the
      // interrupted thread, and the bytes already queued still wake the reader.
      if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
  }
  errno = saved_errno;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct SignalStream::Impl {
  SignalEntry* entry = nullptr;
  Slot* slot = nullptr;
  boost::asio::posix::stream_descriptor reader;
  std::array<char, 64> buffer{};

  Impl(SignalEntry* e, Slot* s, boost::asio::posix::stream_descriptor r) : entry(e), slot(s), reader(std::move(r)) {}
};

core::Result<std::unique_ptr<SignalStream>, core::IoError> SignalStream::open(
    int signal_number, const boost::asio::any_io_executor& executor) {
  SignalEntry* entry = entry_for(signal_number);
  if (entry == nullptr) return core::unexpected(core::IoError::from_errno(EINVAL));
  std::lock_guard lock(g_mutex);
  Slot* slot = nullptr;
  for (auto& candidate : entry->slots) {
    if (!candidate.active.load()) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return core::unexpected(core::IoError::from_errno(EMFILE));
  if (slot->read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return core::unexpected(core::IoError::from_errno(errno));
    slot->read_fd = fds[0];
    slot->write_fd.store(fds[1]);
  }
  // A reused slot may still hold bytes meant for its former stream; left there, they would
  // complete the new stream's first next() for an old signal.
  drain(slot->read_fd);
  // The stream's descriptor closes what it owns, so it gets a duplicate and the slot's own read
  // end stays open for later streams.
  const int reader_fd = ::fcntl(slot->read_fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return core::unexpected(core::IoError::from_errno(errno));
  if (entry->subscribers == 0) {
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal_number, &action, &entry->previous) != 0) {
      const int err = errno;
      ::close(reader_fd);
      return core::unexpected(core::IoError::from_errno(err));
    }
  }
  ++entry->subscribers;
  // Set only after every step that can return an error, so a failed open leaves the slot free for
  // the next call.
  slot->active.store(true, std::memory_order_release);
  boost::asio::posix::stream_descriptor reader(executor, reader_fd);
  return std::unique_ptr<SignalStream>(new SignalStream(std::make_unique<Impl>(entry, slot, std::move(reader))));
}

SignalStream::SignalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalStream::~SignalStream() {
  std::lock_guard lock(g_mutex);
  impl_->slot->active.store(false, std::memory_order_release);
  if (--impl_->entry->subscribers == 0) ::sigaction(impl_->entry->number, &impl_->entry->previous, nullptr);
}

boost::asio::awaitable<void> SignalStream::next() {
  Impl& impl = *impl_;
  // One byte per call, so three queued deliveries complete three calls.
  co_await impl.reader.async_read_some(boost::asio::buffer(impl.buffer.data(), 1), boost::asio::use_awaitable);
}

bool signal_handler_installed(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return current.sa_handler == &on_signal;
}

}  // namespace oxbrow::runtime
