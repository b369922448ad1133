#include "python/frame.hpp"

#include <fmt/format.h>

namespace oxbrow::python {

bool note_argument(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    const std::string note = fmt::format("while processing '{}'", name);
    PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return false;
}

PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  char* kwlist[] = {const_cast<char*>(name), nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return nullptr;
  return obj;
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

void type_mismatch(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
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
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) {
    note_argument(name);
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<bool> to_bool(PyObject* obj, const char* name) {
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

}  // namespace oxbrow::python
