/*
 * Provides the common ground of the bindings: it turns Python arguments into C++ values, matches
 * call arguments to parameter names, translates C++ exceptions, and builds class objects. The
 * converters return an empty optional with a Python error set, and note_argument adds the
 * parameter name to that error. These functions use the Python C API directly, so they need the
 * interpreter lock.
 */
#include "python/frame.hpp"

#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace oxbrow::python {

bool note_argument(const char* name) {
  PyObject *type, *value, *tb;
  // The exception is taken out first because add_note is itself a Python call and must not run
  // with an error pending. Normalizing makes sure that value is a real exception object with
  // methods.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    const std::string note = fmt::format("while processing '{}'", name);
    PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // The note is only an extra: if it cannot be attached, the original exception is restored
    // without it.
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return false;
}

// The result is a borrowed reference, valid while args and kwargs live. The format must describe
// exactly one object, since a single output pointer is passed.
PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  char* kwlist[] = {const_cast<char*>(name), nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return nullptr;
  return obj;
}

void raise_escaped_exception() noexcept {
  try {
    // The inner try rethrows the current exception to sort it by type, with bad_alloc before its
    // base std::exception. A handler's own exception is not caught by its sibling handlers, so the
    // outer try is needed to keep it from leaving this noexcept function and ending the process.
    try {
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_failure(e.what());
    } catch (...) {
      raise_internal_failure("unknown C++ exception");
    }
  } catch (...) {
    // The message of the internal failure could not be built.
    PyErr_NoMemory();
  }
}

PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

void type_mismatch(PyObject* obj, const char* expected) {
  // None is named by its value, because its type name would read 'NoneType'. Other objects are
  // named by type: an int given for a str yields "'int' object is not an instance of 'str'".
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  // The characters belong to the string held by qual, which therefore has to live until the
  // message has been formatted.
  const char* name = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = "<failed to extract type name>";
  }
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name, expected);
}

std::optional<std::string> to_text(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    type_mismatch(obj, "str");
    note_argument(name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Taking the size keeps embedded null characters. The call fails for a str that has no UTF-8
  // form, such as one with a lone surrogate.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<bool> to_bool(PyObject* obj, const char* name) {
  // The integers 0 and 1 are rejected, not read as truth values.
  if (!PyBool_Check(obj)) {
    type_mismatch(obj, "bool");
    note_argument(name);
    return std::nullopt;
  }
  return obj == Py_True;
}

std::optional<uint64_t> to_u64(PyObject* obj, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    note_argument(name);
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The failure value is also the bit pattern of the largest valid number, 2^64 - 1, so only a
  // pending error tells the two apart. Negative and larger numbers end here with an OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    note_argument(name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  auto part = [&](const char* attr) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attr));
    const char* s = v ? PyUnicode_AsUTF8(v.get()) : nullptr;
    if (s == nullptr) {
      PyErr_Clear();
      return std::string("<unknown>");
    }
    return std::string(s);
  };
  const std::string module = part("__module__");
  const std::string qualname = part("__qualname__");
  PyErr_Format(PyExc_TypeError, "cannot create '%s.%s' instances", module.c_str(), qualname.c_str());
  return nullptr;
}

PyTypeObject* make_class(PyTypeObject*& cell, const ClassDescription& d) {
  // A failed build leaves the cell null, so the next call tries again.
  if (cell != nullptr) return cell;
  // The slot array and the spec are needed only during the build, but the method and getset tables
  // are referenced by the class and must outlive it. A class without its own constructor gets
  // no_constructor; otherwise it would inherit the one of object, and Python could make an
  // instance with no engine value.
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(d.dealloc)},
      {Py_tp_methods, d.methods},
      {Py_tp_new, reinterpret_cast<void*>(d.tp_new != nullptr ? d.tp_new : entry<&no_constructor>)},
  };
  if (d.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(d.doc)});
  if (d.getset != nullptr) slots.push_back({Py_tp_getset, d.getset});
  if (d.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(d.repr)});
  slots.push_back({0, nullptr});
  // The base-type flag is not set, so Python code cannot subclass these classes.
  PyType_Spec spec = {d.name, static_cast<int>(d.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return cell;
}

// The interpreter passes positional values in args[0..nargs) and the keyword values right after
// them, in the order of kwnames. With the names {"toml_str", "target"} and the call f("t",
// target="h"), nargs is 1, out starts as {args[0], nullptr}, and the keyword "target" finds i = 1
// and stores args[1].
bool match_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  const std::size_t count = names.size();
  if (static_cast<std::size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  // The nullptr marks a parameter as not yet given; both the duplicate check and the required
  // check below depend on it.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* text = PyUnicode_AsUTF8(key);
    if (text == nullptr) return false;
    std::size_t i = 0;
    for (const char* name : names) {
      if (std::string_view(name) == text) break;
      ++i;
    }
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %s()", text, function);
      return false;
    }
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", function, text, i + 1);
      return false;
    }
    out[i] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    // This runs after the keywords are placed, since a required parameter may be given by name.
    if (i < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, name, i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

std::optional<int64_t> to_i64(PyObject* obj, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    note_argument(name);
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) {
    note_argument(name);
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

std::optional<uint16_t> to_u16(PyObject* obj, const char* name) {
  // Going through 64 bits lets -1 and 65536 reach the range check below. A number too large even
  // for 64 bits fails in to_i64, which has already added the note.
  const auto v = to_i64(obj, name);
  if (!v) return std::nullopt;
  if (*v < 0 || *v > 65535) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    note_argument(name);
    return std::nullopt;
  }
  return static_cast<uint16_t>(*v);
}

std::optional<double> to_double(PyObject* obj, const char* name) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so the pending error decides.
  if (v == -1.0 && PyErr_Occurred()) {
    note_argument(name);
    return std::nullopt;
  }
  return v;
}

}  // namespace oxbrow::python
