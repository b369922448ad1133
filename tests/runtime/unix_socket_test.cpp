/*
 * Binds Unix listeners in a temporary directory and checks what is left on the file system: the
 * mode, the names, what may be replaced and what cleanup removes. The helpers inspect entries with
 * lstat, so a symlink is never mistaken for its target, and connects() tells a live socket from a
 * mere file. The fixture's bind() fills in the usual options, and the io context is never run,
 * since binding and connecting need only the kernel. A last test asks for the original destination
 * of a socket that has none.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/listeners/original_dst.hpp"
#include "runtime/listeners/unix_socket.hpp"
#include "support/temp_dir.hpp"

namespace oxbrow::runtime {
namespace {

namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits along with the rwx bits, so a stray one would fail the
// comparison too.
mode_t permissions(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The kernel completes the connect from the listen backlog, so this succeeds without anyone
// calling accept.
bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most 107 bytes into the zeroed array, which leaves a terminating NUL in place.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Directory order is unspecified, so the result suits comparison with a single name; sort it
// before expecting more.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// A socket left behind at `path` by a listener that is gone.
void leave_stale_socket(boost::asio::io_context& io, const std::string& path) {
  // `bound` is destroyed on return, which closes the listener but leaves its file on disk: just
  // the stale state wanted.
  auto bound = bind_unix_listener({path, false, std::nullopt}, io.get_executor());
  ASSERT_TRUE(bound) << bound.error().to_string();
}

class UnixListenerTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
  core::Result<BoundUnixListener, UnixListenerError> bind(const std::string& path, bool unlink_existing = true,
                                                          std::optional<uint32_t> mode = 0660) {
    return bind_unix_listener({path, unlink_existing, mode}, io.get_executor());
  }

  boost::asio::io_context io;
  test_support::TempDir dir;
};

TEST_F(UnixListenerTest, BindsWithExactlyTheModeAndLeavesNothingElseBeside) {
  // Even a permissive umask never shows through: the mode is applied before the socket is reachable.
  const mode_t previous = ::umask(0);
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  auto bound = bind(at("s.sock"), true, 0660);
  ::umask(previous);
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_TRUE(is_socket(at("s.sock")));
  EXPECT_EQ(permissions(at("s.sock")), 0660u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"s.sock"}) << "the private staging directory is gone";
  EXPECT_TRUE(connects(at("s.sock")));
  EXPECT_TRUE(bound->remove_on_cleanup);
  EXPECT_EQ(bound->path, at("s.sock"));
}

TEST_F(UnixListenerTest, LongPathsStillFitAndTooLongOnesFail) {
  // The staging place is longer than the path; a path that fits must still bind.
  std::string path = dir.path().string() + "/";
  // On Linux sun_path has 108 bytes, so 107 characters and a NUL are the most that fit. With a
  // directory prefix of 20 characters, 87 are added.
  path += std::string(107 - path.size(), 'x');
  ASSERT_EQ(path.size(), 107u);
  auto bound = bind(path);
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(permissions(path), 0660u);
  EXPECT_TRUE(connects(path));

  // One character more makes 108 and leaves no room for the NUL.
  auto too_long = bind(path + "y");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "I/O error: File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(path + "y"));
}

TEST_F(UnixListenerTest, ExistingEntriesAreReplacedOnlyWhenTheyAreStaleSockets) {
  // `make` puts the entry in place before the bind, and "{}" in `error` stands for the path, which
  // is known only inside the loop.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool unlink_existing;
    std::string error;  // empty: the bind succeeds
  };
  // A stale socket that could be replaced if named directly, so the symlink case fails because of
  // the link and not because of what it points to.
  const std::string target = at("target.sock");
  leave_stale_socket(io, target);
  // Keeps the listeners from serve_at open through the loop; if they were destroyed, their sockets
  // would be stale and the refusal would not occur.
  std::vector<BoundUnixListener> running;
  const auto serve_at = [&](const std::string& p) {
    auto bound = bind(p, false);
    ASSERT_TRUE(bound) << bound.error().to_string();
    running.push_back(std::move(*bound));
  };
  const std::vector<Case> cases = {
      {"stale socket, unlink allowed", [&](const std::string& p) { leave_stale_socket(io, p); }, true, ""},
      {"socket of a running server, unlink allowed", serve_at, true,
       "I/O error: refusing to unlink socket '{}': a server is still accepting connections on it"},
      {"stale socket, unlink refused", [&](const std::string& p) { leave_stale_socket(io, p); }, false,
       "I/O error: socket file '{}' already exists and unlink_existing=false"},
      {"symlink to a socket", [&](const std::string& p) { fs::create_symlink(target, p); }, true,
       "I/O error: refusing to unlink symlink at '{}' (target type not verified)"},
      {"dangling symlink", [&](const std::string& p) { fs::create_symlink(at("nowhere"), p); }, true,
       "I/O error: refusing to unlink symlink at '{}' (target type not verified)"},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, true,
       "I/O error: refusing to unlink non-socket path '{}' (file_type is not a socket)"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, true,
       "I/O error: refusing to unlink non-socket path '{}' (file_type is not a socket)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("case" + std::to_string(n++));
    c.make(path);
    // symlink_status describes the entry itself, so it also works for the dangling link and shows
    // if a link was swapped for something else.
    const auto before = fs::symlink_status(path).type();
    auto bound = bind(path, c.unlink_existing);
    if (c.error.empty()) {
      ASSERT_TRUE(bound) << bound.error().to_string();
      EXPECT_TRUE(connects(path));
      continue;
    }
    ASSERT_FALSE(bound);
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(bound.error().to_string(), expected);
    EXPECT_EQ(fs::symlink_status(path).type(), before) << "a refused entry is left as it was";
  }
  // Names are numbered from 0 in table order, so case5 is the regular file; inserting a case above
  // it shifts this number.
  std::ifstream kept(at("case5"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(UnixListenerTest, MissingParentIsAnInvalidPath) {
  const std::string parent = at("missing");
  auto bound = bind(parent + "/s.sock");
  ASSERT_FALSE(bound);
  // A missing parent has a kind of its own, apart from the I/O errors of the other refusals.
  EXPECT_EQ(bound.error().kind(), UnixListenerError::Kind::InvalidPath);
  EXPECT_EQ(bound.error().to_string(), "invalid socket path: parent directory '" + parent + "' does not exist");
}

TEST_F(UnixListenerTest, BareNameBindsInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  // The working directory is shared by the process, so it is restored before the assertions, whose
  // absolute paths do not depend on it.
  fs::current_path(dir.path());
  auto bound = bind("bare.sock");
  fs::current_path(previous);
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_TRUE(is_socket(at("bare.sock")));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"bare.sock"});
}

TEST_F(UnixListenerTest, CleanupRemovesOnlyTheSocketItBound) {
  auto gone = bind(at("gone.sock"));
  ASSERT_TRUE(gone);
  ASSERT_EQ(::unlink(at("gone.sock").c_str()), 0);
  EXPECT_TRUE(remove_unix_socket_file(*gone)) << "a file someone else deleted counts as removed";

  auto replaced = bind(at("replaced.sock"));
  ASSERT_TRUE(replaced);
  // Another service's socket took the path over: it is not ours to remove.
  auto other = bind(at("other.sock"));
  ASSERT_TRUE(other);
  // rename replaces the destination in one step: the path of `replaced` now leads to the socket
  // that `other` bound.
  ASSERT_EQ(::rename(at("other.sock").c_str(), at("replaced.sock").c_str()), 0);
  // Follows the file to its new name, so both objects now hold the same path and only the identity
  // of the file can tell them apart.
  other->path = at("replaced.sock");
  // True although nothing was removed: leaving a foreign socket alone is a success, as the next
  // check confirms.
  EXPECT_TRUE(remove_unix_socket_file(*replaced));
  EXPECT_TRUE(is_socket(at("replaced.sock")));
  EXPECT_TRUE(remove_unix_socket_file(*other));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("replaced.sock"))));

  auto kept = bind(at("kept.sock"));
  ASSERT_TRUE(kept);
  // With the flag off the call still reports success but leaves the file.
  kept->remove_on_cleanup = false;
  EXPECT_TRUE(remove_unix_socket_file(*kept));
  EXPECT_TRUE(is_socket(at("kept.sock")));
}

TEST(OriginalDestination, SocketWithoutRedirectionHasNone) {
  int pair[2];
  // A Unix socket pair was never redirected by the firewall, so the lookup has nothing to find and
  // needs no privileges.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto original = get_original_dst(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  // Both ends are closed by now, so a failing assertion leaks no descriptor.
  ASSERT_FALSE(original);
  EXPECT_EQ(original.error().kind(), TransparentProxyError::Kind::NoOriginalDestination);
  EXPECT_EQ(original.error().to_string(), "no original destination found for this connection");
}

}  // namespace
}  // namespace oxbrow::runtime
