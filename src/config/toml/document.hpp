#pragma once
// The parsed form of a TOML 1.0 document. Every key and value keeps the byte range it was read
// from, so readers built on top can point at the exact place a problem is, and every table lists
// its keys in the order they first appear in the text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace oxbrow::config::toml {

// Byte offsets [start, end) into the text given to parse(), counted from its first byte (a
// byte-order mark included).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t size() const noexcept { return end - start; }
  friend bool operator==(const Span&, const Span&) = default;
};

enum class Kind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_date_time,
  local_date_time,
  local_date,
  local_time,
  array,
  array_of_tables,
  table,         // a table header, or a table that dotted keys or deeper headers create
  inline_table,  // `{ ... }`, and the tables dotted keys create inside one
};

// The word messages use for a kind: "string", "integer", "float", "boolean", "datetime" (all
// four date-time kinds), "array", "array of tables", "table", "inline table".
std::string_view kind_name(Kind kind) noexcept;

bool is_date_time(Kind kind) noexcept;

struct DateTime {
  Kind kind = Kind::offset_date_time;  // one of the four date-time kinds
  // Date part (offset and local date-time, local date).
  int year = 0;
  int month = 0;
  int day = 0;
  // Time part (offset and local date-time, local time).
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int fraction_digits = 0;  // digits written after the decimal point, at most 9 kept
  // Offset part (offset date-time only).
  int offset_minutes = 0;  // east of UTC
  bool offset_z = false;   // written as `Z`, not as a numeric offset
  std::string text;        // exactly as written in the document

  bool has_date() const noexcept { return kind != Kind::local_time; }
  bool has_time() const noexcept { return kind != Kind::local_date; }
  bool has_offset() const noexcept { return kind == Kind::offset_date_time; }

  // RFC 3339 form: `T` between date and time, `Z` for an offset written as Z, the fraction
  // with the digits that were written ("1979-05-27T07:32:00.5-07:00", "07:32:00", "1979-05-27").
  std::string to_string() const;
};

class Value;
struct Entry;
using Array = std::vector<Value>;

namespace detail {
class Parser;
}

// A table's entries in first-occurrence order, with a hash index for lookups.
// Table's members that touch its entries are defined where Entry is complete, since Entry holds
// a Value that holds a Table; clang instantiates them at their declaration otherwise.
class Table {
 public:
  Table();
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  ~Table();

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept;
  bool empty() const noexcept;

  const Entry* find(std::string_view key) const;
  Entry* find(std::string_view key);
  const Value* get(std::string_view key) const;

  // Appends a key that is not in the table yet and returns its entry.
  Entry& insert(std::string key, Span key_span, Value value);

 private:
  friend class detail::Parser;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  // How the parser came to create the table; it decides which later definitions may extend it.
  std::uint8_t origin_ = 0;
};

class Value {
 public:
  static Value make_string(std::string s, std::optional<Span> span = {});
  static Value make_integer(std::int64_t i, std::optional<Span> span = {});
  static Value make_float(double d, std::optional<Span> span = {});
  static Value make_boolean(bool b, std::optional<Span> span = {});
  static Value make_date_time(DateTime dt, std::optional<Span> span = {});
  // kind is Kind::array or Kind::array_of_tables.
  static Value make_array(Kind kind, Array elements = {}, std::optional<Span> span = {});
  // kind is Kind::table or Kind::inline_table.
  static Value make_table(Kind kind, Table table = {}, std::optional<Span> span = {});

  Kind kind() const noexcept { return kind_; }
  // The bytes the value occupies: a scalar, array or inline table as written; a table opened by
  // a header, the header `[a.b]`; an array-of-tables element, its header `[[a]]`; an array of
  // tables, its first header through its last; a table created implicitly (by a deeper header
  // or a dotted key) has none, and readers then use its key's span.
  const std::optional<Span>& span() const noexcept { return span_; }
  void set_span(std::optional<Span> span) noexcept { span_ = span; }

  bool is_table_like() const noexcept { return kind_ == Kind::table || kind_ == Kind::inline_table; }
  bool is_array_like() const noexcept { return kind_ == Kind::array || kind_ == Kind::array_of_tables; }
  bool is_date_time() const noexcept { return toml::is_date_time(kind_); }

  // Accessors; each requires the matching kind.
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_boolean() const { return std::get<bool>(data_); }
  const DateTime& as_date_time() const { return std::get<DateTime>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

 private:
  using Data = std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table>;
  Value(Kind kind, Data data, std::optional<Span> span)
      : kind_(kind), span_(span), data_(std::move(data)) {}

  Kind kind_;
  std::optional<Span> span_;
  Data data_;
};

struct Entry {
  std::string key;  // after unquoting and escape decoding
  Span key_span;    // the key as written where it first occurs (one part of a dotted key)
  Value value;
};

struct Document {
  Value root;  // Kind::table; its span covers the whole text

  const Table& table() const { return root.as_table(); }
};

struct ParseError {
  std::string message;
  Span span;
};

// Parses a TOML 1.0 text. A UTF-8 byte-order mark at the very start is skipped; spans still count
// from the first byte of `text`. Refuses a key defined twice in one table with "duplicate key
// `{key}` in table `{path}`" ("... in document root" for the root), spanning the second
// occurrence of the key, and a dotted key or header that runs into a value that is not a table
// with "dotted key `{path}` attempted to extend non-table type ({kind})", {kind} as kind_name().
core::Result<Document, ParseError> parse(std::string_view text);

}  // namespace oxbrow::config::toml
