/*
 * Reads the admin settings of a configuration document from TOML values into records. Each record
 * reader passes the value and a fixed field description to read_record, which takes a table or an
 * array and stops at the first error. AdminConfig is the root and names the readers of its nested
 * fields, so a nested failure gains a key from each enclosing table on its way up.
 */
#include "config/reader/readers.hpp"

namespace oxbrow::config {

using reader::field;
using reader::KeyClass;
using reader::read_list;
using reader::RecordSpec;

ReadResult<AdminBasicAuthConfig> deserialize_admin_basic_auth_config(const toml::Value& value) {
  using B = AdminBasicAuthConfig;
  // Built on the first call and then reused. Field order is also the element order of the array
  // form, so moving a field changes which member an element fills.
  static const RecordSpec<B> spec{
      "AdminBasicAuthConfig",
      {
          field<&B::user>("user", KeyClass::required),
          field<&B::password>("password", KeyClass::optional),
          field<&B::password_env>("password_env", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

// No key is required here, so an empty table reads successfully.
ReadResult<AdminAuthConfig> deserialize_admin_auth_config(const toml::Value& value) {
  using A = AdminAuthConfig;
  static const RecordSpec<A> spec{
      "AdminAuthConfig",
      {
          field<&A::bearer_token>("bearer_token", KeyClass::optional),
          field<&A::bearer_token_env>("bearer_token_env", KeyClass::optional),
          field<&A::basic_auth, &deserialize_admin_basic_auth_config>("basic_auth",
                                                                      KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<PacConfigToml> deserialize_pac_config_toml(const toml::Value& value) {
  using P = PacConfigToml;
  // A table with just proxy passes, but a two-element array fails at index 2, because optional
  // fields may be left out only in the table form.
  static const RecordSpec<P> spec{
      "PacConfigToml",
      {
          field<&P::path>("path", KeyClass::optional),
          field<&P::proxy>("proxy", KeyClass::required),
          field<&P::direct_fallback>("direct_fallback", KeyClass::optional),
          field<&P::direct_hosts>("direct_hosts", KeyClass::optional),
          field<&P::direct_suffixes>("direct_suffixes", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<StaticContentToml> deserialize_static_content_toml(const toml::Value& value) {
  using S = StaticContentToml;
  static const RecordSpec<S> spec{
      "StaticContentToml",
      {
          field<&S::path>("path", KeyClass::required),
          field<&S::content_type>("content_type", KeyClass::optional),
          field<&S::body>("body", KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

ReadResult<std::vector<StaticContentToml>> deserialize_static_content_toml_list(
    const toml::Value& value) {
  // One failing element drops the whole list. The error gets the element's span if it has none,
  // but no element index.
  return read_list<&deserialize_static_content_toml>(value);
}

// An empty table leaves the record at its initial values, while an empty array fails with length
// 0.
ReadResult<AdminConfig> deserialize_admin_config(const toml::Value& value) {
  using A = AdminConfig;
  static const RecordSpec<A> spec{
      "AdminConfig",
      {
          field<&A::bind>("bind", KeyClass::optional),
          field<&A::enabled>("enabled", KeyClass::optional),
          field<&A::metrics>("metrics", KeyClass::optional),
          field<&A::auth, &deserialize_admin_auth_config>("auth", KeyClass::optional),
          field<&A::pac, &deserialize_pac_config_toml>("pac", KeyClass::optional),
          field<&A::static_content, &deserialize_static_content_toml_list>("static_content",
                                                                           KeyClass::optional),
      }};
  return reader::read_record(value, spec);
}

}  // namespace oxbrow::config
