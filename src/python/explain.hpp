#pragma once
// route_explain and the configuration summaries: explain_config_toml, explain_vexo_args and
// explain_vexo_uri.

#include <Python.h>

namespace oxbrow::python {

PyMethodDef* explain_config_toml_function();
PyMethodDef* explain_vexo_args_function();
PyMethodDef* explain_vexo_uri_function();
PyMethodDef* route_explain_function();

}  // namespace oxbrow::python
