#pragma once
// Owned references and the interpreter-lock release used by every binding.

#include <Python.h>

#include <utility>

namespace oxbrow::python {

// An owned (strong) reference; releases it on destruction.
class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* o) noexcept { PyRef r; r.p_ = o; return r; }
  static PyRef borrow(PyObject* o) noexcept { Py_XINCREF(o); return steal(o); }
  PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Runs engine work without the interpreter lock; the lock is taken back on scope exit.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return std::forward<F>(work)();
}

}  // namespace oxbrow::python
