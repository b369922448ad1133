// Runs the public TOML 1.0 conformance corpus: every valid file must parse into the tree its
// .json twin describes, with spans that point at the bytes each key and value came from; every
// invalid file must be refused. The cases Debian ships always run; a fuller corpus runs too when
// OXBROW_TOML_CORPUS names its folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/toml/document.hpp"

namespace oxbrow::config::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of cases holding valid/ and invalid/, and what it says otherwise than TOML 1.0.
struct Corpus {
  fs::path tests;
  // Valid cases of a later version, which a TOML 1.0 reader refuses.
  std::set<std::string, std::less<>> later_version = {};
  // Valid cases whose expected tree is wrong, left out.
  std::set<std::string, std::less<>> wrong_tree = {};
};

// Debian's cases (scripts/deps.sh installs them), and those of the folder OXBROW_TOML_CORPUS
// names, which must be there when it is named. Debian's hold the \e escape of TOML 1.1, and
// write the tree of -0.0 as 0.
std::vector<Corpus> corpora() {
  std::vector<Corpus> out{{fs::path(OXBROW_DEBIAN_TOML_CORPUS) / "tests", {"valid/string/escape-esc.toml"},
                           {"valid/float/zero.toml"}}};
  if (const char* named = std::getenv("OXBROW_TOML_CORPUS"); named && *named) out.push_back({fs::path(named) / "tests"});
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The documents under `prefix`, relative to the corpus folder: those its TOML 1.0 list names
// when it has one (a corpus that also covers later versions), otherwise every .toml file there.
std::vector<std::string> documents(const fs::path& tests, std::string_view prefix) {
  std::vector<std::string> out;
  if (std::ifstream in(tests / "files-toml-1.0.0"); in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0 && line.size() > 5 && line.ends_with(".toml")) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tests / prefix, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".toml") {
      out.push_back(it->path().lexically_relative(tests).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The documents a TOML 1.0 reader must accept with their trees.
std::vector<std::string> valid_documents(const Corpus& corpus) {
  std::vector<std::string> out;
  for (auto& name : documents(corpus.tests, "valid/")) {
    if (!corpus.later_version.contains(name) && !corpus.wrong_tree.contains(name)) out.push_back(std::move(name));
  }
  return out;
}

// The documents a TOML 1.0 reader must refuse.
std::vector<std::string> invalid_documents(const Corpus& corpus) {
  std::vector<std::string> out = documents(corpus.tests, "invalid/");
  out.insert(out.end(), corpus.later_version.begin(), corpus.later_version.end());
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
  const auto all = corpora();
  EXPECT_TRUE(fs::is_directory(all.front().tests))
      << "conformance corpus missing at " << all.front().tests
      << ": scripts/deps.sh installs golang-github-burntsushi-toml-dev";
  for (const Corpus& corpus : all) {
    EXPECT_TRUE(fs::is_directory(corpus.tests)) << "conformance corpus missing at " << corpus.tests;
    EXPECT_FALSE(documents(corpus.tests, "valid/").empty()) << "no valid documents at " << corpus.tests;
    EXPECT_FALSE(documents(corpus.tests, "invalid/").empty()) << "no invalid documents at " << corpus.tests;
    for (const auto& name : corpus.later_version) EXPECT_TRUE(fs::exists(corpus.tests / name)) << name;
    for (const auto& name : corpus.wrong_tree) EXPECT_TRUE(fs::exists(corpus.tests / name)) << name;
  }
}

TEST(TomlCorpus, AcceptsEveryValidFileWithTheExpectedTree) {
  for (const Corpus& corpus : corpora()) {
    std::vector<std::string> failures;
    const auto names = valid_documents(corpus);
    EXPECT_FALSE(names.empty()) << corpus.tests;
    for (const std::string& name : names) {
      fs::path toml_path = corpus.tests / name;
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
    EXPECT_TRUE(failures.empty()) << failures.size() << " valid files of " << corpus.tests << " failed:\n" << report;
  }
}

TEST(TomlCorpus, RefusesEveryInvalidFile) {
  for (const Corpus& corpus : corpora()) {
    std::vector<std::string> accepted;
    const auto names = invalid_documents(corpus);
    EXPECT_FALSE(names.empty()) << corpus.tests;
    for (const std::string& name : names) {
      std::string text = read_file(corpus.tests / name);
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
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " invalid files of " << corpus.tests << " were accepted:\n"
                                  << report;
  }
}

}  // namespace
}  // namespace oxbrow::config::toml
