/*
 * Turns listener tables of a parsed TOML document into configuration records. Each record reader
 * pairs key names with record members in a table of fields and lets the shared read_record do the
 * walking and error making, so the functions here differ only in those tables. Control starts at
 * the list reader, goes to the listener reader for each element, and from there into the nested
 * readers named in its field table. A failure at any depth comes back as the error side of
 * ReadResult. The only state kept between calls is the constant field tables.
 */
#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_list;
using reader::RecordSpec;

// No key here is declared required, so a table that sets just one of them names no missing key.
// All are optional except fixed_target, which is defaulted; keep that difference when adding keys,
// since the class decides how an absent key is treated.
ReadResult<ListenerUdpConfig> deserialize_listener_udp_config(const toml::Value& value) {
  using U = ListenerUdpConfig;
  // A function-local static is built on the first call and reused by later ones. C++ makes that
  // first construction thread-safe, and it does not depend on the initialization order of other
  // source files. It must hold nothing taken from value, because the next call sees the same spec
  // with a different value.
  static const RecordSpec<U> spec{
      "ListenerUdpConfig",
      {
          field<&U::enabled>("enabled", KeyClass::optional),
          field<&U::mode>("mode", KeyClass::optional),
          field<&U::bind>("bind", KeyClass::optional),
          field<&U::advertise>("advertise", KeyClass::optional),
          field<&U::idle_timeout>("idle_timeout", KeyClass::optional),
          field<&U::target_idle_timeout>("target_idle_timeout", KeyClass::optional),
          field<&U::max_associations>("max_associations", KeyClass::optional),
          field<&U::max_targets_per_association>("max_targets_per_association", KeyClass::optional),
          field<&U::max_datagram_size>("max_datagram_size", KeyClass::optional),
          field<&U::client_pin>("client_pin", KeyClass::optional),
          field<&U::allow_private_egress>("allow_private_egress", KeyClass::optional),
          field<&U::max_associations_global>("max_associations_global", KeyClass::optional),
          field<&U::fixed_target>("fixed_target", KeyClass::defaulted),
          field<&U::upstream_connect_timeout>("upstream_connect_timeout", KeyClass::optional),
          field<&U::upstream_udp_bind>("upstream_udp_bind", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

// Only type is required. The username, the password and password_env are independent optional
// keys, and no step here compares them, so a rule that links them to type or to each other belongs
// with the code that uses the finished record.
ReadResult<AuthConfig> deserialize_auth_config(const toml::Value& value) {
  // The string is the key as written in the TOML, while the member pointer picks where the value
  // goes. Renaming a member leaves the file format as it was; changing the string changes what
  // users must write.
  static const RecordSpec<AuthConfig> spec{
      "AuthConfig",
      {
          field<&AuthConfig::type>("type", KeyClass::required),
          field<&AuthConfig::username>("username", KeyClass::optional),
          field<&AuthConfig::password>("password", KeyClass::optional),
          field<&AuthConfig::password_env>("password_env", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

// Both cert and key are required once this reader runs, so a table with just one of them is an
// error. The alpn key may be left out. The reader stores what the document gives and opens no
// files itself.
ReadResult<ListenerTlsConfig> deserialize_listener_tls_config(const toml::Value& value) {
  static const RecordSpec<ListenerTlsConfig> spec{
      "ListenerTlsConfig",
      {
          field<&ListenerTlsConfig::cert>("cert", KeyClass::required),
          field<&ListenerTlsConfig::key>("key", KeyClass::required),
          field<&ListenerTlsConfig::alpn>("alpn", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// A nested table of the listener, reached through its shadowsocks key. The method and password
// have no fallback, while auth_prefix and plugins are defaulted.
ReadResult<ShadowsocksListenerConfig> deserialize_shadowsocks_listener_config(
    const toml::Value& value) {
  using S = ShadowsocksListenerConfig;
  static const RecordSpec<S> spec{
      "ShadowsocksListenerConfig",
      {
          field<&S::method>("method", KeyClass::required),
          field<&S::password>("password", KeyClass::required),
          field<&S::auth_prefix>("auth_prefix", KeyClass::defaulted),
          field<&S::plugins>("plugins", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// Unlike the Shadowsocks reader, this one declares no required key, so an empty table is enough to
// select it.
ReadResult<SsrListenerConfig> deserialize_ssr_listener_config(const toml::Value& value) {
  static const RecordSpec<SsrListenerConfig> spec{
      "SsrListenerConfig",
      {
          field<&SsrListenerConfig::auth_prefix>("auth_prefix", KeyClass::defaulted),
          field<&SsrListenerConfig::plugins>("plugins", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// The password is required and fallback is defaulted, so a table holding only fallback ends in an
// error.
ReadResult<ListenerTrojanConfig> deserialize_listener_trojan_config(const toml::Value& value) {
  static const RecordSpec<ListenerTrojanConfig> spec{
      "ListenerTrojanConfig",
      {
          field<&ListenerTrojanConfig::password>("password", KeyClass::required),
          field<&ListenerTrojanConfig::fallback>("fallback", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// Both keys are optional rather than defaulted, so the choice for an absent key is not made in
// this table.
ReadResult<TransparentConfig> deserialize_transparent_config(const toml::Value& value) {
  static const RecordSpec<TransparentConfig> spec{
      "TransparentConfig",
      {
          field<&TransparentConfig::enabled>("enabled", KeyClass::optional),
          field<&TransparentConfig::protocol>("protocol", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

// Only path is required; unlink_existing and mode are optional. This reader just fills the record
// and does nothing to the file system.
ReadResult<UnixListenerConfig> deserialize_unix_listener_config(const toml::Value& value) {
  static const RecordSpec<UnixListenerConfig> spec{
      "UnixListenerConfig",
      {
          field<&UnixListenerConfig::path>("path", KeyClass::required),
          field<&UnixListenerConfig::unlink_existing>("unlink_existing", KeyClass::optional),
          field<&UnixListenerConfig::mode>("mode", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

// Joins the other readers of this file into one record. A second template argument to field names
// the reader for a nested table; fields without one are read straight from their value. An error
// in, say, tls passes up through this call and gains its outer context on the way.
ReadResult<ListenerConfig> deserialize_listener_config(const toml::Value& value) {
  using L = ListenerConfig;
  // Just name, bind and protocols are required. The auth table is optional while the other nested
  // tables are defaulted, so required keys inside a nested table, such as cert in tls, matter only
  // when that table is present.
  static const RecordSpec<L> spec{
      "ListenerConfig",
      {
          field<&L::name>("name", KeyClass::required),
          field<&L::bind>("bind", KeyClass::required),
          field<&L::protocols>("protocols", KeyClass::required),
          field<&L::reuse_port>("reuse_port", KeyClass::defaulted),
          field<&L::connection_limit>("connection_limit", KeyClass::optional),
          field<&L::auth, &deserialize_auth_config>("auth", KeyClass::optional),
          field<&L::udp_enabled>("udp_enabled", KeyClass::defaulted),
          field<&L::udp, &deserialize_listener_udp_config>("udp", KeyClass::defaulted),
          field<&L::tls, &deserialize_listener_tls_config>("tls", KeyClass::defaulted),
          field<&L::shadowsocks, &deserialize_shadowsocks_listener_config>("shadowsocks",
                                                                          KeyClass::defaulted),
          field<&L::ssr, &deserialize_ssr_listener_config>("ssr", KeyClass::defaulted),
          field<&L::trojan, &deserialize_listener_trojan_config>("trojan", KeyClass::defaulted),
          field<&L::transparent, &deserialize_transparent_config>("transparent", KeyClass::defaulted),
          field<&L::unix, &deserialize_unix_listener_config>("unix", KeyClass::defaulted),
          field<&L::fixed_target>("fixed_target", KeyClass::defaulted),
          field<&L::local_bind>("local_bind", KeyClass::defaulted),
      }};
  return reader::read_record(value, spec);
}

// The element reader is a template argument, so it is fixed at compile time. It is applied to the
// elements of the array, and a failing element makes the whole list fail rather than being
// skipped.
ReadResult<std::vector<ListenerConfig>> deserialize_listener_config_list(const toml::Value& value) {
  return read_list<&deserialize_listener_config>(value);
}

}  // namespace oxbrow::config
