#include "core/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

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
      // No byte that could follow makes these text.
      {"overlong lead", std::string(16, 'a') + "\xc0\x80", not_text},
      {"overlong three-byte form", std::string(15, 'a') + "\xe0\x80\x80", not_text},
      {"surrogate", std::string(15, 'a') + "\xed\xa0\x80", not_text},
      {"above the last code point", std::string(15, 'a') + "\xf4\x90\x80\x80", not_text},
      {"not a lead byte", std::string(16, 'a') + "\xff", not_text},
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

}  // namespace
}  // namespace oxbrow::core
