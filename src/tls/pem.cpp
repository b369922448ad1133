/*
 * Splits PEM text into labelled sections, decodes their base64 and picks out certificates or a
 * private key. PemReader moves forward through a view of the caller's text, which must outlive it;
 * both parse functions pull sections from it until they have what they need or the text ends. They
 * select by exact label and leave the DER itself unparsed.
 */
#include "tls/pem.hpp"

#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace oxbrow::tls {
namespace {

constexpr std::size_t kMaxSectionBytes = 10 * 1024 * 1024;
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Base64 text of a key is wiped once decoded.
struct WipedString {
  std::string text;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// A blank line comes back as an empty view, and only the end of the text gives none. For "a\nb",
// pos_ goes 0, 2, 3 and the last line needs no newline.
std::optional<std::string_view> PemReader::next_line() {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t end = text_.find('\n', pos_);
  const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
  std::string_view line = text_.substr(pos_, stop - pos_);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  return trim(line);
}

core::Result<std::optional<PemSection>, std::string> PemReader::next() {
  for (;;) {
    const std::optional<std::string_view> line = next_line();
    if (!line) return std::optional<PemSection>();
    if (!line->starts_with(kBegin) || !line->ends_with(kDashes) || line->size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    std::string label(line->substr(kBegin.size(), line->size() - kBegin.size() - kDashes.size()));
    // The end marker must repeat the label exactly. Anything before it counts as body, even
    // another BEGIN line.
    const std::string end_marker = std::string(kEnd) + label + std::string(kDashes);
    WipedString body;
    for (;;) {
      const std::optional<std::string_view> inner = next_line();
      if (!inner) return core::unexpected("section end \"" + end_marker + "\" missing");
      if (*inner == end_marker) break;
      body.text.append(*inner);
      // The limit is on base64 text: 10485760 bytes encode to 13981016 characters, just within the
      // 13981017 allowed here. Checking after each line stops an oversized section before it is
      // read to its end.
      if (body.text.size() > kMaxSectionBytes * 4 / 3 + 4) {
        return core::unexpected("section " + label + " is larger than 10 MB");
      }
    }
    std::optional<std::string> der = core::base64_decode_strict(body.text);
    if (!der) return core::unexpected("invalid base64 in " + label + " section");
    return std::optional<PemSection>(PemSection{std::move(label), std::move(*der)});
  }
}

// Text without certificates gives an empty vector, not an error, so callers must check. A
// malformed section of any label fails the whole call.
core::Result<std::vector<std::string>, TlsTransportError> parse_certificate_chain_pem(std::string_view pem) {
  PemReader reader(pem);
  std::vector<std::string> certs;
  for (;;) {
    auto section = reader.next();
    if (!section) return core::unexpected(TlsTransportError::pem_parse(section.error()));
    if (!*section) return certs;
    if ((*section)->label == "CERTIFICATE") certs.push_back(std::move((*section)->der));
  }
}

core::Result<core::SecretString, TlsTransportError> parse_private_key_pem(std::string_view pem) {
  PemReader reader(pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return core::unexpected(TlsTransportError::pem_parse(section.error()));
    if (!*section) return core::unexpected(TlsTransportError::pem_parse("no items found"));
    PemSection& s = **section;
    const bool is_key = s.label == "PRIVATE KEY";
    // Built before the wipe below, while s.der still holds the key. Sections with other labels are
    // wiped too, as they may hold keys in other formats.
    core::SecretString der(is_key ? std::string_view(s.der) : std::string_view());
    OPENSSL_cleanse(s.der.data(), s.der.size());
    // Returning here leaves later sections unread, so a malformed one after the key goes
    // unnoticed, while one before it fails the call.
    if (is_key) return der;
  }
}

}  // namespace oxbrow::tls
