/*
 * Turns each problem met in a translation into a classified note and reads the notes back by kind.
 * A message enters through push_warning or push_unsupported, gets its feature id, tier, suggestion
 * and code from the diagnostics, and joins the one notes vector, so both kinds keep their common
 * order. warnings and unsupported_features filter that vector into plain copies, and ok scans it.
 * The cipher check at the end stands apart and touches no notes.
 */
#include "vexo/warnings.hpp"

#include <algorithm>
#include <array>

#include "protocol/http/text.hpp"
#include "vexo/names.hpp"

namespace oxbrow::vexo {
namespace {

// Entries have to be in lower case and without the "!" and "-py" suffixes, because
// is_legacy_stream_cipher brings a name into that form before the lookup.
constexpr std::array<std::string_view, 33> kLegacyStreamCiphers = {
    "rc4",           "rc4-md5",         "table",           "bf-cfb",          "des-cfb",
    "rc2-cfb",       "idea-cfb",        "seed-cfb",        "cast5-cfb",       "salsa20",
    "xsalsa20",      "chacha20",        "xchacha20",       "chacha20-ietf",   "xchacha20-ietf",
    "aes-128-ctr",   "aes-192-ctr",     "aes-256-ctr",     "aes-128-cfb",     "aes-192-cfb",
    "aes-256-cfb",   "aes-128-ofb",     "aes-192-ofb",     "aes-256-ofb",     "aes-128-cfb1",
    "aes-192-cfb1",  "aes-256-cfb1",    "aes-128-cfb8",    "aes-192-cfb8",    "aes-256-cfb8",
    "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb",
};

}  // namespace

TranslationNote TranslationNote::warning(std::string message, std::string_view category) {
  // The classification reads message, so it has to come before the move below. The initialisers
  // follow the field order of TranslationNote, with feature left empty.
  Diagnostic d = diagnostic_for_note(message, category);
  return TranslationNote{std::move(message), std::move(d.feature_id), std::move(d.tier), std::move(d.suggestion),
                         std::string(category), std::nullopt, NoteKind::Warning, d.code};
}

TranslationNote TranslationNote::unsupported(std::string message, std::string_view feature) {
  Diagnostic d = diagnostic_for_error(CompatError::unsupported_feature(message, std::string(feature)));
  return TranslationNote{std::move(message), std::move(d.feature_id), std::move(d.tier), std::move(d.suggestion),
                         std::nullopt, std::string(feature), NoteKind::UnsupportedFeature, d.code};
}

std::string UnsupportedFeature::to_string() const { return "unsupported " + feature + ": " + message; }

bool TranslationResult::ok() const noexcept {
  // An empty list passes, and so does one that holds only warnings.
  return std::none_of(notes.begin(), notes.end(), [](const TranslationNote& n) { return n.kind == NoteKind::UnsupportedFeature; });
}

TranslationResult& TranslationResult::push_warning(std::string_view category, std::string message) {
  notes.push_back(TranslationNote::warning(std::move(message), category));
  return *this;
}

TranslationResult& TranslationResult::push_unsupported(std::string_view feature, std::string message) {
  notes.push_back(TranslationNote::unsupported(std::move(message), feature));
  return *this;
}

TranslationResult& TranslationResult::extend_warnings(const std::vector<TranslationWarning>& warnings) {
  // Only category and message carry over; the other fields of the note are worked out afresh.
  for (const auto& w : warnings) push_warning(w.category, w.message);
  return *this;
}

TranslationResult& TranslationResult::extend_unsupported(const std::vector<UnsupportedFeature>& features) {
  for (const auto& f : features) push_unsupported(f.feature, f.message);
  return *this;
}

std::vector<TranslationWarning> TranslationResult::warnings() const {
  std::vector<TranslationWarning> out;
  for (const auto& n : notes) {
    // The factory always sets a category, so the fallback serves notes put into the public vector
    // directly.
    if (n.kind == NoteKind::Warning) out.push_back({n.message, n.category.value_or("general")});
  }
  return out;
}

std::vector<UnsupportedFeature> TranslationResult::unsupported_features() const {
  std::vector<UnsupportedFeature> out;
  for (const auto& n : notes) {
    if (n.kind == NoteKind::UnsupportedFeature) out.push_back({n.message, n.feature.value_or("unknown")});
  }
  return out;
}

bool is_legacy_stream_cipher(std::string_view method) {
  std::string name = protocol::http::to_lower_ascii(method);
  // The outermost suffix goes first: "RC4-MD5-py!" becomes "rc4-md5-py" and then "rc4-md5". In the
  // other order "-py" would not be at the end and would stay.
  if (name.ends_with('!')) name.pop_back();
  if (name.size() > 2 && name.ends_with("-py")) name.resize(name.size() - 3);
  return is_listed(kLegacyStreamCiphers, name);
}

}  // namespace oxbrow::vexo
