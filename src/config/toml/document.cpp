/*
 * Implements the tree that a parsed document is made of: ordered tables, tagged values and their
 * text forms. A Table keeps its entries in a vector for order and maps each key to a vector
 * position for lookup, so insert() has to extend both together. The make functions pair a Kind
 * with the variant alternative the accessors expect, and assert the kind where several kinds share
 * one alternative.
 */
#include "config/toml/document.hpp"

#include <cassert>
#include <cstdio>
#include <type_traits>

namespace oxbrow::config::toml {

// Vectors of values must move, not copy, when they grow: the parser holds pointers into tables
// whose storage lives in their parents' vectors.
static_assert(std::is_nothrow_move_constructible_v<Value>);
// Moving an Entry hands over the buffers inside it, so elements held in a nested vector keep their
// address when the outer vector grows. A copy would leave pointers to freed elements.
static_assert(std::is_nothrow_move_constructible_v<Entry>);

Table::Table() = default;
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

std::size_t Table::size() const noexcept { return entries_.size(); }
bool Table::empty() const noexcept { return entries_.empty(); }

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "boolean";
    case Kind::offset_date_time:
    case Kind::local_date_time:
    case Kind::local_date:
    case Kind::local_time: return "datetime";
    case Kind::array: return "array";
    case Kind::array_of_tables: return "array of tables";
    case Kind::table: return "table";
    case Kind::inline_table: return "inline table";
  }
  // Reached only for a number outside the enumerators. With no default case, compilers can warn
  // when a new enumerator is not handled.
  return "value";
}

bool is_date_time(Kind kind) noexcept {
  return kind == Kind::offset_date_time || kind == Kind::local_date_time ||
         kind == Kind::local_date || kind == Kind::local_time;
}

std::string DateTime::to_string() const {
  char buf[64];
  std::string out;
  if (has_date()) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    out += buf;
  }
  if (has_time()) {
    if (has_date()) out += 'T';
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    out += buf;
    if (fraction_digits > 0) {
      // Pads to nine digits before cutting, so leading zeros survive: 50000000 ns with two digits
      // gives "050000000", then ".05".
      std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nanosecond));
      out += '.';
      out.append(buf, static_cast<std::size_t>(fraction_digits));
    }
  }
  if (has_offset()) {
    if (offset_z) {
      out += 'Z';
    } else {
      // Works on the magnitude so that the sign is printed once: -450 becomes 450, then "-07:30".
      int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
      out += buf;
    }
  }
  return out;
}

const Entry* Table::find(std::string_view key) const {
  auto it = index_.find(key);
  // The pointer goes into the vector, so a later insert() on this table may invalidate it.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Entry* Table::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const Value* Table::get(std::string_view key) const {
  const Entry* e = find(key);
  return e ? &e->value : nullptr;
}

Entry& Table::insert(std::string key, Span key_span, Value value) {
  assert(index_.find(key) == index_.end());
  // The size before the append is the position the new entry will get. The key is copied here
  // because the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  return entries_.back();
}

Value Value::make_string(std::string s, std::optional<Span> span) {
  return Value(Kind::string, Data(std::in_place_type<std::string>, std::move(s)), span);
}

Value Value::make_integer(std::int64_t i, std::optional<Span> span) {
  return Value(Kind::integer, Data(std::in_place_type<std::int64_t>, i), span);
}

Value Value::make_float(double d, std::optional<Span> span) {
  return Value(Kind::floating, Data(std::in_place_type<double>, d), span);
}

Value Value::make_boolean(bool b, std::optional<Span> span) {
  return Value(Kind::boolean, Data(std::in_place_type<bool>, b), span);
}

Value Value::make_date_time(DateTime dt, std::optional<Span> span) {
  // Read before dt is moved from, as the call below gives no fixed order for its arguments.
  Kind kind = dt.kind;
  assert(toml::is_date_time(kind));
  return Value(kind, Data(std::in_place_type<DateTime>, std::move(dt)), span);
}

Value Value::make_array(Kind kind, Array elements, std::optional<Span> span) {
  assert(kind == Kind::array || kind == Kind::array_of_tables);
  return Value(kind, Data(std::in_place_type<Array>, std::move(elements)), span);
}

Value Value::make_table(Kind kind, Table table, std::optional<Span> span) {
  assert(kind == Kind::table || kind == Kind::inline_table);
  return Value(kind, Data(std::in_place_type<Table>, std::move(table)), span);
}

}  // namespace oxbrow::config::toml
