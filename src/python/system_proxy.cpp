#include "python/system_proxy.hpp"

#include <optional>
#include <string>

#include "core/socket_address.hpp"
#include "python/frame.hpp"
#include "sysproxy/apply.hpp"

namespace oxbrow::python {
namespace {

using sysproxy::AppliedSystemProxy;
using AppliedObject = Instance<AppliedSystemProxy>;

std::optional<sysproxy::ProxyKind> proxy_kind(std::string_view text) {
  if (text == "http") return sysproxy::ProxyKind::Http;
  if (text == "socks5") return sysproxy::ProxyKind::Socks5;
  return std::nullopt;
}

PyObject* apply_system_proxy(PyObject*, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("kind"), const_cast<char*>("address"), nullptr};
  PyObject* kind_obj = nullptr;
  PyObject* address_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:apply_system_proxy", kwlist, &kind_obj, &address_obj)) {
    return nullptr;
  }
  const auto kind_text = to_text(kind_obj, "kind");
  if (!kind_text) return nullptr;
  const auto address_text = to_text(address_obj, "address");
  if (!address_text) return nullptr;
  const auto kind = proxy_kind(*kind_text);
  if (!kind) return raise_value_error("unknown proxy kind: " + *kind_text);
  const auto address = core::parse_socket_address(*address_text, {.scope_id = true});
  if (!address) return raise_value_error("invalid proxy address: invalid socket address syntax");

  auto applied = without_gil(
      [&] { return sysproxy::apply_system_proxy_with_rollback(*kind, *address, sysproxy::SystemCommandRunner()); });
  if (!applied) return raise_value_error(applied.error());
  PyTypeObject* cls = applied_system_proxy_class();
  // A copy goes in, so that the record is still here to undo when the object cannot be made.
  PyObject* obj = cls != nullptr ? new_instance(cls, AppliedSystemProxy(*applied)) : nullptr;
  if (obj == nullptr) {
    // No change may outlive its owner: undo it before the creation error goes up.
    std::optional<AppliedSystemProxy> orphan = std::move(*applied);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    without_gil([&] { sysproxy::restore_applied_system_proxy(orphan); });
    PyErr_Restore(type, value, tb);
  }
  return obj;
}

// Takes the record out (for good, whatever the outcome) and restores it without the lock.
// Returns false with a Python error set when the borrow or the restore fails.
bool take_and_restore(PyObject* self) {
  auto* inst = as_instance<AppliedSystemProxy>(self);
  ExclusiveAccess<AppliedSystemProxy> access(inst);
  if (!access) return false;
  std::optional<AppliedSystemProxy> record = std::exchange(inst->value, std::nullopt);
  if (!record) return true;
  const auto restored = without_gil([&] { return record->restore(sysproxy::SystemCommandRunner()); });
  if (!restored) {
    raise_value_error(restored.error());
    return false;
  }
  return true;
}

PyObject* applied_restore(PyObject* self, PyObject*) {
  if (!take_and_restore(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* applied_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* applied_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  char* kwlist[] = {const_cast<char*>("_exc_type"), const_cast<char*>("_exc_value"), const_cast<char*>("_traceback"),
                    nullptr};
  PyObject *a = nullptr, *b = nullptr, *c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", kwlist, &a, &b, &c)) return nullptr;
  if (!take_and_restore(self)) return nullptr;
  Py_RETURN_FALSE;
}

// An object dropped while still holding its record puts the previous settings back; the
// outcome has nobody to go to.
void applied_dealloc(PyObject* self) {
  auto* inst = as_instance<AppliedSystemProxy>(self);
  if (inst->value) {
    ReleaseGil released;
    sysproxy::restore_applied_system_proxy(inst->value);
  }
  dealloc_instance<AppliedSystemProxy>(self);
}

PyMethodDef kAppliedMethods[] = {
    {"restore", method<&applied_restore>(), METH_NOARGS, "restore($self)\n--\n\n"},
    {"__enter__", method<&applied_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", method<&applied_exit>(),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kApplyFunction = {
    "apply_system_proxy", method<&apply_system_proxy>(),
    METH_VARARGS | METH_KEYWORDS, "apply_system_proxy(kind, address)\n--\n\n"};

PyTypeObject* g_applied = nullptr;

}  // namespace

PyTypeObject* applied_system_proxy_class() {
  return make_class(g_applied, {"_oxbrow.PyAppliedSystemProxy", sizeof(AppliedObject), kAppliedMethods,
                                entry<&applied_dealloc>, nullptr, ""});
}

PyMethodDef* apply_system_proxy_function() { return &kApplyFunction; }

}  // namespace oxbrow::python
