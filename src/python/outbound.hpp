#pragma once
// PyOutboundConnector and PyOutboundStream.

#include <Python.h>

namespace oxbrow::python {

// Each creates its class object on first use; nullptr with a Python error on failure.
PyTypeObject* outbound_connector_class();
PyTypeObject* outbound_stream_class();

}  // namespace oxbrow::python
