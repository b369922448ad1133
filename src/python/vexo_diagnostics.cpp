/*
 * Explains to Python what a vexo URI loses in translation, as a list of read-only diagnostic
 * objects. A URI is parsed and put through the ordinary translation with default arguments; the
 * translated configuration is ignored, and the warnings and unsupported features become
 * diagnostics, each moved into its own Python object. The getters and the repr read that stored
 * value. A separate function lists the supported feature words from a fixed table.
 */
#include "python/vexo_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/error.hpp"
#include "python/frame.hpp"
#include "vexo/args.hpp"
#include "vexo/diagnostics.hpp"
#include "vexo/translate/entry.hpp"
#include "vexo/uri.hpp"

namespace oxbrow::python {
namespace {

using vexo::Diagnostic;

// The size is part of the type, so adding a word means raising 13 too; Python sees the words in
// this order.
constexpr std::array<std::string_view, 13> kSupportedFeatures = {
    "http", "socks4", "socks4a", "socks5", "shadowsocks", "trojan", "redir",
    "unix", "bind",   "listen",  "backward", "rebind", "direct",
};

// The notes of a translation as diagnostics, the unsupported ones first, each group in note order.
std::vector<Diagnostic> diagnostics_of(const vexo::TranslationResult& result) {
  // Warnings go in before features, and the sort below keeps that order within each group.
  std::vector<Diagnostic> out;
  for (const auto& warning : result.warnings()) out.push_back(vexo::diagnostic_for_note(warning.message, warning.category));
  for (const auto& feature : result.unsupported_features()) {
    out.push_back(Diagnostic{.code = vexo::DiagnosticCode::UnsupportedProtocol,
                             .feature_id = feature.feature,
                             .tier = "unsupported",
                             .message = feature.message,
                             .suggestion = std::nullopt});
  }
  // Stable, because equal elements must keep their note order. A warning can carry the unsupported
  // tier too: warnings A (another tier) and B (unsupported) followed by feature F come out as B,
  // F, A. A diagnostic without a tier compares unequal to the word and so lands in the second
  // group.
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.tier == "unsupported" && b.tier != "unsupported";
  });
  return out;
}

// Needs an object whose value is set, as it is dereferenced unchecked. The reference points into
// self and is good only while self lives.
const Diagnostic& diagnostic(PyObject* self) { return *as_instance<Diagnostic>(self)->value; }

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_py(*text);
}

PyObject* get_code(PyObject* self, void*) { return text_to_py(vexo::diagnostic_code_name(diagnostic(self).code)); }
PyObject* get_feature_id(PyObject* self, void*) { return optional_text(diagnostic(self).feature_id); }
PyObject* get_tier(PyObject* self, void*) { return optional_text(diagnostic(self).tier); }
PyObject* get_message(PyObject* self, void*) { return text_to_py(diagnostic(self).message); }
PyObject* get_suggestion(PyObject* self, void*) { return optional_text(diagnostic(self).suggestion); }

// Joins code name and message, as in "[code] message"; tier and suggestion are left out.
PyObject* diagnostic_repr(PyObject* self) {
  const Diagnostic& d = diagnostic(self);
  return text_to_py("[" + std::string(vexo::diagnostic_code_name(d.code)) + "] " + d.message);
}

// A URI that does not parse and one that does not translate both raise UnsupportedFeatureError,
// told apart by the message prefix. Unsupported features in a translation that succeeds are
// returned as entries instead.
PyObject* diagnostics_for_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* obj = one_argument(args, kwargs, "O:diagnostics_for_uri", "uri");
  if (obj == nullptr) return nullptr;
  const auto text = to_text(obj, "uri");
  if (!text) return nullptr;
  auto uri = vexo::parse_vexo_uri(*text);
  if (!uri) return raise(ErrorClass::UnsupportedFeatureError, "invalid vexo URI: " + uri.error().to_string());
  // The URI is the sole local one, with no remotes. It is moved from here, so it must not be read
  // afterwards.
  auto result = without_gil(
      [&] { return vexo::finish_translation(vexo::VexoArgs::default_args(), {std::move(*uri)}, {}); });
  if (!result) return raise(ErrorClass::UnsupportedFeatureError, "translation failed: " + result.error().to_string());
  PyTypeObject* cls = diagnostic_class();
  if (cls == nullptr) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // The range-for keeps the returned vector alive for the whole loop, which lets each diagnostic
  // be moved out of it.
  for (auto& d : diagnostics_of(*result)) {
    PyRef item = PyRef::steal(new_instance(cls, std::move(d)));
    // PyList_Append takes its own reference, so item still drops ours. On failure the partly
    // filled list is released with the error left set.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Builds a new list on each call, so a caller that changes it does not affect the next one.
PyObject* supported_features(PyObject*, PyObject*) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto word : kSupportedFeatures) {
    PyRef item = PyRef::steal(text_to_py(word));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The class keeps a pointer to this table, so it must have static storage. With no setters the
// attributes are read-only, and the null row ends the table.
PyGetSetDef kGetters[] = {
    {"code", entry<&get_code>, nullptr, nullptr, nullptr},
    {"feature_id", entry<&get_feature_id>, nullptr, nullptr, nullptr},
    {"tier", entry<&get_tier>, nullptr, nullptr, nullptr},
    {"message", entry<&get_message>, nullptr, nullptr, nullptr},
    {"suggestion", entry<&get_suggestion>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kDiagnosticsForUri = {
    "diagnostics_for_uri", method<&diagnostics_for_uri>(),
    METH_VARARGS | METH_KEYWORDS,
    "diagnostics_for_uri(uri)\n--\n\n"
    "Return diagnostic-only compatibility information for a vexo URI.\n"
    "\n"
    "Entries describe translation warnings and unsupported features; this does\n"
    "not prove that the URI is executable. Use `check_vexo_uri` for the\n"
    "actionable compatibility check."};
PyMethodDef kSupportedFeaturesFunction = {"supported_features", method<&supported_features>(), METH_NOARGS,
                                          "supported_features()\n--\n\n"};

PyTypeObject* g_diagnostic = nullptr;

}  // namespace

// A failed creation leaves the cache null, so the next call tries again.
PyTypeObject* diagnostic_class() {
  if (g_diagnostic != nullptr) return g_diagnostic;
  // This array may be local because PyType_FromSpec reads it during the call. Without
  // Py_TPFLAGS_BASETYPE in the flags below, Python code cannot subclass the class.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Diagnostic>)},
      {Py_tp_getset, kGetters},
      {Py_tp_repr, reinterpret_cast<void*>(entry<&diagnostic_repr>)},
      {Py_tp_new, reinterpret_cast<void*>(entry<&no_constructor>)},
      {0, nullptr},
  };
  PyType_Spec spec = {"_oxbrow.PyDiagnostic", static_cast<int>(sizeof(Instance<Diagnostic>)), 0, Py_TPFLAGS_DEFAULT,
                      slots};
  g_diagnostic = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_diagnostic;
}

PyMethodDef* diagnostics_for_uri_function() { return &kDiagnosticsForUri; }
PyMethodDef* supported_features_function() { return &kSupportedFeaturesFunction; }

}  // namespace oxbrow::python
