#pragma once
// PyDiagnostic, diagnostics_for_uri and supported_features.

#include <Python.h>

namespace oxbrow::python {

// Creates the class object on first use; nullptr with a Python error on failure.
PyTypeObject* diagnostic_class();

PyMethodDef* diagnostics_for_uri_function();
PyMethodDef* supported_features_function();

}  // namespace oxbrow::python
