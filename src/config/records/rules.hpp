#pragma once
// Records of the `rules` list and of the match expressions a rule may carry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/records/boxed.hpp"

namespace oxbrow::config {

// One connection test of a match expression; every present field must hold.
struct LeafMatcher {
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<std::vector<std::uint16_t>> destination_port_range;
  std::optional<std::vector<std::uint16_t>> destination_port_set;
  std::optional<std::string> destination_cidr;
  std::optional<std::string> source_cidr;
  std::optional<std::uint16_t> source_port;
  std::optional<std::string> listener;
  std::optional<std::string> protocol;
  std::optional<std::string> identity;
  std::optional<std::string> transport;
  std::optional<std::string> reverse_listener;

  bool operator==(const LeafMatcher&) const = default;
};

struct MatchExprConfig;

// The combining node: all of a list, any of a list, or the negation of one expression.
struct CompositeMatcher {
  std::optional<std::vector<MatchExprConfig>> all;
  std::optional<std::vector<MatchExprConfig>> any_of;
  // The key `not`.
  std::optional<Boxed<MatchExprConfig>> not_;

  bool operator==(const CompositeMatcher&) const;
};

// The document carries no tag: a value is a composite when it reads as one, else a leaf.
struct MatchExprConfig {
  std::variant<CompositeMatcher, Boxed<LeafMatcher>> node;

  bool is_composite() const { return node.index() == 0; }
  const CompositeMatcher& composite() const { return std::get<0>(node); }
  const LeafMatcher& leaf() const { return *std::get<1>(node); }

  bool operator==(const MatchExprConfig&) const = default;
};

inline bool CompositeMatcher::operator==(const CompositeMatcher& other) const {
  return all == other.all && any_of == other.any_of && not_ == other.not_;
}

struct RuleConfig {
  std::string id;
  std::optional<std::string> host_exact;
  std::optional<std::string> host_suffix;
  std::optional<std::string> host_regex;
  std::optional<std::string> destination_port_regex;
  std::optional<std::uint16_t> destination_port;
  std::optional<bool> any;
  std::optional<MatchExprConfig> match;
  std::optional<bool> direct;
  std::optional<std::string> upstream_group;
  std::optional<std::string> reject;

  bool operator==(const RuleConfig&) const = default;
};

}  // namespace oxbrow::config
