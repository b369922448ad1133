// The Trojan password hash, its constant-time check and the CONNECT request, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/trojan/hash.hpp"
#include "protocol/trojan/request.hpp"

namespace oxbrow::protocol::trojan {
namespace {

// Text shorter than the hash is padded with zero bytes and longer text is cut, so the result
// always has the fixed size the check takes.
std::array<uint8_t, kHashLength> as_array(const std::string& text) {
  std::array<uint8_t, kHashLength> out{};
  std::copy_n(text.begin(), std::min(text.size(), kHashLength), out.begin());
  return out;
}

// The target must parse, as the result is dereferenced unchecked. A failed build is recorded
// without ending the test and gives an empty vector, so a caller that indexes the request has to
// check its size first.
std::vector<uint8_t> request_to(const std::string& target, std::string_view password) {
  auto built = build_trojan_request(*core::TargetAddr::parse(target), password);
  EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
  return built ? *built : std::vector<uint8_t>{};
}

TEST(TrojanHash, KnownDigests) {
  // The hash is SHA-224 in lower-case hex, 56 characters.
  EXPECT_EQ(trojan_password_hash(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
  EXPECT_EQ(trojan_password_hash("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
}

TEST(TrojanHash, VerifyAcceptsOnlyTheExactLowerCaseHash) {
  const std::string good = trojan_password_hash("secret");
  EXPECT_TRUE(verify_trojan_password(as_array(good), "secret"));
  EXPECT_FALSE(verify_trojan_password(as_array(good), "Secret"));
  // One changed character at the start, in the middle and at the end shows that the comparison
  // covers the whole hash, not just a prefix.
  for (const std::size_t at : {std::size_t{0}, std::size_t{28}, kHashLength - 1}) {
    std::string changed = good;
    // A '0' turns into '1' and anything else into '0', so the character differs whatever the hash
    // holds there.
    changed[at] = changed[at] == '0' ? '1' : '0';
    EXPECT_FALSE(verify_trojan_password(as_array(changed), "secret")) << at;
  }
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A hash made of digits alone would not change in upper case, and the refusal below would then
  // prove nothing.
  ASSERT_NE(upper, good);
  EXPECT_FALSE(verify_trojan_password(as_array(upper), "secret"));
}

TEST(TrojanRequest, DomainTargetLayout) {
  const auto request = request_to("example.com:443", "pw");
  const std::string hash = trojan_password_hash("pw");
  std::vector<uint8_t> expected(hash.begin(), hash.end());
  // CR LF after the hash, command 1 (CONNECT), type 3 (a name), then the name's length, 0x0b = 11.
  expected.insert(expected.end(), {0x0d, 0x0a, 0x01, 0x03, 0x0b});
  for (char c : std::string("example.com")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0x01, 0xbb, 0x0d, 0x0a});
  EXPECT_EQ(request, expected);
  // Around the host there are 56 + 2 + 1 + 1 + 1 + 2 + 2 = 65 bytes: hash, CR LF, command, type,
  // length, port, CR LF.
  EXPECT_EQ(request.size(), 11u + 65u);
}

TEST(TrojanRequest, IpTargetsTravelAsText) {
  struct Case {
    std::string target;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.1:80", "192.0.2.1"}, {"[2001:db8::1]:80", "2001:db8::1"}}) {
    const auto request = request_to(c.target, "pw");
    // Stops before an empty or short request is indexed. The hash takes 0 to 55, CR LF 56 and 57
    // and the command 58, which puts the type at 59, the length at 60 and the host from 61.
    ASSERT_EQ(request.size(), c.host.size() + 65) << c.target;
    EXPECT_EQ(request[59], 0x03) << c.target;
    EXPECT_EQ(request[60], c.host.size()) << c.target;
    EXPECT_EQ(std::string(request.begin() + 61, request.begin() + 61 + static_cast<long>(c.host.size())), c.host);
  }
}

TEST(TrojanRequest, HostLengthLimits) {
  EXPECT_EQ(request_to(std::string(255, 'a') + ":1", "pw").size(), 255u + 65u);
  struct Case {
    std::size_t length;
    const char* text;
  };
  for (const Case& c : {Case{256, "protocol error: invalid domain length: 256 (must be 1-255)"},
                        Case{0, "protocol error: invalid domain length: 0 (must be 1-255)"}}) {
    // Made directly instead of through request_to(), so that the lengths 0 and 256 reach the
    // builder itself and its error can be inspected.
    const core::TargetAddr target{core::TargetHost::domain(std::string(c.length, 'a')), 1};
    auto built = build_trojan_request(target, "pw");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), TrojanError::Kind::Protocol);
    EXPECT_EQ(built.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace oxbrow::protocol::trojan
