#pragma once
// The TCP ports a child process listens on, read from the kernel's own tables: a peer's port is
// the one its socket holds, not one a test guessed was free.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace oxbrow::test_support {

// The ports on which the process group `group` (a child started by `ChildProcess`) has a
// listening TCP socket, IPv4 or IPv6.
std::vector<uint16_t> listening_ports(pid_t group);

}  // namespace oxbrow::test_support
