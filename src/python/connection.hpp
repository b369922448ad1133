#pragma once
// PyConnection: a whole service started from a vexo command line, watched and stopped from Python.

#include <Python.h>

namespace oxbrow::python {

// Creates the class object on first use; nullptr with a Python error on failure.
PyTypeObject* connection_class();

}  // namespace oxbrow::python
