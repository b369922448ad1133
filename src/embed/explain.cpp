/*
 * Answers two questions about a configuration text without opening a connection. The routing
 * question goes through the full schema and compiler, builds a temporary routing table and asks
 * the router to explain one made-up request. The summary skips the schema: it walks the generic
 * TOML tree, turns each element of the known top-level arrays into a record, and then scans the
 * same tree for security notes. Because nothing is validated there, the small helpers tolerate
 * missing keys and values of the wrong type by leaving them out.
 */
#include "embed/explain.hpp"

#include <utility>

#include "config/compile/compile.hpp"
#include "config/pipeline/load.hpp"
#include "config/reader/read_config.hpp"
#include "config/toml/document.hpp"
#include "routing/table.hpp"
#include "uri/uri.hpp"

namespace oxbrow::embed {

core::Result<routing::RouteExplanation, RouteExplainError> explain_route(std::string_view toml,
                                                                        const core::TargetAddr& target) {
  auto document = config::parse_config_document(toml);
  // The reader's error text is passed on unchanged, while the compile branch below puts its own
  // prefix in front.
  if (!document) return core::unexpected(RouteExplainError{RouteExplainError::Kind::Parse, document.error().to_string()});
  config::CompileEnv env;
  // Compile errors end up in the text handed to the host, so this must be set before compiling to
  // keep the contents of referenced files out of them.
  env.quote_file_contents = false;
  auto compiled = config::compile_config(*document, env);
  if (!compiled) {
    return core::unexpected(
        RouteExplainError{RouteExplainError::Kind::Compile, "failed to compile config: " + compiled.error().to_string()});
  }
  std::vector<routing::RouteRule> rules;
  rules.reserve(compiled->rules.size());
  // The rules are copied in document order, and each keeps its id so that the explanation can name
  // the rule.
  for (const auto& rule : compiled->rules) rules.push_back(routing::RouteRule{rule.action, rule.matcher, rule.id});
  const routing::RoutingTable table(std::move(rules), compiled->default_action, {});
  routing::RouteRequest request{std::nullopt, target, "", std::nullopt, routing::RouteTransport::Tcp,
                                core::InboundProtocol::Socks5};
  return routing::Router::explain(table, request, 0);
}

namespace {

using Field = ConfigSummary::Field;
using Record = ConfigSummary::Record;
namespace toml = config::toml;

// A missing key and a value of another type both give null, so callers need one check. The pointer
// borrows from the parsed document and must not outlive it.
const toml::Array* array_at(const toml::Table& table, std::string_view key) {
  const toml::Value* value = table.get(key);
  return value != nullptr && value->is_array_like() ? &value->as_array() : nullptr;
}

// The table of an array element, or none for an element of another kind.
const toml::Table* table_of(const toml::Value& value) { return value.is_table_like() ? &value.as_table() : nullptr; }

// A value that is not a string is dropped without an error, just like an absent key, so a record
// may be shorter than the list of keys its builder asks for.
void add_text(Record& record, const toml::Table& table, std::string_view key) {
  const toml::Value* value = table.get(key);
  if (value != nullptr && value->kind() == toml::Kind::string) {
    record.push_back(Field{std::string(key), Field::Kind::Text, value->as_string(), {}});
  }
}

void add_flag(Record& record, std::string_view key) { record.push_back(Field{std::string(key), Field::Kind::True, {}, {}}); }

// Only the key's existence counts, not its type or value. The reported name is separate because it
// can differ from the TOML key: "udp" appears as "udp_enabled".
void add_presence(Record& record, const toml::Table& table, std::string_view key, std::string_view as) {
  if (table.get(key) != nullptr) add_flag(record, as);
}

// Items that are not strings are skipped, so ["a", 3, "b"] yields a and b. An empty array still
// produces a field with an empty list, which sets it apart from an absent key.
void add_text_list(Record& record, const toml::Table& table, std::string_view key) {
  const toml::Array* array = array_at(table, key);
  if (array == nullptr) return;
  Field field{std::string(key), Field::Kind::List, {}, {}};
  for (const auto& item : *array) {
    if (item.kind() == toml::Kind::string) field.list.push_back(item.as_string());
  }
  record.push_back(std::move(field));
}

// The order of these calls is the order of the fields in the output, so moving one changes what a
// host sees.
Record listener_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "name");
  add_text(r, t, "bind");
  add_text_list(r, t, "protocols");
  add_presence(r, t, "udp", "udp_enabled");
  add_presence(r, t, "tls", "tls");
  add_presence(r, t, "transparent", "transparent");
  add_presence(r, t, "unix", "unix_socket");
  const toml::Value* unix = t.get("unix");
  // The "unix_socket" flag needs just the key, but the path needs a table with a string in it. A
  // listener can therefore show the flag without "unix_path".
  if (unix != nullptr && unix->is_table_like()) {
    const toml::Value* path = unix->as_table().get("path");
    if (path != nullptr && path->kind() == toml::Kind::string) {
      r.push_back(Field{"unix_path", Field::Kind::Text, path->as_string(), {}});
    }
  }
  return r;
}

Record upstream_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "id");
  const toml::Value* uri = t.get("uri");
  if (uri != nullptr && uri->kind() == toml::Kind::string) {
    // The URI may carry a user name and password, so only its redacted form is stored in the
    // record.
    r.push_back(Field{"uri", Field::Kind::Text, oxbrow::uri::redact_uri(uri->as_string()), {}});
  }
  return r;
}

Record group_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "id");
  add_text(r, t, "scheduler");
  add_text_list(r, t, "members");
  return r;
}

// "direct" when `direct` is true, else "reject(...)" for a string `reject`, else "upstream"
// when the rule names a group at all.
std::optional<std::string> rule_action(const toml::Table& t) {
  const toml::Value* direct = t.get("direct");
  // With direct = false the rule falls through to the next test, so adding reject = "blocked"
  // gives "reject(blocked)". A `reject` that is not a string is passed over in the same way.
  if (direct != nullptr && direct->kind() == toml::Kind::boolean && direct->as_boolean()) return "direct";
  const toml::Value* reject = t.get("reject");
  if (reject != nullptr && reject->kind() == toml::Kind::string) return "reject(" + reject->as_string() + ")";
  if (t.get("upstream_group") != nullptr) return "upstream";
  return std::nullopt;
}

Record rule_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "id");
  add_text(r, t, "upstream_group");
  if (auto action = rule_action(t)) r.push_back(Field{"action", Field::Kind::Text, std::move(*action), {}});
  // A `match` key of any kind takes precedence, and `any` is looked at only without one. With any
  // = false and no `match`, neither flag is added.
  if (t.get("match") != nullptr) {
    add_flag(r, "has_match");
  } else if (const toml::Value* any = t.get("any"); any != nullptr && any->kind() == toml::Kind::boolean && any->as_boolean()) {
    add_flag(r, "match_all");
  }
  return r;
}

Record reverse_server_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "id");
  add_text(r, t, "control_bind");
  return r;
}

Record reverse_client_record(const toml::Table& t) {
  Record r;
  add_text(r, t, "id");
  add_text(r, t, "server_addr");
  return r;
}

template <class Make>
std::vector<Record> records(const toml::Table& root, std::string_view key, Make make) {
  std::vector<Record> out;
  if (const toml::Array* array = array_at(root, key)) {
    for (const auto& element : *array) {
      const toml::Table* table = table_of(element);
      // An element that is not a table still gets an empty record, so the position in the result
      // equals the position in the TOML array.
      out.push_back(table != nullptr ? make(*table) : Record{});
    }
  }
  return out;
}

// One note per element of `key` that has `marker`.
void note_each(std::vector<std::string>& notes, const toml::Table& root, std::string_view key, std::string_view marker,
               std::string_view note) {
  const toml::Array* array = array_at(root, key);
  if (array == nullptr) return;
  for (const auto& element : *array) {
    const toml::Table* table = table_of(element);
    if (table != nullptr && table->get(marker) != nullptr) notes.emplace_back(note);
  }
}

// Notes name no element, so repeated texts are kept: two listeners with `auth` give two equal
// notes. Credentials are found by the presence of a key, and the values are never copied into a
// note.
std::vector<std::string> security_notes(const toml::Table& root) {
  std::vector<std::string> notes;
  if (const toml::Array* listeners = array_at(root, "listeners")) {
    for (const auto& element : *listeners) {
      const toml::Table* table = table_of(element);
      if (table == nullptr) continue;
      if (table->get("auth") != nullptr) notes.emplace_back("listener has plaintext auth credentials in TOML");
      if (table->get("shadowsocks") != nullptr) notes.emplace_back("listener has Shadowsocks credentials in TOML");
    }
  }
  note_each(notes, root, "reverse_servers", "auth_password", "reverse server has plaintext credentials in TOML");
  note_each(notes, root, "reverse_clients", "auth_password", "reverse client has plaintext credentials in TOML");
  // This is a second pass over the listeners, which places the privilege notes after all the
  // credential notes.
  note_each(notes, root, "listeners", "transparent", "transparent proxy listener requires elevated privileges");
  return notes;
}

}  // namespace

core::Result<ConfigSummary, std::string> summarize_config_document(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) {
    const config::TomlReadError error{std::move(parsed.error().message), parsed.error().span, {}, std::string(text)};
    return core::unexpected("failed to parse TOML: " + error.display());
  }
  // This refers into `parsed`, which must stay alive until the last record is built. The summary
  // itself owns copies of its strings and can outlive the tree.
  const toml::Table& root = parsed->table();
  ConfigSummary summary;
  summary.listeners = records(root, "listeners", listener_record);
  summary.upstreams = records(root, "upstreams", upstream_record);
  summary.upstream_groups = records(root, "upstream_groups", group_record);
  summary.rules = records(root, "rules", rule_record);
  summary.reverse_servers = records(root, "reverse_servers", reverse_server_record);
  summary.reverse_clients = records(root, "reverse_clients", reverse_client_record);
  summary.security_notes = security_notes(root);
  return summary;
}

}  // namespace oxbrow::embed
