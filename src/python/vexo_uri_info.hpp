#pragma once
// PyUriInfo, check_vexo_uri, redact_vexo_uri, PyReverseUriSummary and describe_reverse_vexo_uri:
// one vexo URI inspected without translating it.

#include <Python.h>

namespace oxbrow::python {

// Creates the class object on first use; nullptr with a Python error on failure.
PyTypeObject* uri_info_class();
PyTypeObject* reverse_uri_summary_class();

PyMethodDef* check_vexo_uri_function();
PyMethodDef* redact_vexo_uri_function();
PyMethodDef* describe_reverse_vexo_uri_function();

}  // namespace oxbrow::python
