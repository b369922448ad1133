/*
 * Turns the document's records into TOML text in two steps. The *_table functions first copy each
 * record into a tree of Table nodes whose values are already formatted as TOML; print and
 * print_entries then walk that tree depth first, appending to one string. A Table keeps its key
 * lines apart from its children, so a key may be added after a sub-table and still come out before
 * that sub-table's header. Passwords are written in clear, so the result must be handled as a
 * secret.
 */
#include "vexo/native.hpp"

#include <utility>

#include "config/toml/writer.hpp"

namespace oxbrow::vexo {
namespace {

namespace toml = config::toml;

// A table being written: its key lines, then its sub-tables and arrays of tables, each in
// the order added.
struct Table {
  // A key that is printed as one or more headers: array selects "[[key]]" over "[key]". A plain
  // table holds exactly one entry, an array of tables one entry per element.
  struct Child {
    std::string key;
    bool array = false;
    std::vector<Table> entries;
  };
  // Each key with its finished TOML text. Keys are printed without quoting, so they have to be
  // valid bare TOML keys.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<Child> children;

  // The text goes out unchanged, so the caller must pass valid TOML; plain strings go through
  // text(), which quotes and escapes them.
  void value(std::string key, std::string text) { values.emplace_back(std::move(key), std::move(text)); }
  void text(std::string key, std::string_view s) { value(std::move(key), toml::write_string(s)); }
  // An absent optional leaves the key out, while a present but empty string is still written.
  void text_if(std::string key, const std::optional<std::string>& s) {
    if (s) text(std::move(key), *s);
  }
  void secret(std::string key, const std::optional<core::SecretString>& s) {
    if (s) text(std::move(key), s->expose());
  }
  void flag(std::string key, bool b) { value(std::move(key), toml::write_boolean(b)); }
  void flag_if(std::string key, std::optional<bool> b) {
    if (b) flag(std::move(key), *b);
  }
  void strings(std::string key, const std::vector<std::string>& list);

  void table(std::string key, Table t) { children.push_back({std::move(key), false, {std::move(t)}}); }
  // An empty list adds nothing, since it has no entry to print a header for. Where the key must
  // appear anyway, "[]" has to be written through value(), as the root does for listeners.
  void array(std::string key, std::vector<Table> entries) {
    if (!entries.empty()) children.push_back({std::move(key), true, std::move(entries)});
  }
};

// No strings give "[]", one gives ["a"] on the key's own line, and two give an opening bracket,
// the lines "a", and "b", indented by four spaces, and a closing bracket. The comma after the last
// element is legal in a TOML array.
void Table::strings(std::string key, const std::vector<std::string>& list) {
  std::string out = "[";
  if (list.size() == 1) {
    out += toml::write_string(list.front());
  } else if (list.size() > 1) {
    out += '\n';
    for (const auto& s : list) out += "    " + toml::write_string(s) + ",\n";
  }
  value(std::move(key), out + "]");
}

// Keeps the order of the records, which becomes the order of the printed "[[...]]" entries.
template <class T, class F>
std::vector<Table> tables(const std::vector<T>& records, F to_table) {
  std::vector<Table> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(to_table(r));
  return out;
}

Table listener_table(const NativeListener& l) {
  Table t;
  t.text("name", l.name);
  t.text("bind", l.bind);
  t.strings("protocols", l.protocols);
  t.flag_if("reuse_port", l.reuse_port);
  if (l.auth) {
    Table a;
    a.text("type", l.auth->type);
    a.text_if("username", l.auth->username);
    a.secret("password", l.auth->password);
    t.table("auth", std::move(a));
  }
  if (l.udp) {
    Table u;
    u.text_if("mode", l.udp->mode);
    u.text_if("bind", l.udp->bind);
    u.text_if("fixed_target", l.udp->fixed_target);
    t.table("udp", std::move(u));
  }
  if (l.shadowsocks) {
    Table s;
    s.text("method", l.shadowsocks->method);
    s.text("password", l.shadowsocks->password.expose());
    t.table("shadowsocks", std::move(s));
  }
  if (l.ssr) {
    Table s;
    s.text_if("auth_prefix", l.ssr->auth_prefix);
    // An empty plugin list is left out here, whereas an empty alpn list below is written as "[]"
    // because its optional tells absent from empty.
    if (!l.ssr->plugins.empty()) s.strings("plugins", l.ssr->plugins);
    t.table("ssr", std::move(s));
  }
  if (l.trojan) {
    Table s;
    s.text("password", l.trojan->password.expose());
    t.table("trojan", std::move(s));
  }
  if (l.transparent) {
    Table s;
    s.flag("enabled", l.transparent->enabled);
    s.text("protocol", l.transparent->protocol);
    t.table("transparent", std::move(s));
  }
  if (l.unix) {
    Table s;
    s.text("path", l.unix->path);
    s.flag("unlink_existing", l.unix->unlink_existing);
    t.table("unix", std::move(s));
  }
  if (l.tls) {
    Table s;
    s.text("cert", l.tls->cert);
    s.text_if("key", l.tls->key);
    if (l.tls->alpn) s.strings("alpn", *l.tls->alpn);
    t.table("tls", std::move(s));
  }
  // Added after the sub-tables but printed before them. If these lines followed a header such as
  // "[listeners.tls]", TOML would read them as keys of that sub-table.
  t.text_if("fixed_target", l.fixed_target);
  t.text_if("local_bind", l.local_bind);
  return t;
}

Table upstream_table(const NativeUpstream& u) {
  Table t;
  t.text("id", u.id);
  t.text("uri", u.uri);
  if (u.health) {
    Table h;
    h.text("interval", u.health->interval);
    t.table("health", std::move(h));
  }
  return t;
}

Table group_table(const NativeUpstreamGroup& g) {
  Table t;
  t.text("id", g.id);
  t.text("scheduler", g.scheduler);
  t.strings("members", g.members);
  t.text("fallback", g.fallback);
  return t;
}

Table match_table(const NativeMatchExpr& m) {
  Table t;
  t.text_if("transport", m.transport);
  t.text_if("host_regex", m.host_regex);
  t.text_if("destination_port_regex", m.destination_port_regex);
  // Recurses through nested alternatives and ends at an expression whose any_of is empty, for
  // which array() adds nothing.
  t.array("any_of", tables(m.any_of, match_table));
  return t;
}

Table rule_table(const NativeRule& r) {
  Table t;
  t.text("id", r.id);
  // Written even when false, unlike the optional direct flag, which appears only when set.
  t.flag("any", r.any);
  if (!r.upstream_group.empty()) t.text("upstream_group", r.upstream_group);
  t.flag_if("direct", r.direct);
  if (r.match) t.table("match", match_table(*r.match));
  t.text_if("host_regex", r.host_regex);
  t.text_if("reject", r.reject);
  return t;
}

Table reverse_server_table(const NativeReverseServer& s) {
  Table t;
  t.text("id", s.id);
  t.text("control_bind", s.control_bind);
  t.text("external_bind", s.external_bind);
  t.text_if("auth_username", s.auth_username);
  t.secret("auth_password", s.auth_password);
  t.flag("vexo_compat", s.vexo_compat);
  return t;
}

Table reverse_client_table(const NativeReverseClient& c) {
  Table t;
  t.text("id", c.id);
  t.text("server_addr", c.server_addr);
  t.text_if("server_uri", c.server_uri);
  t.text_if("auth_username", c.auth_username);
  t.secret("auth_password", c.auth_password);
  if (c.parallel_connections) t.value("parallel_connections", toml::write_integer(*c.parallel_connections));
  t.text_if("default_target_host", c.default_target_host);
  if (c.default_target_port) t.value("default_target_port", toml::write_integer(*c.default_target_port));
  t.text_if("default_target_listener", c.default_target_listener);
  t.flag("vexo_compat", c.vexo_compat);
  return t;
}

Table admin_table(const NativeAdmin& a) {
  Table t;
  Table pac;
  pac.text_if("path", a.pac.path);
  pac.text_if("proxy", a.pac.proxy);
  pac.flag_if("direct_fallback", a.pac.direct_fallback);
  // Added even when no pac key is set. The empty table still prints "[admin.pac]", so a present
  // admin record leaves a trace in the text.
  t.table("pac", std::move(pac));
  t.array("static_content", tables(a.static_content, [](const NativeStaticContent& s) {
            Table e;
            e.text("path", s.path);
            e.text("body", s.body);
            return e;
          }));
  return t;
}

// Declared ahead because print and print_entries call each other, one level of nesting per round.
void print(const Table& t, const std::string& path, bool array_entry, std::string& out);

// The key lines must come first, as a TOML key belongs to the last header above it. Each entry is
// printed with all its descendants before the next one starts, because "[listeners.tls]" attaches
// to the latest "[[listeners]]".
void print_entries(const Table& t, const std::string& path, std::string& out) {
  for (const auto& [key, value] : t.values) out += key + " = " + value + "\n";
  for (const auto& child : t.children) {
    const std::string child_path = path.empty() ? child.key : path + "." + child.key;
    for (const auto& entry : child.entries) print(entry, child_path, child.array, out);
  }
}

// A standard table whose entries are all sub-tables has no header of its own; an empty one
// keeps its header, and an entry of an array of tables always has one.
void print(const Table& t, const std::string& path, bool array_entry, std::string& out) {
  // A rule's match with nothing but any_of prints no "[rules.match]", since
  // "[[rules.match.any_of]]" creates the parent implicitly. With no values and no children the
  // header is the sole sign that the table exists.
  const bool header = array_entry || !t.values.empty() || t.children.empty();
  if (header) out += array_entry ? "\n[[" + path + "]]\n" : "\n[" + path + "]\n";
  print_entries(t, path, out);
}

}  // namespace

std::string serialize_native_document(const NativeDocument& d) {
  Table root;
  root.value("version", toml::write_integer(d.version));
  // Stored as a root value so that it lands among the top key lines, before the first header. A
  // document with version 1 and no records becomes "version = 1" and "listeners = []".
  if (d.listeners.empty()) {
    root.value("listeners", "[]");
  } else {
    root.array("listeners", tables(d.listeners, listener_table));
  }
  root.array("upstreams", tables(d.upstreams, upstream_table));
  root.array("upstream_groups", tables(d.upstream_groups, group_table));
  root.array("rules", tables(d.rules, rule_table));
  root.array("reverse_servers", tables(d.reverse_servers, reverse_server_table));
  root.array("reverse_clients", tables(d.reverse_clients, reverse_client_table));
  if (d.admin) root.table("admin", admin_table(*d.admin));

  std::string out;
  // The root bypasses print because top-level keys have no header; the empty path makes its
  // children's headers start with the bare key.
  print_entries(root, "", out);
  return out;
}

}  // namespace oxbrow::vexo
