#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_list;
using reader::RecordSpec;

ReadResult<HealthConfigToml> deserialize_health_config_toml(const toml::Value& value) {
  using H = HealthConfigToml;
  static const RecordSpec<H> spec{
      "HealthConfigToml",
      {
          field<&H::mode>("mode", KeyClass::optional),
          field<&H::interval>("interval", KeyClass::optional),
          field<&H::timeout>("timeout", KeyClass::optional),
          field<&H::failures_to_unhealthy>("failures_to_unhealthy", KeyClass::optional),
          field<&H::successes_to_healthy>("successes_to_healthy", KeyClass::optional),
          field<&H::initial_state>("initial_state", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<H2UpstreamConfig> deserialize_h2_upstream_config(const toml::Value& value) {
  using H = H2UpstreamConfig;
  static const RecordSpec<H> spec{
      "H2UpstreamConfig",
      {
          field<&H::max_concurrent_streams>("max_concurrent_streams", KeyClass::optional),
          field<&H::pool_size>("pool_size", KeyClass::optional),
          field<&H::idle_timeout>("idle_timeout", KeyClass::optional),
          field<&H::keepalive_interval>("keepalive_interval", KeyClass::optional),
          field<&H::keepalive_timeout>("keepalive_timeout", KeyClass::optional),
          field<&H::stream_receive_window>("stream_receive_window", KeyClass::optional),
          field<&H::connection_receive_window>("connection_receive_window", KeyClass::optional),
          field<&H::max_frame_size>("max_frame_size", KeyClass::optional),
          field<&H::max_header_list_size>("max_header_list_size", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<UpstreamConfig> deserialize_upstream_config(const toml::Value& value) {
  using U = UpstreamConfig;
  static const RecordSpec<U> spec{
      "UpstreamConfig",
      {
          field<&U::id>("id", KeyClass::required),
          field<&U::uri>("uri", KeyClass::required),
          field<&U::health, &deserialize_health_config_toml>("health", KeyClass::defaulted),
          field<&U::h2, &deserialize_h2_upstream_config>("h2", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

ReadResult<std::vector<UpstreamConfig>> deserialize_upstream_config_list(const toml::Value& value) {
  return read_list<&deserialize_upstream_config>(value);
}

ReadResult<UpstreamGroupConfig> deserialize_upstream_group_config(const toml::Value& value) {
  using G = UpstreamGroupConfig;
  static const RecordSpec<G> spec{
      "UpstreamGroupConfig",
      {
          field<&G::id>("id", KeyClass::required),
          field<&G::scheduler>("scheduler", KeyClass::optional),
          field<&G::members>("members", KeyClass::required),
          field<&G::fallback>("fallback", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<std::vector<UpstreamGroupConfig>> deserialize_upstream_group_config_list(
    const toml::Value& value) {
  return read_list<&deserialize_upstream_group_config>(value);
}

}  // namespace oxbrow::config
