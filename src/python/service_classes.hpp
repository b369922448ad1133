#pragma once
// PyOxbrowConfig, PyOxbrowService and PyOxbrowHandle.

#include <Python.h>

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace oxbrow::python {

// Each creates its class object on first use; nullptr with a Python error on failure.
PyTypeObject* config_class();
PyTypeObject* service_class();
PyTypeObject* handle_class();

// A new PyOxbrowConfig read from TOML text without the interpreter lock; nullptr with the
// configuration error raised when the text does not load.
PyObject* config_from_text(const std::string& toml);

// "127.0.0.1:80", "[::1]:80".
std::string socket_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace oxbrow::python
