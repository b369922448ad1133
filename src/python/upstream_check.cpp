/*
 * Gives Python a TCP reachability test for an upstream URI, answered as a dict. The arguments are
 * converted first, then the URI is read and its parts go into the dict, and the connection is
 * attempted last, with the interpreter lock released. A bad argument, URI or timeout raises, while
 * the outcome of the attempt itself comes back under connected, latency_us and error.
 */
#include "python/upstream_check.hpp"

#include <string>

#include "embed/upstream_check.hpp"
#include "python/frame.hpp"

namespace oxbrow::python {
namespace {

PyObject* test_upstream_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments("test_upstream_connect", args, nargs, kwnames, {"uri", "timeout_secs"}, 2, arg)) return nullptr;
  const auto uri = to_text(arg[0], "uri");
  if (!uri) return nullptr;
  const auto secs = to_double(arg[1], "timeout_secs");
  if (!secs) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const auto endpoint = embed::read_upstream_endpoint(*uri);
  if (!endpoint) return raise_value_error(endpoint.error());
  PyObject* d = dict.get();
  if (!set_item(d, "host", text_to_py(endpoint->host)) || !set_item(d, "port", PyLong_FromLong(endpoint->port)) ||
      !set_item(d, "scheme", text_to_py(endpoint->scheme)) ||
      !set_item(d, "has_auth", PyBool_FromLong(endpoint->has_auth)) ||
      !set_item(d, "redacted_uri", text_to_py(endpoint->redacted_uri))) {
    return nullptr;
  }
  // Filled exactly when the timeout converts, so it can be dereferenced once the timeout check
  // below has passed. The lambda works on C++ values alone, because Python objects must not be
  // touched without the lock; a timeout error is raised after it returns.
  std::optional<embed::ConnectProbe> probe;
  const auto timeout = without_gil([&] {
    auto converted = embed::duration_from_secs(*secs);
    if (converted) probe = embed::probe_tcp_connect(endpoint->host, endpoint->port, *converted);
    return converted;
  });
  if (!timeout) return raise_value_error(timeout.error());
  // An absent latency or error becomes None, so a returned dict has both keys.
  PyObject* latency = probe->latency_us ? PyLong_FromUnsignedLongLong(*probe->latency_us) : Py_NewRef(Py_None);
  PyObject* error = probe->error ? text_to_py(*probe->error) : Py_NewRef(Py_None);
  if (!set_item(d, "connected", PyBool_FromLong(probe->connected)) || !set_item(d, "latency_us", latency) ||
      !set_item(d, "error", error)) {
    return nullptr;
  }
  return dict.release();
}

PyMethodDef kTestUpstreamConnect = {"test_upstream_connect",
                                    method<&test_upstream_connect>(),
                                    METH_FASTCALL | METH_KEYWORDS, "test_upstream_connect(uri, timeout_secs)\n--\n\n"};

}  // namespace

PyMethodDef* test_upstream_connect_function() { return &kTestUpstreamConnect; }

}  // namespace oxbrow::python
