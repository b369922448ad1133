#pragma once
// The one reader of whole files: configuration documents, rule lists, static content, key
// material and the kernel's small text files. Every read stops at a size bound, so a source
// without an end (a character device, a pipe that is never closed) fails once it passes the
// bound instead of growing until memory runs out.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace oxbrow::core {

// Far above any document, rule list or key file that a person or a tool writes.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{256} * 1024 * 1024;
// A FIFO is written by a program that opens it when it is ready: long enough for one that starts
// with the reader, short enough that a writer that never comes or never closes fails the read.
inline constexpr std::chrono::milliseconds kFifoWriterBound{10'000};

struct WholeFileOptions {
  // The most bytes the content may have; one byte more fails.
  std::size_t limit = kMaxWholeFileBytes;
  // The content must be UTF-8: the read ends at the first byte that rules it out, so a source of
  // random bytes fails at once.
  bool utf8 = false;
  // Key material: every buffer the content passed through, other than the result, is wiped.
  bool secret = false;
  // A FIFO's writer must open it, and the whole read must end, within this time of the open.
  std::chrono::milliseconds fifo_bound = kFifoWriterBound;
};

class WholeFileError {
 public:
  enum class Kind { Io, NotUtf8, TooLarge, NoFifoWriter, FifoUnfinished };

  static WholeFileError io(IoError error) { return WholeFileError(Kind::Io, std::move(error), 0); }
  static WholeFileError not_utf8() { return WholeFileError(Kind::NotUtf8, IoError::custom({}), 0); }
  static WholeFileError too_large(std::size_t limit) { return WholeFileError(Kind::TooLarge, IoError::custom({}), limit); }
  static WholeFileError fifo_timeout(bool writer_came, std::chrono::milliseconds bound) {
    return WholeFileError(writer_came ? Kind::FifoUnfinished : Kind::NoFifoWriter, IoError::custom({}),
                          static_cast<std::size_t>(bound.count()));
  }

  Kind kind() const noexcept { return kind_; }
  // Set for Io only.
  const IoError* io_error() const noexcept { return kind_ == Kind::Io ? &io_ : nullptr; }
  std::size_t limit() const noexcept { return limit_; }
  // The operating system's text, "stream did not contain valid UTF-8", "file exceeds maximum
  // size of {limit} bytes", "no writer opened the FIFO within {bound}" or "the FIFO's writer did
  // not finish within {bound}".
  std::string to_string() const;

 private:
  WholeFileError(Kind kind, IoError io, std::size_t limit) : kind_(kind), io_(std::move(io)), limit_(limit) {}
  Kind kind_;
  IoError io_;
  // The size limit, or the FIFO's bound in milliseconds.
  std::size_t limit_;
};

// A failure to open, inspect or read the file is reported before the content is judged; a
// regular file larger than the limit is refused before any byte is read, and a source of unknown
// size that passes it fails as too large whatever the byte that told it.
Result<std::string, WholeFileError> read_whole_file(const std::string& path, const WholeFileOptions& options = {});

}  // namespace oxbrow::core
