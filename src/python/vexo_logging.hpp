#pragma once
// init_vexo_logging: the process's log output for the compatibility front end.

#include <Python.h>

namespace oxbrow::python {

// The method definition of the module function init_vexo_logging.
PyMethodDef* init_vexo_logging_function();

}  // namespace oxbrow::python
