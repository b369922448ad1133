#pragma once
// One descriptor-driven reader for every record of the configuration document. A record is
// described once (its name and, per field, the key, the key class and the value reader); that
// description gives it its table form, its array form, its expected texts and its key list.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/reader/messages.hpp"
#include "config/reader/toml_read_error.hpp"
#include "config/records/boxed.hpp"
#include "config/toml/document.hpp"
#include "core/result.hpp"
#include "core/secret_string.hpp"

namespace oxbrow::config::reader {

template <class T>
using ReadResult = core::Result<T, TomlReadError>;

// How an absent key is treated: a required key fails both forms; an optional key is absent in
// the table form but fails a short array form; a defaulted key takes its default (absent, false
// or an empty list, which is how the record's member starts) in both forms.
enum class KeyClass : std::uint8_t { required, optional, defaulted };

template <class R>
struct Field {
  std::string_view name;
  KeyClass key_class;
  ReadResult<void> (*read)(const toml::Value& value, R& record);
  // The member is a secret string.
  bool secret = false;
};

template <class R>
class RecordSpec {
 public:
  // `exact_length`: the array form also refuses elements beyond the last field. Only the two
  // alternatives of a match expression are read that way.
  RecordSpec(std::string_view name, std::initializer_list<Field<R>> fields, bool exact_length = false)
      : fields_(fields), exact_length_(exact_length) {
    std::vector<std::string_view> names;
    for (const auto& f : fields_) {
      names.push_back(f.name);
      holds_secret_ = holds_secret_ || f.secret;
    }
    expected_ = "struct " + std::string(name);
    expected_length_ = expected_ + " with " + std::to_string(fields_.size()) +
                       (fields_.size() == 1 ? " element" : " elements");
    keys_ = key_list(names);
  }

  const std::vector<Field<R>>& fields() const { return fields_; }
  bool exact_length() const { return exact_length_; }
  // "struct X", "struct X with n elements", and the key list of "unknown field" messages.
  const std::string& expected() const { return expected_; }
  const std::string& expected_length() const { return expected_length_; }
  const std::string& keys() const { return keys_; }
  // A member of the record is a secret: a value given in the record's place may be that secret.
  bool holds_secret() const { return holds_secret_; }

  const Field<R>* find(std::string_view key, std::size_t& index) const {
    for (index = 0; index < fields_.size(); ++index) {
      if (fields_[index].name == key) return &fields_[index];
    }
    return nullptr;
  }

 private:
  std::vector<Field<R>> fields_;
  bool exact_length_;
  bool holds_secret_ = false;
  std::string expected_;
  std::string expected_length_;
  std::string keys_;
};

inline std::optional<toml::Span> value_or_key_span(const toml::Entry& entry) {
  return entry.value.span() ? entry.value.span() : std::optional<toml::Span>(entry.key_span);
}

template <class R>
ReadResult<R> read_table_form(const toml::Table& table, const RecordSpec<R>& spec) {
  R record{};
  std::vector<bool> seen(spec.fields().size(), false);
  for (const toml::Entry& entry : table.entries()) {
    std::size_t index = 0;
    const Field<R>* field = spec.find(entry.key, index);
    if (field == nullptr) {
      TomlReadError e = unknown_field(entry.key, spec.keys());
      e.span = entry.key_span;
      return core::unexpected(std::move(e));
    }
    if (seen[index]) return core::unexpected(duplicate_field(entry.key));
    seen[index] = true;
    if (auto r = field->read(entry.value, record); !r) {
      TomlReadError e = std::move(r).error();
      e.set_span_if_none(value_or_key_span(entry));
      e.prepend_key(entry.key);
      return core::unexpected(std::move(e));
    }
  }
  for (std::size_t i = 0; i < spec.fields().size(); ++i) {
    if (!seen[i] && spec.fields()[i].key_class == KeyClass::required) {
      return core::unexpected(missing_field(spec.fields()[i].name));
    }
  }
  return record;
}

template <class R>
ReadResult<R> read_array_form(const toml::Array& elements, const RecordSpec<R>& spec) {
  R record{};
  const auto& fields = spec.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size()) {
      if (fields[i].key_class == KeyClass::defaulted) continue;
      return core::unexpected(invalid_length(i, spec.expected_length()));
    }
    if (auto r = fields[i].read(elements[i], record); !r) {
      TomlReadError e = std::move(r).error();
      e.set_span_if_none(elements[i].span());
      return core::unexpected(std::move(e));
    }
  }
  if (spec.exact_length() && elements.size() > fields.size()) {
    return core::unexpected(invalid_length(elements.size(), spec.expected_length()));
  }
  return record;
}

// A value given where the record X is expected: a table in the table form, an array in the
// array form; a date-time is offered as a one-key table and so fails on that key.
template <class R>
ReadResult<R> read_record(const toml::Value& value, const RecordSpec<R>& spec) {
  if (value.is_table_like()) return read_table_form(value.as_table(), spec);
  if (value.is_array_like()) return read_array_form(value.as_array(), spec);
  if (value.is_date_time()) return core::unexpected(unknown_field(kDateTimeKey, spec.keys()));
  return core::unexpected(invalid_type(value, spec.expected(), spec.holds_secret() ? Shown::Masked : Shown::Clear));
}

// Value readers.
ReadResult<std::string> read_text(const toml::Value& value);
ReadResult<core::SecretString> read_secret(const toml::Value& value);
ReadResult<bool> read_boolean(const toml::Value& value);
ReadResult<std::uint16_t> read_u16(const toml::Value& value);
ReadResult<std::uint32_t> read_u32(const toml::Value& value);
ReadResult<std::uint64_t> read_usize(const toml::Value& value);

template <auto ElementReader>
using ElementOf = typename std::invoke_result_t<decltype(ElementReader), const toml::Value&>::value_type;

// An array or array of tables, each element read by ElementReader; the first failing element
// ends the reading and the elements read so far are dropped.
template <auto ElementReader>
ReadResult<std::vector<ElementOf<ElementReader>>> read_list(const toml::Value& value) {
  if (!value.is_array_like()) return core::unexpected(invalid_type(value, "a sequence"));
  std::vector<ElementOf<ElementReader>> out;
  out.reserve(value.as_array().size());
  for (const toml::Value& element : value.as_array()) {
    auto r = ElementReader(element);
    if (!r) {
      TomlReadError e = std::move(r).error();
      e.set_span_if_none(element.span());
      return core::unexpected(std::move(e));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

template <auto Reader>
ReadResult<Boxed<typename std::invoke_result_t<decltype(Reader), const toml::Value&>::value_type>>
read_boxed(const toml::Value& value) {
  auto r = Reader(value);
  if (!r) return core::unexpected(std::move(r).error());
  return Boxed(std::move(*r));
}

namespace detail {

template <class T>
struct Unoptional {
  using type = T;
};
template <class T>
struct Unoptional<std::optional<T>> {
  using type = T;
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using record = C;
  using value = typename Unoptional<T>::type;
};

template <class T>
constexpr auto default_reader() {
  if constexpr (std::is_same_v<T, std::string>) return &read_text;
  else if constexpr (std::is_same_v<T, core::SecretString>) return &read_secret;
  else if constexpr (std::is_same_v<T, bool>) return &read_boolean;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return &read_u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return &read_u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return &read_usize;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return &read_list<&read_text>;
  else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return &read_list<&read_u16>;
  else static_assert(!sizeof(T), "this field type needs an explicit reader");
}

}  // namespace detail

// The descriptor of one field: `field<&X::key>("key", KeyClass::required)` reads the member's
// type with its plain value reader; records, lists of records and the like name their reader.
template <auto Member,
          auto Reader = detail::default_reader<typename detail::MemberPointer<decltype(Member)>::value>()>
Field<typename detail::MemberPointer<decltype(Member)>::record> field(std::string_view name,
                                                                    KeyClass key_class) {
  using R = typename detail::MemberPointer<decltype(Member)>::record;
  using V = typename detail::MemberPointer<decltype(Member)>::value;
  return {name, key_class,
          [](const toml::Value& value, R& record) -> ReadResult<void> {
            auto r = Reader(value);
            if (!r) return core::unexpected(std::move(r).error());
            record.*Member = std::move(*r);
            return {};
          },
          std::is_same_v<V, core::SecretString>};
}

}  // namespace oxbrow::config::reader
