#include "protocol/socks/socks_addr.hpp"

#include <fmt/format.h>

namespace oxbrow::protocol::socks {

namespace {
void put_port(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
}
}  // namespace

SocksAddr SocksAddr::from_target(const core::TargetAddr& target) {
  if (target.host.is_domain()) return Domain{target.host.domain_name(), target.port};
  const auto& ip = target.host.ip();
  if (ip.is_v4()) return Ipv4{ip.to_v4().to_bytes(), target.port};
  return Ipv6{ip.to_v6().to_bytes(), target.port};
}

uint16_t SocksAddr::port() const noexcept {
  return std::visit([](const auto& a) { return a.port; }, v_);
}

core::Result<void, Socks5Error> SocksAddr::encode_into(std::vector<uint8_t>& out) const {
  if (is_ipv4()) {
    out.push_back(0x01);
    out.insert(out.end(), ipv4().octets.begin(), ipv4().octets.end());
  } else if (is_ipv6()) {
    out.push_back(0x04);
    out.insert(out.end(), ipv6().octets.begin(), ipv6().octets.end());
  } else {
    const auto& name = domain().name;
    if (name.size() > 255) return core::unexpected(Socks5Error::domain_too_long(name.size()));
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  put_port(out, port());
  return {};
}

core::Result<std::vector<uint8_t>, Socks5Error> SocksAddr::encode() const {
  std::vector<uint8_t> out;
  out.reserve(is_domain() ? domain().name.size() + 4 : 19);
  auto done = encode_into(out);
  if (!done) return core::unexpected(std::move(done).error());
  return out;
}

std::string SocksAddr::host_string() const {
  if (is_ipv4()) {
    const auto& o = ipv4().octets;
    return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
  }
  if (is_domain()) return domain().name;
  const auto& o = ipv6().octets;
  std::string text = "[";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i != 0) text += ':';
    text += fmt::format("{:02x}{:02x}", o[i], o[i + 1]);
  }
  text += ']';
  return text;
}

}  // namespace oxbrow::protocol::socks
