#pragma once
// Tests that change the network (packet-filter rules, routes) do it in a namespace of their own,
// which goes with its rules when the test ends and never touches the host's.

#include <cerrno>
#include <cstring>
#include <thread>

#include <sched.h>

#include <gtest/gtest.h>

namespace oxbrow::test_support {

// Runs `body` on a thread of its own moved into a new network namespace: the threads, sockets and
// programs it starts share that namespace, the rest of the test process does not.
template <class Body>
void in_network_namespace(Body body) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  }).join();
}

}  // namespace oxbrow::test_support
