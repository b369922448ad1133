#pragma once
// The notes of a vexo translation: warnings with a category and unsupported features with
// a feature id, each classified on creation, kept in the order they were made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/diagnostics.hpp"

namespace oxbrow::vexo {

enum class NoteKind : uint8_t { Warning = 0, UnsupportedFeature = 1 };

struct TranslationNote {
  std::string message;
  std::optional<std::string> feature_id;
  std::optional<std::string> tier;
  std::optional<std::string> suggestion;
  // Set on warnings.
  std::optional<std::string> category;
  // Set on unsupported features.
  std::optional<std::string> feature;
  NoteKind kind = NoteKind::Warning;
  DiagnosticCode code = DiagnosticCode::UnsupportedFlag;

  static TranslationNote warning(std::string message, std::string_view category);
  static TranslationNote unsupported(std::string message, std::string_view feature);
  bool operator==(const TranslationNote&) const = default;
};

struct TranslationWarning {
  std::string message;
  std::string category;
  bool operator==(const TranslationWarning&) const = default;
};

struct UnsupportedFeature {
  std::string message;
  std::string feature;
  // "unsupported " + feature + ": " + message.
  std::string to_string() const;
  bool operator==(const UnsupportedFeature&) const = default;
};

struct TranslationResult {
  // The native document; empty while the translation runs.
  std::string toml;
  std::vector<TranslationNote> notes;

  // No note is an unsupported feature.
  bool ok() const noexcept;
  TranslationResult& push_warning(std::string_view category, std::string message);
  TranslationResult& push_unsupported(std::string_view feature, std::string message);
  TranslationResult& extend_warnings(const std::vector<TranslationWarning>& warnings);
  TranslationResult& extend_unsupported(const std::vector<UnsupportedFeature>& features);
  // In note order; "general" stands for a missing category.
  std::vector<TranslationWarning> warnings() const;
  // In note order; "unknown" stands for a missing feature.
  std::vector<UnsupportedFeature> unsupported_features() const;
  bool operator==(const TranslationResult&) const = default;
};

// Shadowsocks stream ciphers (rc4-md5, aes-256-cfb, ...), in any ASCII case, with the
// optional "-py" and "!" suffixes; the AEAD methods are not among them.
bool is_legacy_stream_cipher(std::string_view method);

}  // namespace oxbrow::vexo
