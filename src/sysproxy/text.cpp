/*
 * Cuts tool output and joins hosts with ports. trim and split_lines return views into the caller's
 * text, which must outlive them.
 */
#include "sysproxy/text.hpp"

#include "core/hop.hpp"

namespace oxbrow::sysproxy {

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a line ended by a line feed loses its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> join_host_port(const std::optional<std::string>& host,
                                          const std::optional<std::string>& port) {
  if (!host || host->empty()) return std::nullopt;
  std::string out = core::bracket_ipv6_host(*host);
  if (port) out += ":" + *port;
  return out;
}

}  // namespace oxbrow::sysproxy
