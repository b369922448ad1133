/*
 * Defines one plain struct per label set, each pairing a static names array with values(), which
 * returns the field texts. The two arrays match by index, so generic code can walk them together
 * without knowing the struct. The fields own their strings, while values() only lends views of
 * them.
 */
#pragma once
// The label sets of the labelled families. Label names are the field names and are always
// written in field order; two label sets are one series when all their texts are equal.

#include <array>
#include <string>
#include <string_view>

namespace oxbrow::metrics {

struct RouteLabels {
  static constexpr std::array<std::string_view, 3> names{"rule", "action", "outcome"};
  std::string rule;
  std::string action;
  std::string outcome;
  // The views point into this object's strings, so they must not outlive it or be used after a
  // field changes. RouteLabels{"r1", "direct", "ok"} pairs rule with r1, action with direct and
  // outcome with ok.
  std::array<std::string_view, 3> values() const noexcept { return {rule, action, outcome}; }
};

struct UpstreamLabels {
  static constexpr std::array<std::string_view, 2> names{"upstream_id", "group_id"};
  std::string upstream_id;
  std::string group_id;
  std::array<std::string_view, 2> values() const noexcept { return {upstream_id, group_id}; }
};

struct DecodeErrorLabels {
  static constexpr std::array<std::string_view, 1> names{"kind"};
  std::string kind;
  std::array<std::string_view, 1> values() const noexcept { return {kind}; }
};

struct UpstreamOpenLabels {
  static constexpr std::array<std::string_view, 2> names{"protocol", "outcome"};
  std::string protocol;
  std::string outcome;
  std::array<std::string_view, 2> values() const noexcept { return {protocol, outcome}; }
};

struct UpstreamFailureLabels {
  static constexpr std::array<std::string_view, 2> names{"protocol", "reason"};
  std::string protocol;
  std::string reason;
  std::array<std::string_view, 2> values() const noexcept { return {protocol, reason}; }
};

struct UnsupportedTransportLabels {
  // Adding a field means extending the array sizes, names and values() together, in the same
  // position.
  static constexpr std::array<std::string_view, 3> names{"protocol", "transport", "reason"};
  std::string protocol;
  std::string transport;
  std::string reason;
  std::array<std::string_view, 3> values() const noexcept { return {protocol, transport, reason}; }
};

struct H2StreamLabels {
  static constexpr std::array<std::string_view, 2> names{"upstream_id", "outcome"};
  std::string upstream_id;
  std::string outcome;
  std::array<std::string_view, 2> values() const noexcept { return {upstream_id, outcome}; }
};

}  // namespace oxbrow::metrics
