// The _oxbrow module: registration of classes, functions, exception classes and the version.

#include <Python.h>

#include "python/connection.hpp"
#include "python/error.hpp"
#include "python/explain.hpp"
#include "python/frame.hpp"
#include "python/outbound.hpp"
#include "python/py_ref.hpp"
#include "python/service_classes.hpp"
#include "python/system_proxy.hpp"
#include "python/upstream_check.hpp"
#include "python/vexo_diagnostics.hpp"
#include "python/vexo_logging.hpp"
#include "python/vexo_translation.hpp"
#include "python/vexo_uri_info.hpp"
#include "core/version.hpp"

namespace oxbrow::python {
namespace {

// Appends the name to __all__ (created on first use), then sets the attribute.
int add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // A missing attribute is the normal case for the first name added, so its error is dropped
    // before the list is made.
    PyErr_Clear();
    all = PyList_New(0);
    // The module takes its own reference to the list; the one held here is released through
    // all_ref on the normal path and by hand on this early exit.
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyRef all_ref = PyRef::steal(all);
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj || !PyList_Check(all) || PyList_Append(all, name_obj.get()) < 0) {
    PyErr_Clear();
    raise_internal_failure("could not append __name__ to __all__");
    return -1;
  }
  // The module takes its own reference to value as well, so callers keep theirs and must release
  // it if they own it.
  return PyObject_SetAttrString(module, name, value);
}

int add_class(PyObject* module, PyTypeObject* cls) {
  // A null class means that its getter failed and left a Python error set, so passing -1 on is
  // enough.
  if (cls == nullptr) return -1;
  // This is the short name without the module prefix: "_oxbrow.Config" would be added as "Config".
  // The PyRef keeps text valid during the add call.
  PyRef name = PyRef::steal(PyType_GetName(cls));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) return -1;
  return add(module, text, reinterpret_cast<PyObject*>(cls));
}

// A built-in function bound to the module, added under its own __name__.
int add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The function stores the def pointer without copying the definition, and holds references to
  // the module as its self object and to the name as its __module__.
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    // Returning -1 without an error set would itself be an error to the interpreter, so the case
    // of a name that is not a str raises one here.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    return -1;
  }
  return add(module, text, function.get());
}

// Runs while the module is being imported. The first failed step returns -1 and the import fails
// with that step's error. Classes, functions, exceptions and the version are added in this order,
// which is also their order in __all__.
int exec_module(PyObject* module) {
  for (PyTypeObject* cls : {config_class(), service_class(), handle_class(), applied_system_proxy_class(),
                             translation_warning_class(), unsupported_feature_class(), translation_result_class(),
                             reverse_uri_summary_class(), uri_info_class(), diagnostic_class(), connection_class(),
                             outbound_connector_class(), outbound_stream_class()}) {
    if (add_class(module, cls) < 0) return -1;
  }
  for (PyMethodDef* def :
       {translate_vexo_args_function(), translate_vexo_uri_function(), check_vexo_args_function(),
        validate_vexo_args_function(), vexo_runtime_options_function(), init_vexo_logging_function(),
        run_vexo_test_function(), describe_reverse_vexo_uri_function(), check_vexo_uri_function(),
        redact_vexo_uri_function(), diagnostics_for_uri_function(), supported_features_function(),
        explain_config_toml_function(), explain_vexo_args_function(), explain_vexo_uri_function(),
        route_explain_function(), test_upstream_connect_function(), apply_system_proxy_function()}) {
    if (add_function(module, def) < 0) return -1;
  }
  for (std::size_t i = 0; i < kErrorClassCount; ++i) {
    const auto c = static_cast<ErrorClass>(i);
    // The reference is borrowed from the process-wide cell, so nothing is released here. Index 0
    // is OxbrowError, which means the base class exists before the classes derived from it are
    // made.
    PyObject* cls = error_class(c);
    if (cls == nullptr) return -1;
    // add needs a null-terminated name, which a string_view does not promise, hence the copy.
    const std::string name(error_class_name(c));
    if (add(module, name.c_str(), cls) < 0) return -1;
  }
  PyRef version = PyRef::steal(PyUnicode_FromString(core::kVersion));
  if (!version || add(module, "__version__", version.get()) < 0) return -1;
  return 0;
}

// The entry wrapper turns a C++ exception during registration into a Python error and the return
// value -1.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(entry<&exec_module>)},
    {0, nullptr},
};

// The state size is 0: the module object has no state of its own, and the exception classes live
// in static cells instead.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_oxbrow", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace oxbrow::python

// Returns the module definition rather than a finished module; the interpreter then creates the
// module and runs the exec slot. The import system finds this function by its exact name, PyInit_
// followed by the module name, so it needs C linkage and must stay exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__oxbrow() {
  return PyModuleDef_Init(&oxbrow::python::kModule);
}
