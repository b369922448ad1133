#include "python/vexo_uri_info.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "python/errors.hpp"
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
  uint32_t backward_num = 0;
  bool has_auth = false;
  bool has_rule = false;
  bool is_reverse_listener = false;
  std::string redacted_display;
  std::optional<std::string> error;
};

bool is_reverse_listener_scheme(const std::string& scheme) {
  return scheme == "bind" || scheme == "listen" || scheme == "rebind" || scheme == "backward";
}

UriInfo inspect(std::string_view text) {
  auto uri = vexo::parse_vexo_uri(text);
  if (!uri) {
    UriInfo failed;
    failed.error = uri.error().to_string();
    return failed;
  }
  return UriInfo{.scheme = uri->scheme,
                 .host = uri->host,
                 .port = uri->port,
                 .tls = uri->tls,
                 .ssl = uri->ssl,
                 .inbound = uri->inbound,
                 .backward_num = uri->backward_num,
                 .has_auth = uri->username.has_value() || uri->password.has_value(),
                 .has_rule = uri->rule.has_value(),
                 .is_reverse_listener = is_reverse_listener_scheme(uri->scheme),
                 .redacted_display = uri->redacted_display(),
                 .error = std::nullopt};
}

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
PyObject* get_error(PyObject* self, void*) {
  const auto& error = info(self).error;
  if (!error) Py_RETURN_NONE;
  return text_to_py(*error);
}

PyObject* uri_info_repr(PyObject* self) {
  const UriInfo& i = info(self);
  if (i.error) return text_to_py("UriInfo(error='" + *i.error + "')");
  return text_to_py("UriInfo(scheme='" + i.scheme + "', host='" + i.host + "', port=" + std::to_string(i.port) +
                    ", tls=" + (i.tls ? "true" : "false") + ")");
}

PyObject* uri_argument(PyObject* args, PyObject* kwargs, const char* format) {
  char* kwlist[] = {const_cast<char*>("uri"), nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return nullptr;
  return obj;
}

PyObject* check_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = uri_argument(args, kwargs, "O:check_vexo_uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  PyTypeObject* cls = uri_info_class();
  return cls != nullptr ? new_instance(cls, inspect(*text)) : nullptr;
}

PyObject* redact_vexo_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = uri_argument(args, kwargs, "O:redact_vexo_uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  auto uri = vexo::parse_vexo_uri(*text);
  if (!uri) return raise(ErrorClass::UnsupportedFeatureError, "invalid vexo URI: " + uri.error().to_string());
  return text_to_py(uri->redacted_display());
}

PyGetSetDef kGetters[] = {
    {"scheme", &get_scheme, nullptr, nullptr, nullptr},
    {"host", &get_host, nullptr, nullptr, nullptr},
    {"port", &get_port, nullptr, nullptr, nullptr},
    {"tls", &get_tls, nullptr, nullptr, nullptr},
    {"ssl", &get_ssl, nullptr, nullptr, nullptr},
    {"inbound", &get_inbound, nullptr, nullptr, nullptr},
    {"backward_num", &get_backward_num, nullptr, nullptr, nullptr},
    {"has_auth", &get_has_auth, nullptr, nullptr, nullptr},
    {"has_rule", &get_has_rule, nullptr, nullptr, nullptr},
    {"is_reverse_listener", &get_is_reverse_listener, nullptr, nullptr, nullptr},
    {"redacted_display", &get_redacted_display, nullptr, nullptr, nullptr},
    {"error", &get_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kCheckVexoUri = {"check_vexo_uri", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&check_vexo_uri)),
                             METH_VARARGS | METH_KEYWORDS, "check_vexo_uri(uri)\n--\n\n"};
PyMethodDef kRedactVexoUri = {"redact_vexo_uri",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&redact_vexo_uri)),
                              METH_VARARGS | METH_KEYWORDS, "redact_vexo_uri(uri)\n--\n\n"};

PyTypeObject* g_uri_info = nullptr;

}  // namespace

PyTypeObject* uri_info_class() {
  if (g_uri_info != nullptr) return g_uri_info;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<UriInfo>)},
      {Py_tp_getset, kGetters},
      {Py_tp_repr, reinterpret_cast<void*>(&uri_info_repr)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {0, nullptr},
  };
  PyType_Spec spec = {"_oxbrow.PyUriInfo", static_cast<int>(sizeof(Instance<UriInfo>)), 0, Py_TPFLAGS_DEFAULT, slots};
  g_uri_info = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_uri_info;
}

PyMethodDef* check_vexo_uri_function() { return &kCheckVexoUri; }
PyMethodDef* redact_vexo_uri_function() { return &kRedactVexoUri; }

}  // namespace oxbrow::python
