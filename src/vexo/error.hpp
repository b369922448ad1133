#pragma once
// The one failure of the vexo compatibility layer. Whatever can be carried over with a
// difference becomes a translation note instead; this is for input that cannot be read.

#include <iosfwd>
#include <string>

#include <fmt/format.h>

namespace oxbrow::vexo {

class CompatError {
 public:
  enum class Kind { UnsupportedProtocol, UnsupportedFeature, InvalidUri, InvalidArgs, ConfigValidation, MissingArgument };

  static CompatError unsupported_protocol(std::string token) { return {Kind::UnsupportedProtocol, std::move(token), {}}; }
  static CompatError unsupported_feature(std::string message, std::string feature) {
    return {Kind::UnsupportedFeature, std::move(message), std::move(feature)};
  }
  static CompatError invalid_uri(std::string text) { return {Kind::InvalidUri, std::move(text), {}}; }
  static CompatError invalid_args(std::string text) { return {Kind::InvalidArgs, std::move(text), {}}; }
  static CompatError config_validation(std::string text) { return {Kind::ConfigValidation, std::move(text), {}}; }
  static CompatError missing_argument(std::string text) { return {Kind::MissingArgument, std::move(text), {}}; }

  Kind kind() const noexcept { return kind_; }
  // The detail after the variant's prefix; for UnsupportedFeature the message, which the
  // display leaves out.
  const std::string& text() const noexcept { return text_; }
  // Empty except for UnsupportedFeature.
  const std::string& feature() const noexcept { return feature_; }
  // The whole user-facing text: "invalid URI: URI scheme has no protocol".
  std::string to_string() const;
  bool operator==(const CompatError&) const = default;

 private:
  CompatError(Kind kind, std::string text, std::string feature)
      : kind_(kind), text_(std::move(text)), feature_(std::move(feature)) {}
  Kind kind_;
  std::string text_;
  std::string feature_;
};

std::ostream& operator<<(std::ostream& os, const CompatError& e);

}  // namespace oxbrow::vexo

template <>
struct fmt::formatter<oxbrow::vexo::CompatError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const oxbrow::vexo::CompatError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
