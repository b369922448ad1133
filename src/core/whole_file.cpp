#include "core/whole_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace oxbrow::core {
namespace {

// What a source of unknown size is read into, one piece after the other: nothing is copied while
// it is read, and nothing is zeroed before the kernel fills it.
constexpr std::size_t kFirstChunk = 64 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity;
  std::size_t size;

  std::string_view view(std::size_t from, std::size_t to) const noexcept { return {bytes.get() + from, to - from}; }
};

// The content on its way in, in chunks, joined once the read has ended; secret content is wiped
// from every chunk when they are dropped.
class Chunks {
 public:
  Chunks(std::size_t first, bool secret) : secret_(secret) { add(first, 0); }
  ~Chunks() {
    if (!secret_) return;
    for (auto& chunk : chunks_) OPENSSL_cleanse(chunk.bytes.get(), chunk.capacity);
  }
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;

  Chunk& last() noexcept { return chunks_.back(); }

  // A new last chunk with room for `room` bytes more than the last `carry` bytes of the full one,
  // which move over: a UTF-8 sequence the next read completes stays in one piece.
  void add(std::size_t room, std::size_t carry) {
    Chunk next{std::make_unique_for_overwrite<char[]>(carry + room), carry + room, carry};
    if (carry > 0) {
      Chunk& full = chunks_.back();
      full.size -= carry;
      std::memcpy(next.bytes.get(), full.bytes.get() + full.size, carry);
    }
    chunks_.push_back(std::move(next));
  }

  std::string join(std::size_t total) const {
    std::string out;
    out.reserve(total);
    for (const auto& chunk : chunks_) out.append(chunk.bytes.get(), chunk.size);
    return out;
  }

 private:
  std::vector<Chunk> chunks_;
  bool secret_;
};

// The end of the complete sequences in `bytes`: a sequence cut by the end of what arrived so far
// is left for the next read to complete.
std::size_t complete_utf8_end(std::string_view bytes) noexcept {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// Whether the bytes after the last complete sequence can begin one: the limit may cut a
// character that the rest of the source would complete.
bool begins_utf8_sequence(std::string_view tail) noexcept {
  if (tail.empty()) return true;
  const auto lead = static_cast<unsigned char>(tail[0]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  // The second byte is what rules out overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (i == 1 ? c < low || c > high : (c & 0xC0) != 0x80) return false;
  }
  return true;
}

using SteadyClock = std::chrono::steady_clock;

// Waits until a FIFO has bytes or its writer has left. Before a first writer a FIFO reads as
// ended and Linux reports no hang-up, so the wait is for a writer as much as for bytes.
Result<void, WholeFileError> await_fifo(int fd, SteadyClock::time_point deadline, bool writer_came,
                                        std::chrono::milliseconds bound) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return unexpected(WholeFileError::io(IoError::from_errno(errno)));
  }
  if (!writer_came) {
    // A writer that opened and wrote nothing leaves the read waiting; without one it reads as ended.
    char probe;
    writer_came = ::read(fd, &probe, 1) != 0;
  }
  return unexpected(WholeFileError::fifo_timeout(writer_came, bound));
}

std::string describe_bound(std::size_t millis) {
  return millis % 1000 == 0 ? fmt::format("{} s", millis / 1000) : fmt::format("{} ms", millis);
}

}  // namespace

std::string WholeFileError::to_string() const {
  switch (kind_) {
    case Kind::Io: return io_.to_string();
    case Kind::NotUtf8: return "stream did not contain valid UTF-8";
    case Kind::TooLarge: return fmt::format("file exceeds maximum size of {} bytes", limit_);
    case Kind::NoFifoWriter: return "no writer opened the FIFO within " + describe_bound(limit_);
    case Kind::FifoUnfinished: return "the FIFO's writer did not finish within " + describe_bound(limit_);
  }
  return {};
}

Result<std::string, WholeFileError> read_whole_file(const std::string& path, const WholeFileOptions& options) {
  const auto os_error = [](int err) { return unexpected(WholeFileError::io(IoError::from_errno(err))); };
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open itself.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  // Kernel files report a size of 0 whatever they hold.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized && static_cast<std::size_t>(st.st_size) > options.limit) {
    return unexpected(WholeFileError::too_large(options.limit));
  }
  // A FIFO stays non-blocking and is waited for within its bound; anything else blocks.
  const bool fifo = S_ISFIFO(st.st_mode);
  if (!fifo) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  const auto deadline = SteadyClock::now() + options.fifo_bound;
  bool wait = fifo;
  bool writer_came = false;

  // One byte past the limit tells a source that is too large from one that ends at the limit;
  // that byte is never judged as text.
  const std::size_t cap = options.limit + 1;
  Chunks chunks(std::min(sized ? static_cast<std::size_t>(st.st_size) + 1 : kFirstChunk, cap), options.secret);
  std::size_t used = 0;
  const auto judged_end = [&](const Chunk& chunk) { return chunk.size - (used - std::min(used, options.limit)); };
  // Where the bytes of the last chunk not yet known to be UTF-8 begin.
  std::size_t checked = 0;
  while (used < cap) {
    if (chunks.last().size == chunks.last().capacity) {
      chunks.add(std::min(kChunk, cap - used), options.utf8 ? chunks.last().size - checked : 0);
      checked = 0;
    }
    if (wait) {
      if (auto ready = await_fifo(fd.get(), deadline, writer_came, options.fifo_bound); !ready) {
        return unexpected(std::move(ready.error()));
      }
      wait = false;
      writer_came = true;
    }
    Chunk& chunk = chunks.last();
    const std::size_t want = std::min(chunk.capacity - chunk.size, cap - used);
    const ssize_t n = ::read(fd.get(), chunk.bytes.get() + chunk.size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fifo && errno == EAGAIN) {
        wait = true;
        continue;
      }
      return os_error(errno);
    }
    if (n == 0) break;
    chunk.size += static_cast<std::size_t>(n);
    used += static_cast<std::size_t>(n);
    if (options.utf8) {
      const std::size_t complete = checked + complete_utf8_end(chunk.view(checked, judged_end(chunk)));
      if (!is_valid_utf8(chunk.view(checked, complete))) return unexpected(WholeFileError::not_utf8());
      checked = complete;
    }
  }
  const bool over = used > options.limit;
  if (options.utf8) {
    const std::string_view tail = chunks.last().view(checked, judged_end(chunks.last()));
    if (!(over ? begins_utf8_sequence(tail) : is_valid_utf8(tail))) return unexpected(WholeFileError::not_utf8());
  }
  if (over) return unexpected(WholeFileError::too_large(options.limit));
  return chunks.join(used);
}

}  // namespace oxbrow::core
