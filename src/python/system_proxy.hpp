#pragma once
// PyAppliedSystemProxy and apply_system_proxy.

#include <Python.h>

namespace oxbrow::python {

// Creates the class object on first use; nullptr with a Python error on failure.
PyTypeObject* applied_system_proxy_class();

// The method definition of the module function apply_system_proxy.
PyMethodDef* apply_system_proxy_function();

}  // namespace oxbrow::python
