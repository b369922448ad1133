#pragma once
// PyOxbrowConfig, PyOxbrowService and PyOxbrowHandle.

#include <Python.h>

namespace oxbrow::python {

// Each creates its class object on first use; nullptr with a Python error on failure.
PyTypeObject* config_class();
PyTypeObject* service_class();
PyTypeObject* handle_class();

}  // namespace oxbrow::python
