#include "core/ip.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace oxbrow::core {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_v4(uint32_t a, uint32_t net, int prefix) noexcept {
  if (prefix == 0) return true;
  const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (a & mask) == (net & mask);
}

bool reserved_v4(const Ipv4Addr& addr) noexcept {
  const uint32_t a = addr.to_uint();
  struct Range { uint32_t net; int prefix; };
  static constexpr Range kRanges[] = {
      {0x7F000000, 8},  {0xA9FE0000, 16}, {0x0A000000, 8},  {0xC0A80000, 16},
      {0xAC100000, 12}, {0x00000000, 32}, {0xE0000000, 4},  {0xFFFFFFFF, 32},
      {0xCB007100, 24}, {0xC6336400, 24}, {0xC0000200, 24}, {0xC0586300, 24},
      {0xC6120000, 15}, {0x00000000, 8},  {0xF0000000, 4},
  };
  for (const auto& r : kRanges) {
    if (in_v4(a, r.net, r.prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<Ipv4Addr> parse_ipv4(std::string_view text) noexcept {
  Ipv4Addr::bytes_type bytes{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && text[start] == '0') return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4Addr(bytes);
}

std::optional<Ipv6Addr> parse_ipv6(std::string_view text) noexcept {
  std::array<uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index in groups where "::" stands
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    if (count == 8) return std::nullopt;
    // An embedded IPv4 tail takes the last two groups.
    const std::size_t next_colon = text.find(':', i);
    const std::string_view rest = text.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
    if (next_colon == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      if (count > 6) return std::nullopt;
      auto v4 = parse_ipv4(rest);
      if (!v4) return std::nullopt;
      const auto b = v4->to_bytes();
      groups[count++] = static_cast<uint16_t>(b[0] << 8 | b[1]);
      groups[count++] = static_cast<uint16_t>(b[2] << 8 | b[3]);
      i = text.size();
      break;
    }
    std::size_t digits = 0;
    uint32_t value = 0;
    while (i < text.size() && hex_digit(text[i]) >= 0) {
      if (++digits > 4) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(hex_digit(text[i]));
      ++i;
    }
    if (digits == 0) return std::nullopt;
    groups[count++] = static_cast<uint16_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // trailing single ':'
    }
  }
  if (gap >= 0) {
    if (count > 7) return std::nullopt;
    std::array<uint16_t, 8> full{};
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
    groups = full;
  } else if (count != 8) {
    return std::nullopt;
  }
  Ipv6Addr::bytes_type bytes{};
  for (int k = 0; k < 8; ++k) {
    bytes[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
    bytes[2 * k + 1] = static_cast<unsigned char>(groups[k] & 0xFF);
  }
  return Ipv6Addr(bytes);
}

std::optional<IpAddr> parse_ip(std::string_view text) noexcept {
  if (auto v4 = parse_ipv4(text)) return IpAddr(*v4);
  if (auto v6 = parse_ipv6(text)) return IpAddr(*v6);
  return std::nullopt;
}

std::string format_ipv6(const Ipv6Addr& addr) {
  const auto b = addr.to_bytes();
  std::array<uint16_t, 8> g{};
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  if (addr.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) { ++k; continue; }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > best_len && j - k >= 2) { best_start = k; best_len = j - k; }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

std::string format_ip(const IpAddr& addr) {
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return format_ipv6(addr.to_v6());
}

bool is_reserved_ip(const IpAddr& addr) noexcept {
  if (addr.is_v4()) return reserved_v4(addr.to_v4());
  const Ipv6Addr v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return reserved_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  if (b[0] == 0xFF) return true;                                           // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                 // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                                  // fc00::/7
  if (b[0] == 0x01 && b[1] == 0x00 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 &&
      b[6] == 0 && b[7] == 0) {
    return true;  // 100::/64
  }
  return false;
}

}  // namespace oxbrow::core
