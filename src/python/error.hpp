#pragma once
// The module's exception classes and the pending error that carries an engine failure to Python.

#include <Python.h>

#include <array>
#include <string>
#include <string_view>

namespace oxbrow::python {

enum class ErrorClass {
  OxbrowError, ConfigError, StartupError, ReloadError, ShutdownError, UnsupportedFeatureError,
  InternalError, ConnectionError, ConnectionClosedError, TimeoutError, DnsError, AuthError,
  TlsError, LoopMismatchError, ConnectionCancelledError, UseAfterCloseError,
  UdpAssociationError, UnsupportedCompositionError,
};
inline constexpr std::size_t kErrorClassCount = 18;

std::string_view error_class_name(ErrorClass c) noexcept;

// The class object, created once per process on first use; nullptr with a Python error set
// when the interpreter refuses to create it.
PyObject* error_class(ErrorClass c);

// A failure on its way to Python: the class and the message, turned into an exception object
// only when it is raised.
struct PendingError {
  ErrorClass cls;
  std::string message;
};

// Sets the pending error as the current Python exception; always returns nullptr.
PyObject* raise(const PendingError& e);
PyObject* raise(ErrorClass c, std::string_view message);

// The base of the internal-failure exception, derived from BaseException so that ordinary
// handlers do not swallow a broken invariant.
PyObject* raise_internal_failure(std::string_view message);

}  // namespace oxbrow::python
