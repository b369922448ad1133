#pragma once
// Small text helpers the readers and builders share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxbrow::sysproxy {

std::string_view trim(std::string_view text) noexcept;

// Splits at line feeds, dropping a carriage return before each; a last line without a line
// feed counts.
std::vector<std::string_view> split_lines(std::string_view text);

// host:port with an IPv6 host in brackets, or the host alone without a port; absent for an
// absent or empty host.
std::optional<std::string> join_host_port(const std::optional<std::string>& host,
                                          const std::optional<std::string>& port);

}  // namespace oxbrow::sysproxy
