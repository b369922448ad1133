/*
 * Builds the user-facing text of a CompatError by putting a prefix for its kind before the stored
 * detail.
 */
#include "vexo/error.hpp"

#include <ostream>

namespace oxbrow::vexo {

std::string CompatError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedProtocol: return "unsupported protocol: " + text_;
    // Shows the feature id, not text_, so the longer message is reached only through text().
    case Kind::UnsupportedFeature: return "unsupported feature: " + feature_;
    case Kind::InvalidUri: return "invalid URI: " + text_;
    case Kind::InvalidArgs: return "invalid vexo arguments: " + text_;
    case Kind::ConfigValidation: return "config validation failed: " + text_;
    case Kind::MissingArgument: return "missing required argument: " + text_;
  }
  return text_;
}

std::ostream& operator<<(std::ostream& os, const CompatError& e) { return os << e.to_string(); }

}  // namespace oxbrow::vexo
