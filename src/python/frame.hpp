#pragma once
// The call frame shared by every class and function: instances with an access counter,
// argument conversion with "while processing" notes, and class objects built once.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace oxbrow::python {

// Instance layout: the engine value and the access counter (>0 shared accesses, -1 exclusive).
template <class T>
struct Instance {
  PyObject_HEAD
  int access;
  std::optional<T> value;
};

template <class T>
Instance<T>* as_instance(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self);
}

// Shared access for the life of the guard; fails at once while an exclusive access is held.
template <class T>
class SharedAccess {
 public:
  explicit SharedAccess(Instance<T>* inst) : inst_(inst) {
    if (inst_->access < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      inst_ = nullptr;
      return;
    }
    ++inst_->access;
  }
  ~SharedAccess() { if (inst_) --inst_->access; }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  explicit operator bool() const noexcept { return inst_ != nullptr; }

 private:
  Instance<T>* inst_;
};

// Exclusive access; fails at once while any access is held.
template <class T>
class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(Instance<T>* inst) : inst_(inst) {
    if (inst_->access != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      inst_ = nullptr;
      return;
    }
    inst_->access = -1;
  }
  ~ExclusiveAccess() { if (inst_) inst_->access = 0; }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
  explicit operator bool() const noexcept { return inst_ != nullptr; }

 private:
  Instance<T>* inst_;
};

// Attaches "while processing '{name}'" to the current exception; returns false for chaining.
bool note_argument(const char* name);

// A str (or subclass) as owned UTF-8 text.
std::optional<std::string> to_text(PyObject* obj, const char* name);
// An exact bool.
std::optional<bool> to_bool(PyObject* obj, const char* name);
// A non-negative integer fitting 64 bits (through __index__).
std::optional<uint64_t> to_u64(PyObject* obj, const char* name);
// The TypeError of an argument that is not an instance of the named class.
void type_mismatch(PyObject* obj, const char* expected);

PyObject* text_to_py(std::string_view text);

// The one argument of a function whose only parameter is `name`, by position or keyword;
// nullptr with the argument error raised.
PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name);

// Sets the C++ exception being handled as the Python one: MemoryError for an allocation
// failure, the internal failure for any other. Only inside a catch block.
void raise_escaped_exception() noexcept;

// The frame of every function, method, getter and slot that Python calls: a C++ exception that
// reaches it, from the engine or from the bindings, becomes a Python exception instead of
// unwinding into the interpreter, which would end the process. The interpreter lock is held
// again by then, since the lock's release is scoped. A slot that returns nothing (a dealloc that
// stops a service) has no caller to give the exception to: it is reported as unraisable.
template <auto F>
struct Boundary;

template <class R, class... A, R (*F)(A...)>
struct Boundary<F> {
  static R call(A... args) noexcept {
    try {
      return F(args...);
    } catch (...) {
      raise_escaped_exception();
      if constexpr (std::is_void_v<R>) {
        PyErr_WriteUnraisable(nullptr);
      } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return -1;
      }
    }
  }
};

// `F` behind the boundary, with F's own signature.
template <auto F>
inline constexpr auto entry = &Boundary<F>::call;

// `F` behind the boundary, as a method table holds it; its flags say how it is called.
template <auto F>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

// Raises the built-in ValueError with `message`; always nullptr.
PyObject* raise_value_error(const std::string& message);

// Sets dict[key] to `value`, taking its reference; false with a Python error (also when
// `value` is nullptr, the failure of the call that made it).
bool set_item(PyObject* dict, const char* key, PyObject* value);

// Creates an instance of `cls` around `value`; the access counter starts at zero.
template <class T>
PyObject* new_instance(PyTypeObject* cls, T value) {
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return nullptr;
  auto* inst = as_instance<T>(obj);
  inst->access = 0;
  new (&inst->value) std::optional<T>(std::move(value));
  return obj;
}

// Deallocation: runs the release step (destroying the value), then frees the memory.
template <class T>
void dealloc_instance(PyObject* self) {
  auto* inst = as_instance<T>(self);
  inst->value.~optional<T>();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// tp_new of classes without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The static description a class object is built from.
struct ClassDescription {
  const char* name;  // "_oxbrow.<Name>": the bare __name__ and the module "_oxbrow"
  Py_ssize_t basicsize;
  PyMethodDef* methods;
  destructor dealloc;
  newfunc tp_new = nullptr;  // none: calling the class raises TypeError
  const char* doc = nullptr;
  PyGetSetDef* getset = nullptr;
  reprfunc repr = nullptr;
};

// Builds the class once per process into `cell`; nullptr with a Python error on failure.
PyTypeObject* make_class(PyTypeObject*& cell, const ClassDescription& description);

// Matches METH_FASTCALL | METH_KEYWORDS arguments to the parameters `names`, of which the first
// `required` must be given; `out` receives borrowed references (nullptr for an omitted
// optional one). Fails with the interpreter's TypeError wording.
bool match_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> names, std::size_t required, PyObject** out);

// A signed 64-bit integer (through __index__).
std::optional<int64_t> to_i64(PyObject* obj, const char* name);
// A port: OverflowError "out of range integral type conversion attempted" above 65535.
std::optional<uint16_t> to_u16(PyObject* obj, const char* name);
// The interpreter's float conversion.
std::optional<double> to_double(PyObject* obj, const char* name);

}  // namespace oxbrow::python
