#pragma once
// Records of the small root tables `process`, `timeouts` and `routing`. Every value is kept
// as the text the document gives; the pipeline parses and defaults them.

#include <optional>
#include <string>

namespace oxbrow::config {

struct ProcessConfig {
  std::optional<std::string> log_format;
  std::optional<std::string> log_level;
  std::optional<std::string> shutdown_grace;

  bool operator==(const ProcessConfig&) const = default;
};

struct TimeoutConfig {
  std::optional<std::string> handshake;
  std::optional<std::string> connect;

  bool operator==(const TimeoutConfig&) const = default;
};

struct RoutingConfig {
  // The key `default`: "direct", "reject" or the id of an upstream group.
  std::optional<std::string> default_;

  bool operator==(const RoutingConfig&) const = default;
};

}  // namespace oxbrow::config
