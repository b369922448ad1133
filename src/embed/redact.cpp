/*
 * Rewrites a TOML text with its secrets masked and its layout normalized. The text is parsed,
 * converted into a tree of nodes whose scalars are already written as TOML, and that tree is then
 * printed. Masking happens during the conversion, so the writing functions only copy finished text
 * and make no decision about secrets. The output is built from keys and values alone, so comments
 * and spacing of the source do not survive.
 */
#include "embed/redact.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <variant>
#include <vector>

#include "config/toml/document.hpp"
#include "config/toml/writer.hpp"
#include "uri/uri.hpp"

namespace oxbrow::embed {
namespace {

namespace toml = config::toml;

// Entries must be lower case, because is_secret_key lowers the key before it compares.
constexpr std::array<std::string_view, 12> kSecretKeys = {
    "token", "secret", "bearer", "apikey", "api_key", "password", "secret_ref", "credentials",
    "password_env", "bearer_token", "bearer_token_env", "auth_password"};

// Compares the whole key, ignoring ASCII case: "API_Key" is lowered to "api_key" and matches,
// while "token_count" does not.
bool is_secret_key(std::string_view key) {
  std::string lower(key);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), lower) != kSecretKeys.end();
}

// The generic tree the writer works on: tables keep their keys sorted by bytes.
struct Node;
using NodeTable = std::map<std::string, Node>;
using NodeArray = std::vector<Node>;
struct Node {
  // Decides which one of the three members below holds the value.
  enum class Kind { Scalar, Array, Table } kind = Kind::Scalar;
  std::string scalar;  // already written as TOML
  NodeArray array;
  NodeTable table;
};

Node convert(const toml::Value& v, bool secret_key);

Node from_table(const toml::Table& t) {
  Node n;
  n.kind = Node::Kind::Table;
  // The key is judged here because a value does not carry its own key.
  for (const auto& e : t.entries()) n.table.emplace(e.key, convert(e.value, is_secret_key(e.key)));
  return n;
}

Node convert(const toml::Value& v, bool secret_key) {
  Node n;
  switch (v.kind()) {
    case toml::Kind::string:
      // Tested before the URI case, so a URI under a secret key is hidden whole and not just its
      // credentials.
      if (secret_key) {
        n.scalar = toml::quote_string("****");
      } else if (v.as_string().find("://") != std::string::npos) {
        n.scalar = toml::quote_string(uri::redact_uri(v.as_string()));
      } else {
        n.scalar = toml::quote_string(v.as_string());
      }
      return n;
    case toml::Kind::integer: n.scalar = toml::write_integer(v.as_integer()); return n;
    case toml::Kind::floating: n.scalar = toml::write_float(v.as_float()); return n;
    case toml::Kind::boolean: n.scalar = toml::write_boolean(v.as_boolean()); return n;
    case toml::Kind::offset_date_time:
    case toml::Kind::local_date_time:
    case toml::Kind::local_date:
    case toml::Kind::local_time: n.scalar = v.as_date_time().to_string(); return n;
    case toml::Kind::array:
    case toml::Kind::array_of_tables:
      n.kind = Node::Kind::Array;
      // A table among the elements goes back through from_table, where its own keys are checked.
      for (const auto& e : v.as_array()) n.array.push_back(convert(e, false));
      return n;
    case toml::Kind::table:
    case toml::Kind::inline_table: return from_table(v.as_table());
  }
  return n;
}

// An empty array does not count: written as headers it would produce no output and its key would
// vanish, so it is left to be printed as "[]".
bool is_table_array(const Node& n) {
  return n.kind == Node::Kind::Array && !n.array.empty() &&
         std::all_of(n.array.begin(), n.array.end(), [](const Node& e) { return e.kind == Node::Kind::Table; });
}

void write_inline(const Node& n, std::string& out, int indent);

// Stays on one line unless a value is a non-empty array: two keys give "{ a = 1, b = 2 }", none
// gives "{}".
void write_inline_table(const Node& n, std::string& out) {
  out += "{";
  bool first = true;
  for (const auto& [k, v] : n.table) {
    out += first ? " " : ", ";
    first = false;
    out += toml::write_key(k) + " = ";
    write_inline(v, out, 0);
  }
  out += first ? "}" : " }";
}

// Pretty arrays: one element per line.
void write_inline(const Node& n, std::string& out, int indent) {
  if (n.kind == Node::Kind::Scalar) {
    out += n.scalar;
  } else if (n.kind == Node::Kind::Table) {
    write_inline_table(n, out);
  } else if (n.array.empty()) {
    out += "[]";
  } else {
    // `indent` is the column of the line that opened the array; elements sit four deeper, and the
    // closing bracket returns to it.
    const std::string pad(static_cast<std::size_t>(indent + 4), ' ');
    out += "[\n";
    for (const auto& e : n.array) {
      out += pad;
      write_inline(e, out, indent + 4);
      out += ",\n";
    }
    out += std::string(static_cast<std::size_t>(indent), ' ') + "]";
  }
}

// `path` is already in written form, so only the new key passes through write_key: "a.b" and "c"
// give "a.b.c".
std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? toml::write_key(key) : path + "." + toml::write_key(key);
}

// The order matters in TOML: after a "[header]" line each following key belongs to that table, so
// a plain value written later would move into the wrong one.
void write_table(const Node& n, const std::string& path, std::string& out) {
  // Plain values first, then sub-tables and arrays of tables, each group in key order.
  for (const auto& [k, v] : n.table) {
    // The second loop uses the same two tests, so an entry is written by exactly one of the loops.
    if (v.kind == Node::Kind::Table || is_table_array(v)) continue;
    out += toml::write_key(k) + " = ";
    write_inline(v, out, 0);
    out += "\n";
  }
  for (const auto& [k, v] : n.table) {
    const std::string sub = join_path(path, k);
    if (v.kind == Node::Kind::Table) {
      out += (out.empty() ? "" : "\n") + ("[" + sub + "]\n");
      write_table(v, sub, out);
    } else if (is_table_array(v)) {
      for (const auto& e : v.array) {
        // The header is repeated for each element, and sub-tables written by the call below attach
        // to the element just opened.
        out += (out.empty() ? "" : "\n") + ("[[" + sub + "]]\n");
        write_table(e, sub, out);
      }
    }
  }
}

}  // namespace

// A text that does not parse yields a config error with the parser's message and no partial
// output; an empty document yields an empty string.
core::Result<std::string, EmbedError> redact_toml_text(std::string_view source) {
  auto doc = toml::parse(source);
  if (!doc) return core::unexpected(EmbedError::config(doc.error().message));
  std::string out;
  write_table(from_table(doc->table()), "", out);
  return out;
}

}  // namespace oxbrow::embed
