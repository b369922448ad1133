/*
 * Turns one vexo URI given as Python text into a read-only Python object or a redacted string. The
 * three functions exposed to Python share a path: take the single argument, convert it to text,
 * parse it, then build the answer from the parsed URI. They part ways on a malformed URI: the
 * check returns an object carrying the error text, while the other two raise
 * UnsupportedFeatureError. The objects hold their own copies of the findings, so the getters read
 * a plain struct and do no parsing. Both class objects are created on first request and kept in
 * file-wide pointers.
 */
#include "python/vexo_uri_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/error.hpp"
#include "python/frame.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::python {
namespace {

// What the parser found in one URI; every field empty when `error` is set.
struct UriInfo {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;
  // The same count that summarize_reverse writes out as repeated "+in" modifiers.
  uint32_t backward_num = 0;
  // Tells only that credentials are present; the username and password themselves are not copied
  // into this struct.
  bool has_auth = false;
  bool has_rule = false;
  bool is_reverse_listener = false;
  std::string redacted_display;
  // Unset after a successful parse, which Python sees as None.
  std::optional<std::string> error;
};

// The comparison is exact and case-sensitive, so a scheme must arrive here in lower case to count
// as a listener.
bool is_reverse_listener_scheme(const std::string& scheme) {
  return scheme == "bind" || scheme == "listen" || scheme == "rebind" || scheme == "backward";
}

// Either part is enough: a URI with a username and no password has credentials. Presence is
// tested, not content.
bool has_credentials(const vexo::VexoUri& uri) { return uri.username.has_value() || uri.password.has_value(); }

// A parse failure becomes data in the result instead of a Python exception, so the caller always
// has a value to wrap.
UriInfo inspect(std::string_view text) {
  auto uri = vexo::parse_vexo_uri(text);
  if (!uri) {
    UriInfo failed;
    failed.error = uri.error().to_string();
    return failed;
  }
  // The initializers must stay in the order of the fields in UriInfo, as C++ requires for
  // designated initializers.
  return UriInfo{.scheme = uri->scheme,
                 .host = uri->host,
                 .port = uri->port,
                 .tls = uri->tls,
                 .ssl = uri->ssl,
                 .inbound = uri->inbound,
                 .backward_num = uri->backward_num,
                 .has_auth = has_credentials(*uri),
                 .has_rule = uri->rule.has_value(),
                 .is_reverse_listener = is_reverse_listener_scheme(uri->scheme),
                 .redacted_display = uri->redacted_display(),
                 .error = std::nullopt};
}

// Where a URI stands in a reverse tunnel and which table of the native document it lands in.
struct ReverseUriSummary {
  // One of "server", "client" or "unknown"; it is chosen together with toml_section, so the two
  // always agree.
  std::string role;
  std::string scheme;
  std::string target;
  std::string toml_section;
  // Kept in a fixed order: "+tls", "+ssl", then one "+in" for each backward connection counted.
  std::vector<std::string> modifiers;
  bool has_auth = false;
  bool tls = false;
};

// The listener scheme is tested before the inbound flag, and the order matters: a "bind" URI that
// is also inbound becomes "server" with "reverse_servers", not "client". An inbound URI with
// another scheme becomes "client", and one with neither trait is "unknown".
ReverseUriSummary summarize_reverse(const vexo::VexoUri& uri) {
  ReverseUriSummary out;
  if (is_reverse_listener_scheme(uri.scheme)) {
    out.role = "server";
    out.toml_section = "reverse_servers";
  } else if (uri.inbound) {
    out.role = "client";
    out.toml_section = "reverse_clients";
  } else {
    out.role = "unknown";
    out.toml_section = "unknown";
  }
  out.scheme = uri.scheme;
  // The redacted form is stored because summary_repr prints the target as it stands.
  out.target = uri.redacted_display();
  if (uri.tls) out.modifiers.emplace_back("+tls");
  if (uri.ssl) out.modifiers.emplace_back("+ssl");
  // Appends backward_num copies at once. With tls set, ssl clear and backward_num 2 the list is
  // "+tls", "+in", "+in"; a count of zero adds nothing.
  out.modifiers.insert(out.modifiers.end(), uri.backward_num, "+in");
  out.has_auth = has_credentials(uri);
  out.tls = uri.tls;
  return out;
}

// The reference points at data held by the Python object, so it must not be kept beyond the life
// of self.
const UriInfo& info(PyObject* self) { return *as_instance<UriInfo>(self)->value; }

PyObject* flag(bool value) { return PyBool_FromLong(value); }

PyObject* get_scheme(PyObject* self, void*) { return text_to_py(info(self).scheme); }
PyObject* get_host(PyObject* self, void*) { return text_to_py(info(self).host); }
PyObject* get_port(PyObject* self, void*) { return PyLong_FromUnsignedLong(info(self).port); }
PyObject* get_tls(PyObject* self, void*) { return flag(info(self).tls); }
PyObject* get_ssl(PyObject* self, void*) { return flag(info(self).ssl); }
PyObject* get_inbound(PyObject* self, void*) { return flag(info(self).inbound); }
PyObject* get_backward_num(PyObject* self, void*) { return PyLong_FromUnsignedLong(info(self).backward_num); }
PyObject* get_has_auth(PyObject* self, void*) { return flag(info(self).has_auth); }
PyObject* get_has_rule(PyObject* self, void*) { return flag(info(self).has_rule); }
PyObject* get_is_reverse_listener(PyObject* self, void*) { return flag(info(self).is_reverse_listener); }
PyObject* get_redacted_display(PyObject* self, void*) { return text_to_py(info(self).redacted_display); }
// Callers should look here first: after a failed parse the other getters still answer, but with
// defaults such as port 0 and an empty host.
PyObject* get_error(PyObject* self, void*) {
  const auto& error = info(self).error;
  if (!error) Py_RETURN_NONE;
  return text_to_py(*error);
}

PyObject* uri_info_repr(PyObject* self) {
  const UriInfo& i = info(self);
  // A failed parse shows just its error, since the remaining fields hold only defaults.
  if (i.error) return text_to_py("UriInfo(error='" + *i.error + "')");
  return text_to_py("UriInfo(scheme='" + i.scheme + "', host='" + i.host + "', port=" + std::to_string(i.port) +
                    ", tls=" + (i.tls ? "true" : "false") + ")");
}

const ReverseUriSummary& summary(PyObject* self) { return *as_instance<ReverseUriSummary>(self)->value; }

PyObject* get_role(PyObject* self, void*) { return text_to_py(summary(self).role); }
PyObject* get_summary_scheme(PyObject* self, void*) { return text_to_py(summary(self).scheme); }
PyObject* get_target(PyObject* self, void*) { return text_to_py(summary(self).target); }
PyObject* get_summary_has_auth(PyObject* self, void*) { return flag(summary(self).has_auth); }
PyObject* get_toml_section(PyObject* self, void*) { return text_to_py(summary(self).toml_section); }
PyObject* get_summary_tls(PyObject* self, void*) { return flag(summary(self).tls); }
// Builds a new list on each access, so Python code that changes the list does not alter the
// summary.
PyObject* get_modifiers(PyObject* self, void*) {
  const auto& modifiers = summary(self).modifiers;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& m : modifiers) {
    PyRef item = PyRef::steal(text_to_py(m));
    // PyList_Append takes its own reference, and item gives up ours at the end of each pass. On
    // failure the partly filled list is dropped and the Python error already set reaches the
    // caller.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  // Ownership passes to the caller; without the release the list would be freed on return.
  return list.release();
}

PyObject* summary_repr(PyObject* self) {
  const ReverseUriSummary& r = summary(self);
  return text_to_py("ReverseUriSummary(role=" + r.role + ", target=" + r.target + ", toml_section=" + r.toml_section +
                    ", has_auth=" + (r.has_auth ? "true" : "false") + ")");
}

// Raises for an unusable argument or a failed object creation, but not for a malformed URI, which
// yields an object with error set.
PyObject* check_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:check_vexo_uri", "uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  PyTypeObject* cls = uri_info_class();
  return cls != nullptr ? new_instance(cls, inspect(*text)) : nullptr;
}

// Text that does not parse raises instead of being returned, because redaction works on the parsed
// parts.
PyObject* redact_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:redact_vexo_uri", "uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  auto uri = vexo::parse_vexo_uri(*text);
  if (!uri) return raise(ErrorClass::UnsupportedFeatureError, "invalid vexo URI: " + uri.error().to_string());
  return text_to_py(uri->redacted_display());
}

// Accepts whatever the parser accepts; a URI with no part in a reverse tunnel gets the role
// "unknown" and no exception.
PyObject* describe_reverse_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:describe_reverse_vexo_uri", "uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  auto uri = vexo::parse_vexo_uri(*text);
  if (!uri) return raise(ErrorClass::UnsupportedFeatureError, "invalid vexo URI: " + uri.error().to_string());
  PyTypeObject* cls = reverse_uri_summary_class();
  return cls != nullptr ? new_instance(cls, summarize_reverse(*uri)) : nullptr;
}

// The class object keeps pointers into this table, so it needs static storage. The all-null entry
// marks its end.
PyGetSetDef kSummaryGetters[] = {
    {"role", entry<&get_role>, nullptr, nullptr, nullptr},
    {"scheme", entry<&get_summary_scheme>, nullptr, nullptr, nullptr},
    {"target", entry<&get_target>, nullptr, nullptr, nullptr},
    {"has_auth", entry<&get_summary_has_auth>, nullptr, nullptr, nullptr},
    {"toml_section", entry<&get_toml_section>, nullptr, nullptr, nullptr},
    {"tls", entry<&get_summary_tls>, nullptr, nullptr, nullptr},
    {"modifiers", entry<&get_modifiers>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The setter column is null throughout, which makes assignment from Python fail with
// AttributeError.
PyGetSetDef kGetters[] = {
    {"scheme", entry<&get_scheme>, nullptr, nullptr, nullptr},
    {"host", entry<&get_host>, nullptr, nullptr, nullptr},
    {"port", entry<&get_port>, nullptr, nullptr, nullptr},
    {"tls", entry<&get_tls>, nullptr, nullptr, nullptr},
    {"ssl", entry<&get_ssl>, nullptr, nullptr, nullptr},
    {"inbound", entry<&get_inbound>, nullptr, nullptr, nullptr},
    {"backward_num", entry<&get_backward_num>, nullptr, nullptr, nullptr},
    {"has_auth", entry<&get_has_auth>, nullptr, nullptr, nullptr},
    {"has_rule", entry<&get_has_rule>, nullptr, nullptr, nullptr},
    {"is_reverse_listener", entry<&get_is_reverse_listener>, nullptr, nullptr, nullptr},
    {"redacted_display", entry<&get_redacted_display>, nullptr, nullptr, nullptr},
    {"error", entry<&get_error>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the docstring's text before "--" as the signature, so introspection shows the uri
// parameter.
PyMethodDef kCheckVexoUri = {"check_vexo_uri", method<&check_vexo_uri>(),
                             METH_VARARGS | METH_KEYWORDS, "check_vexo_uri(uri)\n--\n\n"};
PyMethodDef kRedactVexoUri = {"redact_vexo_uri",
                              method<&redact_vexo_uri>(),
                              METH_VARARGS | METH_KEYWORDS, "redact_vexo_uri(uri)\n--\n\n"};

PyMethodDef kDescribeReverse = {
    "describe_reverse_vexo_uri", method<&describe_reverse_vexo_uri>(),
    METH_VARARGS | METH_KEYWORDS, "describe_reverse_vexo_uri(uri)\n--\n\n"};

// Null until first requested; the reference is then held and not released here.
PyTypeObject* g_uri_info = nullptr;
PyTypeObject* g_summary = nullptr;

// A read-only class holding one T, without a constructor.
template <class T>
PyTypeObject* read_only_class(const char* name, PyGetSetDef* getters, reprfunc repr) {
  // PyType_FromSpec reads the slots and the spec during the call, so both may be locals. Filling
  // Py_tp_new matters: otherwise the class would inherit object's constructor, and Python could
  // make an instance without a T in it.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>)},
      {Py_tp_getset, getters},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_new, reinterpret_cast<void*>(entry<&no_constructor>)},
      {0, nullptr},
  };
  // The size must cover the whole Instance<T>. Without the base-type flag, Python code cannot
  // subclass the class.
  PyType_Spec spec = {name, static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace

// A failed creation leaves the pointer null, so the next call tries again. The caller gets the
// shared pointer, not a new reference.
PyTypeObject* uri_info_class() {
  if (g_uri_info == nullptr) {
    g_uri_info = read_only_class<UriInfo>("_oxbrow.PyUriInfo", kGetters, entry<&uri_info_repr>);
  }
  return g_uri_info;
}

PyTypeObject* reverse_uri_summary_class() {
  if (g_summary == nullptr) {
    g_summary =
        read_only_class<ReverseUriSummary>("_oxbrow.PyReverseUriSummary", kSummaryGetters, entry<&summary_repr>);
  }
  return g_summary;
}

PyMethodDef* check_vexo_uri_function() { return &kCheckVexoUri; }
PyMethodDef* redact_vexo_uri_function() { return &kRedactVexoUri; }
PyMethodDef* describe_reverse_vexo_uri_function() { return &kDescribeReverse; }

}  // namespace oxbrow::python
