#pragma once
// The one reading of "host:port" text: a host in square brackets ends at the first "]", and
// only a ":" right after it starts the port; any other host ends at the last ":". Readers of
// such text differ in what they accept (a required port, colons in a plain host, what the host
// must be) and in their wording, so the split names what it found and each reader judges it.

#include <optional>
#include <string_view>

namespace oxbrow::core {

enum class HostPortFault {
  None,
  // "[" with no "]" after it; the host and port are empty.
  UnclosedBracket,
  // Something other than ":" follows the "]"; the host is set, the port is not.
  NoColonAfterBracket,
  // A plain host that still holds a ":" (an IPv6 literal without brackets); the split stands.
  ColonInHost,
};

struct HostPortText {
  std::string_view host;  // without its brackets
  bool bracketed = false;
  // The text after the separating ":", when there is one.
  std::optional<std::string_view> port;
  HostPortFault fault = HostPortFault::None;
};

HostPortText split_host_port(std::string_view text);

}  // namespace oxbrow::core
