// Runs the public TOML 1.0 conformance corpus: every valid file must parse into the tree its
// .json twin describes, with spans that point at the bytes each key and value came from; every
// invalid file must be refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/toml/document.hpp"

namespace oxbrow::config::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCorpus = fs::path(OXBROW_SHARED_DIR) / "data" / "toml-test" / "tests";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listed(std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream in(kCorpus / "files-toml-1.0.0");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0 && line.size() > 5 && line.ends_with(".toml")) {
      out.push_back(line);
    }
  }
  return out;
}

std::string_view expected_type(Kind kind) {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "bool";
    case Kind::offset_date_time: return "datetime";
    case Kind::local_date_time: return "datetime-local";
    case Kind::local_date: return "date-local";
    case Kind::local_time: return "time-local";
    default: return "";
  }
}

bool is_tagged_scalar(const json& j) {
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") &&
         j["type"].is_string() && j["value"].is_string();
}

bool same_date_time(const DateTime& a, const DateTime& b) {
  return a.kind == b.kind && a.year == b.year && a.month == b.month && a.day == b.day &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.nanosecond == b.nanosecond && a.offset_minutes == b.offset_minutes;
}

// Empty when the value matches; otherwise what differs, at `where`.
std::string compare(const Value& v, const json& j, const std::string& where) {
  if (v.is_table_like()) {
    if (!j.is_object() || is_tagged_scalar(j)) return where + ": table where json has " + j.dump();
    const Table& t = v.as_table();
    if (t.size() != j.size()) return where + ": table has " + std::to_string(t.size()) + " keys";
    for (const Entry& e : t.entries()) {
      if (!j.contains(e.key)) return where + ": unexpected key " + e.key;
      std::string d = compare(e.value, j[e.key], where + "." + e.key);
      if (!d.empty()) return d;
    }
    return {};
  }
  if (v.is_array_like()) {
    if (!j.is_array()) return where + ": array where json has " + j.dump();
    const Array& a = v.as_array();
    if (a.size() != j.size()) return where + ": array length " + std::to_string(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string d = compare(a[i], j[i], where + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return {};
  }
  if (!is_tagged_scalar(j) || j["type"] != expected_type(v.kind())) {
    return where + ": " + std::string(expected_type(v.kind())) + " where json has " + j.dump();
  }
  const std::string want = j["value"];
  bool ok = true;
  switch (v.kind()) {
    case Kind::string: ok = v.as_string() == want; break;
    case Kind::integer: ok = v.as_integer() == std::stoll(want); break;
    case Kind::boolean: ok = (v.as_boolean() ? "true" : "false") == want; break;
    case Kind::floating: {
      double w = std::strtod(want.c_str(), nullptr);
      double got = v.as_float();
      ok = std::isnan(w) ? std::isnan(got) : (got == w && std::signbit(got) == std::signbit(w));
      break;
    }
    default: {
      auto parsed = parse("v = " + want);
      ok = parsed.has_value() && same_date_time(v.as_date_time(), parsed->table().get("v")->as_date_time());
      break;
    }
  }
  return ok ? std::string{} : where + ": value differs from " + want;
}

// Deep equality of two values, spans aside.
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::string: return a.as_string() == b.as_string();
    case Kind::integer: return a.as_integer() == b.as_integer();
    case Kind::boolean: return a.as_boolean() == b.as_boolean();
    case Kind::floating:
      return std::isnan(a.as_float()) ? std::isnan(b.as_float()) : a.as_float() == b.as_float();
    case Kind::array:
    case Kind::array_of_tables: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::table:
    case Kind::inline_table: {
      const Table& x = a.as_table();
      const Table& y = b.as_table();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const Entry& ex = x.entries()[i];
        const Entry& ey = y.entries()[i];
        if (ex.key != ey.key || !same_value(ex.value, ey.value)) return false;
      }
      return true;
    }
    default: return same_date_time(a.as_date_time(), b.as_date_time());
  }
}

// Every key span must hold the key as written and every scalar, array or inline-table span the
// value as written, so that reparsing the spanned bytes gives the same thing back.
std::string check_spans(std::string_view text, const Value& v, const std::string& where) {
  if (v.kind() == Kind::table || v.kind() == Kind::array_of_tables) {
    if (v.span() && where != "root" && text.substr(v.span()->start, 1) != "[") {
      return where + ": header span does not start at `[`";
    }
    const bool table = v.kind() == Kind::table;
    if (table) {
      for (const Entry& e : v.as_table().entries()) {
        std::string_view key_text = text.substr(e.key_span.start, e.key_span.size());
        auto reparsed = parse(std::string(key_text) + " = 0");
        if (!reparsed || reparsed->table().size() != 1 ||
            reparsed->table().entries()[0].key != e.key) {
          return where + "." + e.key + ": key span holds `" + std::string(key_text) + "`";
        }
        std::string d = check_spans(text, e.value, where + "." + e.key);
        if (!d.empty()) return d;
      }
    } else {
      for (const Value& element : v.as_array()) {
        std::string d = check_spans(text, element, where + "[]");
        if (!d.empty()) return d;
      }
    }
    return {};
  }
  if (!v.span()) return where + ": value without span";
  std::string_view value_text = text.substr(v.span()->start, v.span()->size());
  auto reparsed = parse("v = " + std::string(value_text));
  const Value* again = reparsed ? reparsed->table().get("v") : nullptr;
  if (!again || !same_value(v, *again)) {
    return where + ": value span holds `" + std::string(value_text) + "`";
  }
  return {};
}

TEST(TomlCorpus, CorpusIsPresent) {
  ASSERT_TRUE(fs::exists(kCorpus / "files-toml-1.0.0"))
      << "conformance corpus missing at " << kCorpus;
  EXPECT_GT(listed("valid/").size(), 100u);
  EXPECT_GT(listed("invalid/").size(), 300u);
}

TEST(TomlCorpus, AcceptsEveryValidFileWithTheExpectedTree) {
  std::vector<std::string> failures;
  for (const std::string& name : listed("valid/")) {
    fs::path toml_path = kCorpus / name;
    fs::path json_path = toml_path;
    json_path.replace_extension(".json");
    std::string text = read_file(toml_path);
    auto doc = parse(text);
    if (!doc) {
      failures.push_back(name + ": refused: " + doc.error().message + " at byte " +
                         std::to_string(doc.error().span.start));
      continue;
    }
    json expected = json::parse(read_file(json_path));
    std::string d = compare(doc->root, expected, "root");
    if (d.empty()) d = check_spans(text, doc->root, "root");
    if (!d.empty()) failures.push_back(name + ": " + d);
  }
  std::string report;
  for (const std::string& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " valid files failed:\n" << report;
}

TEST(TomlCorpus, RefusesEveryInvalidFile) {
  std::vector<std::string> accepted;
  for (const std::string& name : listed("invalid/")) {
    std::string text = read_file(kCorpus / name);
    auto doc = parse(text);
    if (doc) {
      accepted.push_back(name);
    } else {
      const ParseError& e = doc.error();
      EXPECT_FALSE(e.message.empty()) << name;
      EXPECT_LE(e.span.start, e.span.end) << name;
      EXPECT_LE(e.span.end, text.size()) << name;
    }
  }
  std::string report;
  for (const std::string& f : accepted) report += f + "\n";
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " invalid files were accepted:\n" << report;
}

}  // namespace
}  // namespace oxbrow::config::toml
