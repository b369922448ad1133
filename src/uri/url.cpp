/*
 * Turns the text of an absolute URL into its scheme, user information, host and port, working left
 * to right on a cleaned copy of the input. parse_url cuts the text into views of that copy and
 * hands each piece to a helper, and the results are stored in the Url as strings of its own. The
 * scheme decides the host path: special schemes go through decoding, IDNA and the IPv4 test, while
 * other schemes keep their text and get only an IPv6 parse and a character check. Failures travel
 * up as plain message strings, and the first one ends the parse.
 */
#include "uri/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include <idn2.h>

#include "core/encoding.hpp"

namespace oxbrow::uri {
namespace {

// ASCII only and independent of the C locale, so the bytes of a multi-byte UTF-8 letter do not
// count as letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes above 0x7F pass through unchanged, so UTF-8 text stays intact.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Leading and trailing C0 controls and spaces go, and every tab and newline anywhere.
std::string cleaned(std::string_view input) {
  std::size_t begin = 0;
  // The casts in the two loops below matter: where char is signed, a UTF-8 byte would be negative,
  // compare below 0x20 and be trimmed off.
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (const char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The userinfo percent-encode set of the standard.
std::string encode_userinfo(std::string_view text) {
  // '%' is not in the set, so text that is already encoded is not encoded twice: "a%40b" stays as
  // it is, while "a@b" becomes "a%40b".
  static constexpr std::string_view kSet = " \"#<>?`{}/:;=@[\\]^|";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || kSet.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- IPv6 ----

core::Result<std::array<uint16_t, 8>, std::string> parse_ipv6(std::string_view text) {
  const std::string bad = "invalid IPv6 address";
  // Pieces start as zero, which later supplies the zeros that "::" stands for.
  std::array<uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // A leading colon is valid only as part of "::". It is handled here because the loop below meets
  // a second colon only after a piece has consumed the first.
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) return core::unexpected(bad);
    i = 2;
    compress = piece = 0;
    if (i == text.size()) return pieces;
  }
  while (i < text.size()) {
    if (piece == 8) return core::unexpected(bad);
    if (text[i] == ':') {
      // A second "::" would make the number of zeros on each side ambiguous.
      if (compress) return core::unexpected(bad);
      ++i;
      // Remembers how many pieces stand before the "::"; those read from here on are moved to the
      // end once the total is known.
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 16 + static_cast<uint32_t>(std::stoi(std::string(1, text[i]), nullptr, 16));
      ++i;
      ++length;
    }
    if (i < text.size() && text[i] == '.') {
      // The last 32 bits written as a dotted IPv4 address.
      if (length == 0 || piece > 6) return core::unexpected(bad);
      // The digits before the dot were read as hexadecimal; step back and read them again as
      // decimal.
      i -= length;
      int seen = 0;
      while (i < text.size()) {
        std::optional<uint32_t> number;
        if (seen > 0) {
          if (text[i] != '.' || seen >= 4) return core::unexpected(bad);
          ++i;
        }
        if (i == text.size() || !is_digit(text[i])) return core::unexpected(bad);
        while (i < text.size() && is_digit(text[i])) {
          const uint32_t d = static_cast<uint32_t>(text[i] - '0');
          // A further digit after a leading zero is refused, so "0" passes and "01" does not.
          if (number && *number == 0) return core::unexpected(bad);
          number = number.value_or(0) * 10 + d;
          if (*number > 255) return core::unexpected(bad);
          ++i;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 256 + *number);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return core::unexpected(bad);
      break;
    }
    if (i < text.size() && text[i] == ':') {
      ++i;
      // A single colon must be followed by another piece, so "1:" fails. In "1::" the second colon
      // is still ahead here and the loop takes it as the compression.
      if (i == text.size()) return core::unexpected(bad);
    } else if (i < text.size()) {
      return core::unexpected(bad);
    }
    pieces[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, swapping zeros into their
    // place. For "1::2" the pieces are 1, 2 with compress 1, so one swap puts the 2 into piece 7
    // and leaves pieces 1 to 6 zero.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return core::unexpected(bad);
  }
  return pieces;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // A start of 8 means no run was found, and the initial length of 1 keeps a single zero piece
  // from being compressed. The strict comparison below lets the first of two equal runs win.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before the run has already written one colon, so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string hex;
    // Takes hexadecimal digits from the low end and tests after writing, so a zero piece still
    // gives "0".
    for (uint16_t v = pieces[i]; ; v >>= 4) {
      hex.insert(hex.begin(), kHex[v & 15]);
      if (v < 16) break;
    }
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ----

// A number of the standard: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. The lone "0" does not get here, because both prefixes need at
  // least two characters.
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    int d = -1;
    if (is_digit(c)) d = c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // A digit outside the radix makes the text no number at all: "08" is read as octal and fails
    // on the 8.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) return value;  // far out of range; stop growing
  }
  return value;
}

std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running one step past the end adds the last label too, so the result has at least one entry,
  // even for an empty host, and back() is valid for the callers.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The standard's "ends in a number": the last label (a final empty one aside) is a number.
bool ends_in_number(std::string_view host) {
  auto parts = labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

core::Result<std::string, std::string> parse_ipv4(std::string_view host) {
  const std::string bad = "invalid IPv4 address";
  auto parts = labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return core::unexpected(bad);
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n || part.empty()) return core::unexpected(bad);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return core::unexpected(bad);
  }
  // The last number fills all bytes the earlier ones leave, so its limit is 256 to the power of 5
  // minus the count: with two numbers it must stay below 2^24.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return core::unexpected(bad);
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- hosts ----

constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);

// Adds the remaining controls, DEL and '%' to the list above. That list is built with an explicit
// length because it begins with a zero byte, where a plain C string would end.
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x1F || u == 0x7F || c == '%' || kForbiddenHost.find(c) != std::string_view::npos;
}

// UTS 46 without STD3 rules and without hyphen checks, as the standard's domain-to-ASCII asks.
core::Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names without a punycode label need only lower-casing, so the library is not
  // called for them.
  if (ascii && domain.find("xn--") == std::string::npos) return lowered(domain);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // The buffer belongs to the library and must be released with idn2_free; taking ownership before
  // the check covers the error return as well.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return core::unexpected(std::string("invalid international domain name"));
  return lowered(out);
}

core::Result<std::string, std::string> parse_special_host(std::string_view text) {
  if (text.empty()) return core::unexpected(std::string("empty host"));
  if (text.front() == '[') {
    // This also refuses a lone "[", so the text has at least two characters when the brackets are
    // cut off below.
    if (text.back() != ']') return core::unexpected(std::string("invalid IPv6 address"));
    auto pieces = parse_ipv6(text.substr(1, text.size() - 2));
    if (!pieces) return core::unexpected(std::move(pieces).error());
    return serialize_ipv6(*pieces);
  }
  // Decoding comes before the character check, so a delimiter hidden as "%2F" cannot slip into the
  // host.
  const std::string decoded = core::percent_decode(text);
  if (!core::is_valid_utf8(decoded)) return core::unexpected(std::string("invalid international domain name"));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return core::unexpected(std::string("empty host"));
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_char)) {
    return core::unexpected(std::string("invalid domain character"));
  }
  // Tested on the final ASCII form, so an address with percent-encoded digits is also normalized
  // as IPv4 and not kept as a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// A host of another scheme stays as written, apart from an IPv6 address.
core::Result<std::string, std::string> parse_opaque_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') return core::unexpected(std::string("invalid IPv6 address"));
    auto pieces = parse_ipv6(text.substr(1, text.size() - 2));
    if (!pieces) return core::unexpected(std::move(pieces).error());
    return serialize_ipv6(*pieces);
  }
  for (const char c : text) {
    // '%' is let through because no decoding takes place here, and DEL because the loop below
    // encodes it.
    if (c != '%' && forbidden_domain_char(c) && c != 0x7F) return core::unexpected(std::string("invalid domain character"));
  }
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (c < 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

core::Result<std::optional<uint16_t>, std::string> parse_port(std::string_view text) {
  // "host:" with nothing after the colon is valid and means that no port was written.
  if (text.empty()) return std::optional<uint16_t>();
  uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return core::unexpected(std::string("invalid port number"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value far from overflow however long the text is;
    // leading zeros are harmless, so "00080" gives 80.
    if (value > 65535) return core::unexpected(std::string("invalid port number"));
  }
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

}  // namespace

// "file" is special too but has no default port and gives nothing here, so parse_url names it
// separately.
std::optional<uint16_t> special_default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> Url::port() const {
  if (written_port && written_port == special_default_port(scheme)) return std::nullopt;
  return written_port;
}

core::Result<Url, std::string> parse_url(std::string_view raw) {
  const std::string input = cleaned(raw);
  const std::string no_base = "relative URL without a base";
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return core::unexpected(no_base);
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return core::unexpected(no_base);
  Url url;
  url.scheme = lowered(std::string_view(input).substr(0, colon));
  const bool special = special_default_port(url.scheme) || url.scheme == "file";
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    // A file URL's host, when it has one, sits between "//" and the next slash; no user or port.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return url;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/\\?#");
    const std::string_view host = rest.substr(0, end);
    if (host.empty()) return url;
    auto parsed = parse_special_host(host);
    if (!parsed) return core::unexpected(std::move(parsed).error());
    // "localhost" means the same as no host in a file URL, so the host stays absent.
    if (*parsed != "localhost") url.host = std::move(*parsed);
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return url;
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user information, so an unescaped '@' in a password stays part of it.
  // Removing this part first also keeps its colons from being taken for the port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // Only the first colon separates the two: "u:p:q" gives the user "u" and the password "p%3Aq".
    const std::size_t split = userinfo.find(':');
    url.username = encode_userinfo(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(split + 1));
    authority.remove_prefix(at + 1);
  }
  // The port starts at the first colon outside brackets.
  std::size_t port_at = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to the IPv6 address: in "[::1]:8080" the port separator is the
  // one at index 5.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_at = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_at);
  if (special && host_text.empty()) return core::unexpected(std::string("empty host"));
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return core::unexpected(std::move(host).error());
  if (port_at != std::string_view::npos) {
    auto port = parse_port(authority.substr(port_at + 1));
    if (!port) return core::unexpected(std::move(port).error());
    url.written_port = *port;
  }
  url.host = std::move(*host);
  return url;
}

}  // namespace oxbrow::uri
