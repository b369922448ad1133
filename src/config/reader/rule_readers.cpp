#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_boxed;
using reader::read_list;
using reader::RecordSpec;

namespace {

// Both alternatives of a match expression refuse array elements beyond their last field, as
// the untagged reading of a buffered value does.
const RecordSpec<CompositeMatcher>& composite_matcher_spec() {
  static const RecordSpec<CompositeMatcher> spec{
      "CompositeMatcher",
      {
          field<&CompositeMatcher::all, &read_list<&deserialize_match_expr_config>>(
              "all", KeyClass::defaulted),
          field<&CompositeMatcher::any_of, &read_list<&deserialize_match_expr_config>>(
              "any_of", KeyClass::defaulted),
          field<&CompositeMatcher::not_, &read_boxed<&deserialize_match_expr_config>>(
              "not", KeyClass::defaulted),
      },
      /*exact_length=*/true};
  return spec;
}

}  // namespace

ReadResult<LeafMatcher> deserialize_leaf_matcher(const toml::Value& value) {
  static const RecordSpec<LeafMatcher> spec{
      "LeafMatcher",
      {
          field<&LeafMatcher::host_exact>("host_exact", KeyClass::optional),
          field<&LeafMatcher::host_suffix>("host_suffix", KeyClass::optional),
          field<&LeafMatcher::host_regex>("host_regex", KeyClass::optional),
          field<&LeafMatcher::destination_port_regex>("destination_port_regex", KeyClass::optional),
          field<&LeafMatcher::destination_port>("destination_port", KeyClass::optional),
          field<&LeafMatcher::destination_port_range>("destination_port_range", KeyClass::optional),
          field<&LeafMatcher::destination_port_set>("destination_port_set", KeyClass::optional),
          field<&LeafMatcher::destination_cidr>("destination_cidr", KeyClass::optional),
          field<&LeafMatcher::source_cidr>("source_cidr", KeyClass::optional),
          field<&LeafMatcher::source_port>("source_port", KeyClass::optional),
          field<&LeafMatcher::listener>("listener", KeyClass::optional),
          field<&LeafMatcher::protocol>("protocol", KeyClass::optional),
          field<&LeafMatcher::identity>("identity", KeyClass::optional),
          field<&LeafMatcher::transport>("transport", KeyClass::optional),
          field<&LeafMatcher::reverse_listener>("reverse_listener", KeyClass::optional),
      },
      /*exact_length=*/true};
  return reader::read_record(value, spec);
}

// Untagged: the composite reading first, then the leaf reading of the same value; the failures
// of both attempts are dropped for the one message.
ReadResult<MatchExprConfig> deserialize_match_expr_config(const toml::Value& value) {
  if (auto composite = reader::read_record(value, composite_matcher_spec())) {
    return MatchExprConfig{std::move(*composite)};
  }
  if (auto leaf = deserialize_leaf_matcher(value)) {
    return MatchExprConfig{Boxed<LeafMatcher>(std::move(*leaf))};
  }
  return core::unexpected(
      TomlReadError{"data did not match any variant of untagged enum MatchExprConfig", {}, {}, {}});
}

ReadResult<RuleConfig> deserialize_rule_config(const toml::Value& value) {
  static const RecordSpec<RuleConfig> spec{
      "RuleConfig",
      {
          field<&RuleConfig::id>("id", KeyClass::required),
          field<&RuleConfig::host_exact>("host_exact", KeyClass::optional),
          field<&RuleConfig::host_suffix>("host_suffix", KeyClass::optional),
          field<&RuleConfig::host_regex>("host_regex", KeyClass::optional),
          field<&RuleConfig::destination_port_regex>("destination_port_regex", KeyClass::optional),
          field<&RuleConfig::destination_port>("destination_port", KeyClass::optional),
          field<&RuleConfig::any>("any", KeyClass::defaulted),
          field<&RuleConfig::match, &deserialize_match_expr_config>("match", KeyClass::defaulted),
          field<&RuleConfig::direct>("direct", KeyClass::optional),
          field<&RuleConfig::upstream_group>("upstream_group", KeyClass::optional),
          field<&RuleConfig::reject>("reject", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<std::vector<RuleConfig>> deserialize_rule_config_list(const toml::Value& value) {
  return read_list<&deserialize_rule_config>(value);
}

}  // namespace oxbrow::config
