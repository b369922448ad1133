#include "core/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace oxbrow::core {
namespace {

using Kind = WholeFileError::Kind;

struct Case {
  const char* name;
  std::string content;
  WholeFileOptions options;
  // Empty when the content is read back whole.
  std::string error = {};
};

TEST(WholeFile, ReadsUpToTheLimitAndJudgesTheContent) {
  const Case cases[] = {
      {"at the limit", std::string(16, 'a'), {.limit = 16}},
      {"one byte over", std::string(17, 'a'), {.limit = 16}, "file exceeds maximum size of 16 bytes"},
      {"empty", "", {.limit = 16}},
      {"binary", std::string("\xff\x00\xfe", 3), {}},
      {"binary as text", std::string("a\xff", 2), {.utf8 = true}, "stream did not contain valid UTF-8"},
      {"cut sequence at the end", "a\xe2\x82", {.utf8 = true}, "stream did not contain valid UTF-8"},
      {"text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {.utf8 = true}},
      {"over the limit and not text", std::string(17, '\xff'), {.limit = 16, .utf8 = true},
       "file exceeds maximum size of 16 bytes"},
      {"secret", "-----BEGIN PRIVATE KEY-----\n", {.secret = true}},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_whole_file(dir.file("f", c.content), c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(WholeFile, OperatingSystemErrorsKeepTheirCode) {
  test_support::TempDir dir;
  const auto missing = read_whole_file((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->os_error(), ENOENT);
  const auto directory = read_whole_file(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "Is a directory (os error 21)");
}

// A source without an end fails at the limit; random bytes fail as text at the first read.
TEST(WholeFile, EndlessSourcesFailAtTheLimit) {
  const auto zero = read_whole_file("/dev/zero", {.limit = 1 << 20, .utf8 = true});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), Kind::TooLarge);
  EXPECT_EQ(zero.error().to_string(), "file exceeds maximum size of 1048576 bytes");
  const auto secret = read_whole_file("/dev/zero", {.limit = 1 << 20, .secret = true});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind(), Kind::TooLarge);
  const auto random = read_whole_file("/dev/urandom", {.utf8 = true});
  ASSERT_FALSE(random);
  EXPECT_EQ(random.error().kind(), Kind::NotUtf8);
}

// The read end of a pipe that holds `content` and has no writer left.
int filled_pipe(const std::string& content) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 18);
  const bool written = ::write(fds[1], content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fds[1]);
  if (written) return fds[0];
  ::close(fds[0]);
  return -1;
}

// A pipe hands over what fits the buffer it is read into, which is 64 KiB at first: the first
// read ends inside a three-byte sequence and the next one completes it.
TEST(WholeFile, SequencesCutBetweenReadsAreCompletedByTheNext) {
  const std::string content = std::string(65535, 'a') + "\xe2\x82\xac" + "b";
  for (const bool secret : {false, true}) {
    SCOPED_TRACE(secret);
    const int fd = filled_pipe(content);
    ASSERT_GE(fd, 0);
    const auto read = read_whole_file("/proc/self/fd/" + std::to_string(fd), {.utf8 = true, .secret = secret});
    ::close(fd);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, content);
  }
}

// A source of unknown size is read one byte past the limit, which may end inside a character:
// a cut that the rest of the source could complete is the size's fault, not the text's.
TEST(WholeFile, ACharacterCutByTheLimitIsTooLarge) {
  const std::string too_large = "file exceeds maximum size of 16 bytes";
  const std::string not_text = "stream did not contain valid UTF-8";
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"two-byte character", std::string(16, 'a') + "\xc3\xa9", too_large},
      {"three-byte character after one byte", std::string(16, 'a') + "\xe4\xbe\x8b\n", too_large},
      {"three-byte character after two bytes", std::string(15, 'a') + "\xe4\xbe\x8b\n", too_large},
      {"four-byte character after three bytes", std::string(14, 'a') + "\xf0\x9f\x98\x80", too_large},
      // The byte past the limit is read only to tell the size: it is not judged as text, as a
      // regular file of this size is refused before a byte is read.
      {"not a lead byte past the limit", std::string(16, 'a') + "\xff", too_large},
      {"overlong lead past the limit", std::string(16, 'a') + "\xc0\x80", too_large},
      {"surrogate completed past the limit", std::string(15, 'a') + "\xed\xa0\x80", too_large},
      // No byte that could follow makes the bytes within the limit text.
      {"overlong lead", std::string(15, 'a') + "\xc0\x80", not_text},
      {"overlong three-byte form", std::string(14, 'a') + "\xe0\x80\x80", not_text},
      {"surrogate", std::string(14, 'a') + "\xed\xa0\x80", not_text},
      {"above the last code point", std::string(14, 'a') + "\xf4\x90\x80\x80", not_text},
      {"not a lead byte", std::string(15, 'a') + "\xff" + "a", not_text},
      // A source that ends inside a character within the limit is not text.
      {"cut by the end", std::string(14, 'a') + "\xe4\xbe", not_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = filled_pipe(c.content);
    ASSERT_GE(fd, 0);
    const auto read = read_whole_file("/proc/self/fd/" + std::to_string(fd), {.limit = 16, .utf8 = true});
    ::close(fd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

// A reader of a FIFO on a thread of its own, whose test can tell when it waits in poll.
class FifoReader {
 public:
  FifoReader(std::string path, WholeFileOptions options)
      : done_(std::async(std::launch::async, [this, path = std::move(path), options] {
          tid_.set_value(::gettid());
          return read_whole_file(path, options);
        })),
        tid_future_(tid_.get_future()) {}

  // Whether the reader came to wait in poll before it ended.
  bool waits() {
    const std::string syscall_file = "/proc/self/task/" + std::to_string(tid_future_.get()) + "/syscall";
    while (done_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      std::ifstream in(syscall_file);
      long number = -1;
      if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
    }
    return false;
  }
  bool ended_within(std::chrono::seconds bound) { return done_.wait_for(bound) == std::future_status::ready; }
  Result<std::string, WholeFileError> result() { return done_.get(); }

 private:
  std::promise<pid_t> tid_;
  std::future<Result<std::string, WholeFileError>> done_;
  std::future<pid_t> tid_future_;
};

std::string make_fifo(const test_support::TempDir& dir) {
  const std::string path = (dir.path() / "fifo").string();
  return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

// A writer that opens a moment after the reader: the read waits for it instead of taking the
// FIFO without a writer for an empty file.
TEST(WholeFile, AFifoIsReadOnceItsWriterComes) {
  test_support::TempDir dir;
  const std::string path = make_fifo(dir);
  ASSERT_FALSE(path.empty());
  FifoReader reader(path, {.utf8 = true});
  ASSERT_TRUE(reader.waits()) << "the reader ended before a writer came";
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string content = "version = 1\n";
  EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(writer);
  const auto read = reader.result();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, content);
}

TEST(WholeFile, AFifoWithoutAWriterFailsPastItsBound) {
  test_support::TempDir dir;
  const std::string path = make_fifo(dir);
  ASSERT_FALSE(path.empty());
  const auto read = read_whole_file(path, {.utf8 = true, .fifo_bound = std::chrono::milliseconds(200)});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::NoFifoWriter);
  EXPECT_EQ(read.error().to_string(), "no writer opened the FIFO within 200 ms");
}

// A writer that opens and never closes, having written a part or nothing.
TEST(WholeFile, AFifoWhoseWriterNeverFinishesFailsPastItsBound) {
  for (const std::string written : {"", "version = "}) {
    SCOPED_TRACE(written);
    test_support::TempDir dir;
    const std::string path = make_fifo(dir);
    ASSERT_FALSE(path.empty());
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    FifoReader reader(path, {.utf8 = true, .fifo_bound = std::chrono::milliseconds(200)});
    const bool ended = reader.ended_within(std::chrono::seconds(20));
    // Frees a reader that would block for ever.
    ::close(writer);
    EXPECT_TRUE(ended);
    const auto read = reader.result();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Kind::FifoUnfinished);
    EXPECT_EQ(read.error().to_string(), "the FIFO's writer did not finish within 200 ms");
  }
}

// The byte past the limit from a FIFO tells the size only, as it does from a pipe.
TEST(WholeFile, AFifoPastTheLimitIsTooLargeWhateverTheByteThatTellsIt) {
  test_support::TempDir dir;
  const std::string path = make_fifo(dir);
  ASSERT_FALSE(path.empty());
  const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string content = std::string(16, 'a') + "\xff";
  EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  const auto read = read_whole_file(path, {.limit = 16, .utf8 = true});
  ::close(writer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "file exceeds maximum size of 16 bytes");
}

}  // namespace
}  // namespace oxbrow::core
