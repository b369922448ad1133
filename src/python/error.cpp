/*
 * Maps each ErrorClass value to a Python exception class that is created on first use and then
 * shared by the whole process. A raise looks up the class through error_class, which fills a
 * static cell under a once-guard, and then sets the Python error. Callers must hold the
 * interpreter lock; error_class gives it up while it waits on the guard and has it back before it
 * returns. When a class cannot be created, the failure is raised as the separate internal-failure
 * exception instead.
 */
#include "python/error.hpp"

#include <mutex>

#include "python/py_ref.hpp"

namespace oxbrow::python {
namespace {

// Indexed by the numeric value of ErrorClass, so the order must match the enum: ConfigError is 1
// and reads kNames[1].
constexpr std::array<std::string_view, kErrorClassCount> kNames = {
    "OxbrowError", "ConfigError", "StartupError", "ReloadError", "ShutdownError",
    "UnsupportedFeatureError", "InternalError", "ConnectionError", "ConnectionClosedError",
    "TimeoutError", "DnsError", "AuthError", "TlsError", "LoopMismatchError",
    "ConnectionCancelledError", "UseAfterCloseError", "UdpAssociationError",
    "UnsupportedCompositionError"};

struct ClassCell {
  std::once_flag once;
  PyObject* cls = nullptr;  // kept for the life of the process
};

std::array<ClassCell, kErrorClassCount>& cells() {
  static std::array<ClassCell, kErrorClassCount> c;
  return c;
}

PyObject* create_class(ErrorClass c) {
  PyObject* base = PyExc_Exception;
  if (c != ErrorClass::OxbrowError) {
    // This nested call uses the cell of OxbrowError, whose once-guard is a different one from the
    // guard the caller is inside, so it cannot wait on itself.
    base = error_class(ErrorClass::OxbrowError);
    if (base == nullptr) return nullptr;
  }
  const std::string dotted = "_oxbrow." + std::string(error_class_name(c));
  return PyErr_NewExceptionWithDoc(dotted.c_str(), nullptr, base, nullptr);
}

}  // namespace

std::string_view error_class_name(ErrorClass c) noexcept { return kNames[static_cast<std::size_t>(c)]; }

PyObject* error_class(ErrorClass c) {
  auto& cell = cells()[static_cast<std::size_t>(c)];
  if (cell.cls != nullptr) return cell.cls;
  // The once-guard is entered without the interpreter lock, so a thread waiting here does not
  // block the thread that creates the class.
  PyObject* created = nullptr;
  PyObject* failure_type = nullptr;
  PyObject* failure_value = nullptr;
  PyObject* failure_tb = nullptr;
  {
    ReleaseGil released;
    std::call_once(cell.once, [&] {
      PyGILState_STATE g = PyGILState_Ensure();
      created = create_class(c);
      if (created == nullptr) {
        // Moves the error into the caller's locals, because the message is built only after the
        // guard has been left.
        PyErr_Fetch(&failure_type, &failure_value, &failure_tb);
      } else {
        cell.cls = created;
      }
      PyGILState_Release(g);
    });
  }
  if (cell.cls != nullptr) return cell.cls;
  // Only the caller whose lambda ran has failure details; another caller that finds the cell empty
  // reports this default text.
  std::string detail = "unknown error";
  if (failure_value != nullptr) {
    PyRef text = PyRef::steal(PyObject_Str(failure_value));
    if (text) {
      if (const char* utf8 = PyUnicode_AsUTF8(text.get())) detail = utf8;
    }
  }
  Py_XDECREF(failure_type);
  Py_XDECREF(failure_value);
  Py_XDECREF(failure_tb);
  PyErr_Clear();
  raise_internal_failure("Failed to initialize new exception type." + detail);
  return nullptr;
}

PyObject* raise(ErrorClass c, std::string_view message) {
  PyObject* cls = error_class(c);
  if (cls == nullptr) return nullptr;
  // The bytes are decoded as UTF-8; if that fails, the decoding error stays set in place of the
  // requested class.
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

PyObject* raise(const PendingError& e) { return raise(e.cls, e.message); }

PyObject* raise_internal_failure(std::string_view message) {
  static PyObject* panic = [] {
    return PyErr_NewExceptionWithDoc("_oxbrow.InternalFailure", nullptr, PyExc_BaseException, nullptr);
  }();
  if (panic == nullptr) return nullptr;
  const std::string text = message.empty() ? std::string("internal failure without a message") : std::string(message);
  PyRef value = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (value) PyErr_SetObject(panic, value.get());
  return nullptr;
}

}  // namespace oxbrow::python
