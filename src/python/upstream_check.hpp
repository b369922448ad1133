#pragma once
// test_upstream_connect.

#include <Python.h>

namespace oxbrow::python {

PyMethodDef* test_upstream_connect_function();

}  // namespace oxbrow::python
