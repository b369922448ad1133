#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_list;
using reader::RecordSpec;

namespace {

const RecordSpec<ConfigFile>& config_file_spec() {
  static const RecordSpec<ConfigFile> spec{
      "ConfigFile",
      {
          field<&ConfigFile::version>("version", KeyClass::optional),
          field<&ConfigFile::process, &deserialize_process_config>("process", KeyClass::optional),
          field<&ConfigFile::timeouts, &deserialize_timeout_config>("timeouts", KeyClass::optional),
          field<&ConfigFile::listeners, &deserialize_listener_config_list>("listeners",
                                                                           KeyClass::optional),
          field<&ConfigFile::upstreams, &deserialize_upstream_config_list>("upstreams",
                                                                           KeyClass::optional),
          field<&ConfigFile::upstream_groups, &deserialize_upstream_group_config_list>(
              "upstream_groups", KeyClass::optional),
          field<&ConfigFile::rules, &deserialize_rule_config_list>("rules", KeyClass::optional),
          field<&ConfigFile::rules_file>("rules_file", KeyClass::optional),
          field<&ConfigFile::routing, &deserialize_routing_config>("routing", KeyClass::optional),
          field<&ConfigFile::admin, &deserialize_admin_config>("admin", KeyClass::optional),
          field<&ConfigFile::reverse_servers, &deserialize_reverse_server_config_list>(
              "reverse_servers", KeyClass::defaulted),
          field<&ConfigFile::reverse_clients, &deserialize_reverse_client_config_list>(
              "reverse_clients", KeyClass::defaulted),
      }};
  return spec;
}

}  // namespace

ReadResult<ConfigFile> read_config_root(const toml::Table& root) {
  return reader::read_table_form(root, config_file_spec());
}

ReadResult<ProcessConfig> deserialize_process_config(const toml::Value& value) {
  static const RecordSpec<ProcessConfig> spec{
      "ProcessConfig",
      {
          field<&ProcessConfig::log_format>("log_format", KeyClass::optional),
          field<&ProcessConfig::log_level>("log_level", KeyClass::optional),
          field<&ProcessConfig::shutdown_grace>("shutdown_grace", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<TimeoutConfig> deserialize_timeout_config(const toml::Value& value) {
  static const RecordSpec<TimeoutConfig> spec{
      "TimeoutConfig",
      {
          field<&TimeoutConfig::handshake>("handshake", KeyClass::optional),
          field<&TimeoutConfig::connect>("connect", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<RoutingConfig> deserialize_routing_config(const toml::Value& value) {
  static const RecordSpec<RoutingConfig> spec{
      "RoutingConfig", {field<&RoutingConfig::default_>("default", KeyClass::optional)}};
  return reader::read_record(value, spec);
}

}  // namespace oxbrow::config
