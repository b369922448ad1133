#pragma once
// route_explain and explain_config_toml.

#include <Python.h>

namespace oxbrow::python {

PyMethodDef* explain_config_toml_function();
PyMethodDef* route_explain_function();

}  // namespace oxbrow::python
