#include "core/socket_address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/ip.hpp"

namespace oxbrow::core {
namespace {

// What each caller takes. The forms where the readers they used to have parted ways: a port
// sign (taken where the port went through the integer reading), scope ids (the hop's local
// bind and the system proxy address), bare addresses (the hop's local bind only). Splitting
// at the first or the last ':' never changed a result: neither an IPv4 address nor a port
// holds one.
const std::array<std::pair<const char*, SocketAddressOptions>, 6> kCallers = {{
    {"listener bind", {.port_sign = true}},
    {"validated bind", {}},
    {"compiled bind", {}},
    {"listener local bind", {.port_sign = true}},
    {"hop local bind", {.bare_ip = true, .scope_id = true}},
    {"system proxy address", {.scope_id = true}},
}};

TEST(SocketAddress, WhatEachCallerTakes) {
  struct Case {
    std::string text;
    // The endpoint each caller reads, in kCallers order; empty for a refusal.
    std::array<std::string, 6> read;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", {"127.0.0.1:80", "127.0.0.1:80", "127.0.0.1:80", "127.0.0.1:80", "127.0.0.1:80", "127.0.0.1:80"}},
      {"[::1]:8080", {"[::1]:8080", "[::1]:8080", "[::1]:8080", "[::1]:8080", "[::1]:8080", "[::1]:8080"}},
      {"0.0.0.0:00080", {"0.0.0.0:80", "0.0.0.0:80", "0.0.0.0:80", "0.0.0.0:80", "0.0.0.0:80", "0.0.0.0:80"}},
      {"[fe80::1%2]:80", {"", "", "", "", "[fe80::1%2]:80", "[fe80::1%2]:80"}},
      {"[fe80::1%eth0]:80", {"", "", "", "", "", ""}},
      {"[fe80::1%]:80", {"", "", "", "", "", ""}},
      {"127.0.0.1", {"", "", "", "", "127.0.0.1:0", ""}},
      {"::1", {"", "", "", "", "[::1]:0", ""}},
      {"[::1]", {"", "", "", "", "", ""}},
      {"[::1]80", {"", "", "", "", "", ""}},
      {"127.0.0.1:", {"", "", "", "", "", ""}},
      {"127.0.0.1:65535",
       {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"}},
      {"127.0.0.1:65536", {"", "", "", "", "", ""}},
      {"127.0.0.1:+80", {"127.0.0.1:80", "", "", "127.0.0.1:80", "", ""}},
      {"127.0.0.1:-1", {"", "", "", "", "", ""}},
      {"[127.0.0.1]:80", {"", "", "", "", "", ""}},
      {"::1:80", {"", "", "", "", "[::1:80]:0", ""}},  // an address, not one with a port
      {"1.2.3.4:80:90", {"", "", "", "", "", ""}},
      {"localhost:80", {"", "", "", "", "", ""}},
      {"010.0.0.1:80", {"", "", "", "", "", ""}},
      {"", {"", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < kCallers.size(); ++i) {
      const auto parsed = parse_socket_address(c.text, kCallers[i].second);
      std::string got;
      if (parsed) {
        const auto ip = parsed->address();
        got = format_ip(ip);
        if (ip.is_v6() && ip.to_v6().scope_id() != 0) got += "%" + std::to_string(ip.to_v6().scope_id());
        if (ip.is_v6()) got = "[" + got + "]";
        got += ":" + std::to_string(parsed->port());
      }
      EXPECT_EQ(got, c.read[i]) << c.text << " as " << kCallers[i].first;
    }
  }
}

}  // namespace
}  // namespace oxbrow::core
