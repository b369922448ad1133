/*
 * Reads the server and client tables of the reverse feature into records. Both sides follow the
 * same path: a list reader applies the record reader to the array elements, and that one hands its
 * tls entry to a TLS reader of its own. The key tables are built once and then only read, and the
 * first error ends the read. Relations between keys are not examined here, so a record that reads
 * well has keys of the right form but not necessarily a consistent set of them.
 */
#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_list;
using reader::RecordSpec;

// The client_ca and require_client_cert keys are both defaulted and read independently, so this
// function accepts one without the other. Code that needs them together has to look at the
// finished record.
ReadResult<ReverseServerTlsConfig> deserialize_reverse_server_tls_config(const toml::Value& value) {
  using T = ReverseServerTlsConfig;
  static const RecordSpec<T> spec{
      "ReverseServerTlsConfig",
      {
          field<&T::cert>("cert", KeyClass::required),
          field<&T::key>("key", KeyClass::required),
          field<&T::client_ca>("client_ca", KeyClass::defaulted),
          field<&T::require_client_cert>("require_client_cert", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// The id and the two bind addresses are required. The credentials, max_streams and
// heartbeat_interval are optional, which leaves the handling of an absent value to the user of the
// record.
ReadResult<ReverseServerConfig> deserialize_reverse_server_config(const toml::Value& value) {
  using S = ReverseServerConfig;
  // Since tls is defaulted, a server without that table is accepted, and the required cert and key
  // of the nested reader come into play only when the table is written.
  static const RecordSpec<S> spec{
      "ReverseServerConfig",
      {
          field<&S::id>("id", KeyClass::required),
          field<&S::control_bind>("control_bind", KeyClass::required),
          field<&S::external_bind>("external_bind", KeyClass::required),
          field<&S::auth_username>("auth_username", KeyClass::optional),
          field<&S::auth_password>("auth_password", KeyClass::optional),
          field<&S::auth_password_env>("auth_password_env", KeyClass::optional),
          field<&S::max_streams>("max_streams", KeyClass::optional),
          field<&S::heartbeat_interval>("heartbeat_interval", KeyClass::optional),
          field<&S::vexo_compat>("vexo_compat", KeyClass::defaulted),
          field<&S::tls, &deserialize_reverse_server_tls_config>("tls", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// Two elements give a vector of two records in document order; uniqueness of their id values is
// not checked in this function.
ReadResult<std::vector<ReverseServerConfig>> deserialize_reverse_server_config_list(
    const toml::Value& value) {
  return read_list<&deserialize_reverse_server_config>(value);
}

// Only server_name is required. The client_cert and client_key are defaulted one by one, so giving
// just one of them is no reading error here.
ReadResult<ReverseClientTlsConfig> deserialize_reverse_client_tls_config(const toml::Value& value) {
  using T = ReverseClientTlsConfig;
  static const RecordSpec<T> spec{
      "ReverseClientTlsConfig",
      {
          field<&T::ca>("ca", KeyClass::defaulted),
          field<&T::server_name>("server_name", KeyClass::required),
          field<&T::client_cert>("client_cert", KeyClass::defaulted),
          field<&T::client_key>("client_key", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// Both id and server_addr are required, and server_uri does not replace server_addr: a table with
// only the URI still lacks a required key.
ReadResult<ReverseClientConfig> deserialize_reverse_client_config(const toml::Value& value) {
  using C = ReverseClientConfig;
  // reconnect_initial and reconnect_max are read as separate values with no comparison, so their
  // order is not guaranteed to later code. The same holds for default_target_listener beside
  // default_target_host and default_target_port: any mix of the three can reach the record.
  static const RecordSpec<C> spec{
      "ReverseClientConfig",
      {
          field<&C::id>("id", KeyClass::required),
          field<&C::server_addr>("server_addr", KeyClass::required),
          field<&C::server_uri>("server_uri", KeyClass::defaulted),
          field<&C::auth_username>("auth_username", KeyClass::optional),
          field<&C::auth_password>("auth_password", KeyClass::optional),
          field<&C::auth_password_env>("auth_password_env", KeyClass::optional),
          field<&C::reconnect_initial>("reconnect_initial", KeyClass::optional),
          field<&C::reconnect_max>("reconnect_max", KeyClass::optional),
          field<&C::heartbeat_interval>("heartbeat_interval", KeyClass::optional),
          field<&C::parallel_connections>("parallel_connections", KeyClass::optional),
          field<&C::default_target_host>("default_target_host", KeyClass::optional),
          field<&C::default_target_port>("default_target_port", KeyClass::optional),
          field<&C::vexo_compat>("vexo_compat", KeyClass::defaulted),
          field<&C::tls, &deserialize_reverse_client_tls_config>("tls", KeyClass::defaulted),
          field<&C::default_target_listener>("default_target_listener", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// Mirrors the server list reader, with the client record reader fixed as the template argument;
// swapping in another reader changes the element type and so would not compile against this return
// type.
ReadResult<std::vector<ReverseClientConfig>> deserialize_reverse_client_config_list(
    const toml::Value& value) {
  return read_list<&deserialize_reverse_client_config>(value);
}

}  // namespace oxbrow::config
